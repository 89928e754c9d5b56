// Socket addresses to and from text, and the Internet checksum.
#include "common/lte_util.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

enum {
    LTE_HOST_MAX = 255, // longest host text accepted (RFC 1035 name length)
};

char *
lte_ipv4_to_str(char *buf, size_t size, const void *addr)
{
    char tmp[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, addr, tmp, sizeof(tmp));
    snprintf(buf, size, "%s", tmp);
    return buf;
}

char *
lte_ipv6_to_str(char *buf, size_t size, const void *addr)
{
    char tmp[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, addr, tmp, sizeof(tmp));
    snprintf(buf, size, "%s", tmp);
    return buf;
}

char *
lte_sockaddr_to_str(char *buf, size_t size, const struct sockaddr_storage *addr)
{
    char tmp[INET6_ADDRSTRLEN];
    if (addr->ss_family == AF_INET) {
        const sockaddr_in *a = reinterpret_cast<const sockaddr_in *>(addr);
        lte_ipv4_to_str(tmp, sizeof(tmp), &a->sin_addr);
        snprintf(buf, size, "%s:%d", tmp, ntohs(a->sin_port));
    } else if (addr->ss_family == AF_INET6) {
        const sockaddr_in6 *a = reinterpret_cast<const sockaddr_in6 *>(addr);
        lte_ipv6_to_str(tmp, sizeof(tmp), &a->sin6_addr);
        snprintf(buf, size, "[%s]:%d", tmp, ntohs(a->sin6_port));
    } else {
        snprintf(buf, size, "[ss_family=%d]", addr->ss_family);
    }
    return buf;
}

char *
lte_sockaddr_addr_to_str(char *buf, size_t size, const struct sockaddr_storage *addr,
                         int with_scope)
{
    char tmp[INET6_ADDRSTRLEN];
    if (addr->ss_family == AF_INET) {
        const sockaddr_in *a = reinterpret_cast<const sockaddr_in *>(addr);
        lte_ipv4_to_str(buf, size, &a->sin_addr);
    } else if (addr->ss_family == AF_INET6) {
        const sockaddr_in6 *a = reinterpret_cast<const sockaddr_in6 *>(addr);
        const uint8_t *b = a->sin6_addr.s6_addr;
        bool link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
        lte_ipv6_to_str(tmp, sizeof(tmp), b);
        if (with_scope && link_local)
            snprintf(buf, size, "%s%%%d", tmp, (int)a->sin6_scope_id);
        else
            snprintf(buf, size, "%s", tmp);
    } else {
        snprintf(buf, size, "invalid[%d]", addr->ss_family);
    }
    return buf;
}

int
lte_sockaddr_set_port(struct sockaddr_storage *addr, int port)
{
    if (addr->ss_family == AF_INET)
        reinterpret_cast<sockaddr_in *>(addr)->sin_port = htons((uint16_t)port);
    else if (addr->ss_family == AF_INET6)
        reinterpret_cast<sockaddr_in6 *>(addr)->sin6_port = htons((uint16_t)port);
    else
        return -1;
    return 0;
}

int
lte_sockaddr_get_port(const struct sockaddr_storage *addr)
{
    if (addr->ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in *>(addr)->sin_port);
    if (addr->ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(addr)->sin6_port);
    return -1;
}

// A port is 1 to 5 decimal digits up to 65535; anything else (a sign, blanks,
// an empty text, a larger number) is refused rather than wrapped.
static int
lte_parse_port(const char *s)
{
    int v = 0, n = 0;
    for (; *s; s++, n++) {
        if (*s < '0' || *s > '9' || n >= 5)
            return -1;
        v = v * 10 + (*s - '0');
    }
    return n == 0 || v > 65535 ? -1 : v;
}

int
lte_parse_host_port(struct sockaddr_storage *addr, const char *text, int default_port)
{
    const char *host, *host_end, *port_text = NULL;
    if (text[0] == '[') {
        host = text + 1;
        host_end = strchr(host, ']');
        if (!host_end)
            return -1;
        if (host_end[1] == ':')
            port_text = host_end + 2;
        else if (host_end[1] != '\0')
            return -1;
    } else {
        host = text;
        const char *colon = strchr(text, ':');
        if (colon && !strchr(colon + 1, ':')) {
            host_end = colon;
            port_text = colon + 1;
        } else {
            host_end = text + strlen(text);
        }
    }
    size_t hlen = (size_t)(host_end - host);
    if (hlen > LTE_HOST_MAX)
        return -1;
    char hbuf[LTE_HOST_MAX + 1];
    memcpy(hbuf, host, hlen);
    hbuf[hlen] = '\0';

    int port = default_port;
    if (port_text && (port = lte_parse_port(port_text)) < 0)
        return -1;

    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    struct addrinfo *res = NULL;
    if (getaddrinfo(hbuf, NULL, &hints, &res) != 0 || !res)
        return -1;
    int ret = -1;
    if ((res->ai_family == AF_INET || res->ai_family == AF_INET6) &&
        res->ai_addrlen <= sizeof(*addr)) {
        memset(addr, 0, sizeof(*addr));
        memcpy(addr, res->ai_addr, res->ai_addrlen);
        lte_sockaddr_set_port(addr, port);
        ret = 0;
    }
    freeaddrinfo(res);
    return ret;
}

int
lte_sockaddr_cmp(const struct sockaddr_storage *a, const struct sockaddr_storage *b, int with_port)
{
    if (a->ss_family != b->ss_family)
        return (int)a->ss_family - (int)b->ss_family;
    const void *pa, *pb;
    int r;
    if (a->ss_family == AF_INET) {
        const sockaddr_in *x = reinterpret_cast<const sockaddr_in *>(a);
        const sockaddr_in *y = reinterpret_cast<const sockaddr_in *>(b);
        r = memcmp(&x->sin_addr, &y->sin_addr, 4);
        pa = &x->sin_port;
        pb = &y->sin_port;
    } else if (a->ss_family == AF_INET6) {
        const sockaddr_in6 *x = reinterpret_cast<const sockaddr_in6 *>(a);
        const sockaddr_in6 *y = reinterpret_cast<const sockaddr_in6 *>(b);
        r = memcmp(&x->sin6_addr, &y->sin6_addr, 16);
        pa = &x->sin6_port;
        pb = &y->sin6_port;
    } else {
        return 0;
    }
    if (r != 0 || !with_port)
        return r;
    return memcmp(pa, pb, 2);
}

uint16_t
lte_ip_checksum(const void *data, size_t len, uint32_t initial)
{
    const uint8_t *p = static_cast<const uint8_t *>(data);
    uint64_t sum = initial;
    for (; len >= 2; p += 2, len -= 2) {
        uint16_t w;
        memcpy(&w, p, 2);
        sum += w;
    }
    if (len) {
        uint8_t last[2] = {p[0], 0};
        uint16_t w;
        memcpy(&w, last, 2);
        sum += w;
    }
    // Two folds are enough for any packet; folding until no carry is left
    // keeps any length exact.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (uint16_t)~sum;
}
