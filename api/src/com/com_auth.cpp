// Remote-API authentication: challenge, HMAC-SHA256 answer or, when
// allowed, the password in clear.
#include "com_internal.h"

#include "common/json_field.h"
#include "libcutils/alloc.h"

#include <arpa/inet.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

void
com_hmac_sha256(uint8_t out[32], const uint8_t *key, int key_len, const uint8_t *data, int data_len)
{
    memset(out, 0, 32);
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX *ctx = mac ? EVP_MAC_CTX_new(mac) : nullptr;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
            OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
            OSSL_PARAM_construct_end(),
    };
    static const uint8_t empty = 0;
    size_t len = 0;
    if (ctx &&
        EVP_MAC_init(ctx, key_len > 0 ? key : &empty, (size_t)(key_len > 0 ? key_len : 0),
                     params) == 1 &&
        EVP_MAC_update(ctx, data_len > 0 ? data : &empty, (size_t)(data_len > 0 ? data_len : 0)) ==
                1)
        EVP_MAC_final(ctx, out, &len, 32);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
}

static int
com_is_listener_safe_for_clear(ComServer *s)
{
    if (s->tls)
        return 1;
    if (s->addr.ss_family == AF_INET)
        return (ntohl(reinterpret_cast<const sockaddr_in *>(&s->addr)->sin_addr.s_addr) >> 24) ==
               127;
    if (s->addr.ss_family == AF_INET6)
        return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6 *>(&s->addr)->sin6_addr);
    return 1; // no listener: only internal requests
}

int
com_auth_setup(ComServer *s, JSONValue *config)
{
    JSONValue *auth = nullptr;
    if (json_get_object_opt(config, "com_auth", nullptr, &auth) < 0 || !auth) {
        fprintf(stderr, "%s\n", json_get_error(config));
        return -1;
    }
    char password[1024];
    password[0] = 0;
    if (json_object_get(auth, "passfile")) {
        char *path = nullptr;
        if (json_get_path(auth, "passfile", &path) < 0) {
            fprintf(stderr, "%s\n", json_get_error(auth));
            return -1;
        }
        FILE *f = fopen(path, "rb");
        if (!f) {
            fprintf(stderr, "Can't open passfile %s\n", path);
            tvk_free(path);
            return -1;
        }
        const size_t n = fread(password, 1, sizeof(password) - 1, f);
        const int bad = ferror(f) || !feof(f);
        fclose(f);
        password[n] = 0;
        password[strcspn(password, "\r\n")] = 0;
        if (bad || n == 0 || password[0] == 0) {
            fprintf(stderr, "Invalid passfile %s\n", path);
            explicit_bzero(password, sizeof(password));
            tvk_free(path);
            return -1;
        }
        tvk_free(path);
    } else {
        json_object_mark_hidden(auth, "password");
        const char *p = nullptr;
        if (json_get_string_field(auth, "password", &p) < 0) {
            fprintf(stderr, "%s\n", json_get_error(auth));
            return -1;
        }
        snprintf(password, sizeof(password), "%s", p);
    }
    int unsecure = 0;
    if (json_get_bool_opt(auth, "unsecure", 0, &unsecure) < 0) {
        fprintf(stderr, "%s\n", json_get_error(auth));
        explicit_bzero(password, sizeof(password));
        return -1;
    }
    if (unsecure && s->lws_ctx && !com_is_listener_safe_for_clear(s)) {
        // A password in clear crosses the network only inside TLS.
        fprintf(stderr, "Warning: com_auth.unsecure ignored: the listener is neither TLS nor "
                        "loopback\n");
        unsecure = 0;
    }
    s->unsecure = (uint8_t)unsecure;
    const size_t klen = strlen(s->type) + strlen(password) + strlen(s->name) + 3;
    s->auth_key = static_cast<char *>(tvk_malloc(klen));
    snprintf(s->auth_key, klen, "%s:%s:%s", s->type, password, s->name);
    explicit_bzero(password, sizeof(password));
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    s->rnd = rnd_init((uint32_t)(ts.tv_sec * 1000000 + ts.tv_nsec / 1000));
    s->auth = 1;
    com_msg_add(s, "authenticate", com_auth_handler, nullptr, COM_CALL_REPLY, nullptr);
    s->msgs[s->msg_count - 1].need_auth = 0;
    return 0;
}

void
com_auth_challenge(ComServer *s, ComConn *c, JSONValue *reply)
{
    c->auth_state = 1;
    tvk_free(c->challenge);
    c->challenge = static_cast<char *>(tvk_malloc(33));
    // Challenges come from the kernel's generator; the seeded generator is
    // only the fallback.
    uint32_t words[4];
    if (getrandom(words, sizeof(words), 0) != (ssize_t)sizeof(words))
        for (int i = 0; i < 4; i++)
            words[i] = s->rnd ? rnd_next_u32(s->rnd) : (uint32_t)random();
    static const char hex[] = "0123456789abcdef";
    for (int i = 0; i < 4; i++)
        for (int k = 0; k < 8; k++)
            c->challenge[8 * i + k] = hex[(words[i] >> (4 * k)) & 0xf];
    c->challenge[32] = 0;
    json_object_set(reply, "challenge", json_new_string(c->challenge));
    json_object_set(reply, "type", json_new_string(s->type));
    json_object_set(reply, "name", json_new_string(s->name));
    json_object_set(reply, "version", json_new_string(s->version ? s->version : ""));
}

static int
com_hex_nibble(int ch)
{
    if (ch >= '0' && ch <= '9')
        return ch - '0';
    if (ch >= 'a' && ch <= 'f')
        return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F')
        return ch - 'A' + 10;
    return -1;
}

// The answer to an attempt refused unchecked: the client learns that it
// must wait, not whether its answer was right.
#define COM_AUTH_THROTTLED_TEXT "Too many authentication failures, retry later"

void
com_auth_source_key(const char *host, char *out, size_t size)
{
    // One IPv6 host usually holds a whole /64: its addresses count as one.
    struct in6_addr a6;
    if (strchr(host, ':') && inet_pton(AF_INET6, host, &a6) == 1 && !IN6_IS_ADDR_V4MAPPED(&a6)) {
        memset(a6.s6_addr + 8, 0, 8);
        char text[INET6_ADDRSTRLEN];
        if (inet_ntop(AF_INET6, &a6, text, sizeof(text))) {
            snprintf(out, size, "%s/64", text);
            return;
        }
    }
    snprintf(out, size, "%s", host);
}

bool
com_auth_throttled(ComServer *s, const char *source, int64_t now)
{
    if (now - s->auth_window_ms >= 1000) {
        s->auth_window_ms = now;
        s->auth_window_fails = 0;
    }
    if (s->auth_window_fails >= COM_AUTH_GLOBAL_FAILS)
        return true;
    for (const auto &f : s->auth_fail) {
        if (f.until_ms > now && !strcmp(f.source, source))
            return true;
    }
    return false;
}

void
com_auth_failed(ComServer *s, const char *source, int64_t now)
{
    s->auth_window_fails++;
    // The source's own slot, else an expired one, else the one that ends first.
    int slot = -1, oldest = 0;
    for (int i = 0; i < COM_AUTH_SOURCES && slot < 0; i++) {
        if (!strcmp(s->auth_fail[i].source, source))
            slot = i;
    }
    for (int i = 0; i < COM_AUTH_SOURCES && slot < 0; i++) {
        if (s->auth_fail[i].until_ms <= now)
            slot = i;
        else if (s->auth_fail[i].until_ms < s->auth_fail[oldest].until_ms)
            oldest = i;
    }
    if (slot < 0)
        slot = oldest;
    snprintf(s->auth_fail[slot].source, sizeof(s->auth_fail[slot].source), "%s", source);
    s->auth_fail[slot].until_ms = now + COM_AUTH_DELAY_MS;
}

void
com_auth_handler(ComRequest *req, int type)
{
    if (type != COM_CALL_REPLY)
        return;
    ComServer *s = req->server;
    ComConn *c = req->conn;
    if (!c || c == s->internal_conn)
        return;
    const char *error = nullptr;
    char buf[128];
    // Guessing is slowed per source address, across its connections, and
    // over the whole server, without holding up the thread that serves
    // every connection: a check during the delay is refused unmade.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const int64_t now = (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
    char source[64];
    com_auth_source_key(c->peer_host, source, sizeof(source));
    const bool throttled = com_auth_throttled(s, source, now);
    JSONValue *pw = json_object_get(req->msg, "password");
    if (pw) {
        if (!s->unsecure) {
            error = "Unsecure authentication forbidden";
        } else if (throttled) {
            error = COM_AUTH_THROTTLED_TEXT;
        } else if (json_get_type(pw) != JSON_TYPE_STRING) {
            snprintf(buf, sizeof(buf), "field 'password': expecting a string");
            error = buf;
        } else {
            const char *p = json_get_string(pw);
            const size_t pl = strlen(p), kl = strlen(s->auth_key);
            // Same time whatever the first difference.
            if (pl != kl || CRYPTO_memcmp(p, s->auth_key, kl) != 0) {
                error = "Unsecure authentication failed";
                com_auth_failed(s, source, now);
            }
        }
    } else {
        const char *res = json_get_string(json_object_get(req->msg, "res"));
        uint8_t got[32];
        int ok = res && strlen(res) == 64;
        for (int i = 0; ok && i < 32; i++) {
            const int hi = com_hex_nibble(res[2 * i]), lo = com_hex_nibble(res[2 * i + 1]);
            if (hi < 0 || lo < 0)
                ok = 0;
            else
                got[i] = (uint8_t)(hi << 4 | lo);
        }
        if (!ok) {
            snprintf(buf, sizeof(buf), "field '%s': must be a %d digits hex string", "res", 64);
            error = buf;
        } else if (throttled) {
            error = COM_AUTH_THROTTLED_TEXT;
        } else {
            uint8_t want[32];
            com_hmac_sha256(want, reinterpret_cast<const uint8_t *>(s->auth_key),
                            (int)strlen(s->auth_key),
                            reinterpret_cast<const uint8_t *>(c->challenge ? c->challenge : ""),
                            c->challenge ? 32 : 0);
            if (!c->challenge || CRYPTO_memcmp(want, got, 32) != 0) {
                error = "Authentication failed";
                com_auth_failed(s, source, now);
            }
            explicit_bzero(want, sizeof(want));
        }
    }
    if (!error) {
        c->auth_state = 2;
        tvk_free(c->challenge);
        c->challenge = nullptr;
        json_object_set(req->reply, "ready", json_new_bool(1));
        return;
    }
    // Each failure replaces the challenge.
    json_object_set(req->reply, "error", json_new_string(error));
    com_auth_challenge(s, c, req->reply);
}
