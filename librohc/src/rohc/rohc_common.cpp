// CRCs, SDVL and CID coding shared by the ROHC compressor and decompressor.
#include "rohc/rohc_priv.h"

#include "librohc/rohc.h"

#include <array>
#include <string.h>

namespace
{

// RFC 3095 5.9.1: the CRCs are computed least significant bit first, so the
// tables hold the reflected polynomials.
constexpr std::array<uint8_t, 256>
make_crc_table(uint8_t reflected_poly)
{
    std::array<uint8_t, 256> t{};
    for (int i = 0; i < 256; i++) {
        uint8_t c = (uint8_t)i;
        for (int b = 0; b < 8; b++)
            c = (c & 1) ? (uint8_t)((c >> 1) ^ reflected_poly) : (uint8_t)(c >> 1);
        t[i] = c;
    }
    return t;
}

constexpr std::array<uint8_t, 256> crc8_table = make_crc_table(0xE0); // 1 + x + x^2 + x^8
constexpr std::array<uint8_t, 256> crc7_table =
        make_crc_table(0x79); // 1 + x + x^2 + x^3 + x^6 + x^7
constexpr std::array<uint8_t, 256> crc3_table = make_crc_table(0x06); // 1 + x + x^3

inline uint8_t
crc_run(const std::array<uint8_t, 256> &t, const uint8_t *data, int len, uint8_t crc)
{
    for (int i = 0; i < len; i++)
        crc = t[crc ^ data[i]];
    return crc;
}

} // namespace

uint8_t
rohc_crc8(const uint8_t *data, int len, uint8_t crc)
{
    return crc_run(crc8_table, data, len, crc);
}

uint8_t
rohc_crc7(const uint8_t *data, int len, uint8_t crc)
{
    return crc_run(crc7_table, data, len, crc & 0x7F);
}

uint8_t
rohc_crc3(const uint8_t *data, int len, uint8_t crc)
{
    return crc_run(crc3_table, data, len, crc & 0x07);
}

uint8_t
rohc_crc8_ir(const uint8_t *data, int len, int crc_pos)
{
    static const uint8_t zero = 0;
    uint8_t crc = rohc_crc8(data, crc_pos, 0xFF);
    crc = rohc_crc8(&zero, 1, crc);
    return rohc_crc8(data + crc_pos + 1, len - crc_pos - 1, crc);
}

uint16_t
rohc_ip_checksum(const uint8_t *data, int len, uint32_t sum)
{
    int i = 0;
    for (; i + 1 < len; i += 2)
        sum += (uint32_t)((data[i] << 8) | data[i + 1]);
    if (i < len)
        sum += (uint32_t)data[i] << 8;
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return (uint16_t)~sum;
}

uint8_t
rohc_header_crc(int profile, int ipv6, int zero_udp_csum, int ip_id_from_sn, uint16_t ip_id,
                const uint8_t *hdr, int width)
{
    // Gathered in the order of RFC 3095 5.9.2: fields that rarely change
    // first, then the changing ones.
    uint8_t buf[96];
    int n = 0;
    auto add = [&](const uint8_t *p, int len) {
        memcpy(buf + n, p, (size_t)len);
        n += len;
    };
    int iplen = ipv6 ? ROHC_IPV6_HLEN : ROHC_IPV4_HLEN;
    const uint8_t *udp = hdr + iplen;
    const uint8_t *rtp = udp + ROHC_UDP_HLEN;
    uint8_t v4[ROHC_IPV4_HLEN];

    if (ipv6) {
        add(hdr, 4);
        add(hdr + 6, 34);
    } else {
        add(hdr, 2);
        add(hdr + 6, 4);
        add(hdr + 12, 8);
    }
    if (profile != ROHC_PROFILE_IP) {
        add(udp, 4);
        if (profile == ROHC_PROFILE_RTP) {
            add(rtp, 1);
            add(rtp + 8, 4);
        }
    }
    if (ipv6) {
        add(hdr + 4, 2);
        if (profile != ROHC_PROFILE_IP)
            add(udp + 4, 4);
    } else {
        if (ip_id_from_sn) {
            memcpy(v4, hdr, ROHC_IPV4_HLEN);
            rohc_set16(v4 + 4, ip_id);
            v4[10] = v4[11] = 0;
            rohc_set16(v4 + 10, rohc_ip_checksum(v4, ROHC_IPV4_HLEN, 0));
            add(v4 + 2, 4);
            add(v4 + 10, 2);
        } else {
            add(hdr + 2, 4);
            add(hdr + 10, 2);
        }
        if (profile != ROHC_PROFILE_IP) {
            if (zero_udp_csum) {
                static const uint8_t zero[2] = {0, 0};
                add(udp + 4, 2);
                add(zero, 2);
            } else {
                add(udp + 4, 4);
            }
        }
    }
    if (profile == ROHC_PROFILE_RTP)
        add(rtp + 1, 7);
    return width == 3 ? rohc_crc3(buf, n, 0x07) : rohc_crc7(buf, n, 0x7F);
}

int
rohc_sdvl_put(uint8_t *out, int *pos, int cap, uint32_t value)
{
    int p = *pos;
    int need = value <= 0x7F ? 1 : value <= 0x3FFF ? 2 : value <= 0x1FFFFF ? 3 : 4;
    if (value > 0x1FFFFFFF || p < 0 || need > cap - p)
        return -1;
    switch (need) {
    case 1:
        out[p] = (uint8_t)value;
        break;
    case 2:
        out[p] = (uint8_t)(0x80 | (value >> 8));
        out[p + 1] = (uint8_t)value;
        break;
    case 3:
        out[p] = (uint8_t)(0xC0 | (value >> 16));
        out[p + 1] = (uint8_t)(value >> 8);
        out[p + 2] = (uint8_t)value;
        break;
    default:
        out[p] = (uint8_t)(0xE0 | (value >> 24));
        out[p + 1] = (uint8_t)(value >> 16);
        out[p + 2] = (uint8_t)(value >> 8);
        out[p + 3] = (uint8_t)value;
        break;
    }
    *pos = p + need;
    return 0;
}

int
rohc_sdvl_get(const uint8_t *in, int *pos, int len, uint32_t *value)
{
    int p = *pos;
    if (p < 0 || p >= len)
        return -1;
    uint8_t b = in[p];
    int n = (b & 0x80) == 0 ? 1 : (b & 0xC0) == 0x80 ? 2 : (b & 0xE0) == 0xC0 ? 3 : 4;
    if (n > len - p)
        return -1;
    uint32_t v = n == 1 ? b : n == 2 ? (b & 0x3Fu) : n == 3 ? (b & 0x1Fu) : (b & 0x1Fu);
    for (int i = 1; i < n; i++)
        v = (v << 8) | in[p + i];
    *value = v;
    *pos = p + n;
    return 0;
}

int
rohc_put_type_cid(uint8_t *out, int *pos, int cap, uint8_t type, int cid, int large_cid)
{
    int p = *pos;
    if (large_cid) {
        int need = cid <= 127 ? 2 : 3;
        if (cid < 0 || cid > ROHC_MAX_CID || need > cap - p)
            return -1;
        out[p++] = type;
        if (cid <= 127) {
            out[p++] = (uint8_t)cid;
        } else {
            out[p++] = (uint8_t)(0x80 | (cid >> 8));
            out[p++] = (uint8_t)cid;
        }
    } else {
        int need = cid == 0 ? 1 : 2;
        if (cid < 0 || cid > 15 || need > cap - p)
            return -1;
        if (cid != 0)
            out[p++] = (uint8_t)(ROHC_PT_ADD_CID | cid);
        out[p++] = type;
    }
    *pos = p;
    return 0;
}
