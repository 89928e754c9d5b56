// Permitted alphabets of the known-multiplier character strings.
#include "asn1_per_internal.h"

int
per_alphabet_init(PerAlphabet *ab, const ASN1Type *t, int aligned, Asn1Bounds *b)
{
    asn1_bounds(t, 2, b);
    ab->nranges = (uint32_t)t[b->next].v;
    ab->ranges = t + b->next + 1;
    if (!ab->nranges)
        return -1;
    ab->size = 0;
    uint64_t maxc = 0;
    for (uint32_t i = 0; i < ab->nranges; i++) {
        uint64_t lo = (uint64_t)ab->ranges[2 * i].v, hi = (uint64_t)ab->ranges[2 * i + 1].v;
        ab->size += hi - lo + 1;
        if (hi > maxc)
            maxc = hi;
    }
    uint32_t bits = 0;
    if (ab->size > 1) {
        uint64_t n = ab->size - 1;
        while (n) {
            bits++;
            n >>= 1;
        }
        if (aligned) {
            uint32_t p = 1;
            while (p < bits)
                p <<= 1;
            bits = p;
        }
    }
    ab->bits = bits;
    ab->use_code = bits >= 32 || maxc <= ((1ull << bits) - 1);
    return 0;
}

int
per_alphabet_code(const PerAlphabet *ab, uint32_t c, uint32_t *code)
{
    if (ab->use_code) {
        *code = c;
        return 0;
    }
    uint64_t idx = 0;
    for (uint32_t i = 0; i < ab->nranges; i++) {
        uint64_t lo = (uint64_t)ab->ranges[2 * i].v, hi = (uint64_t)ab->ranges[2 * i + 1].v;
        if (c >= lo && c <= hi) {
            *code = (uint32_t)(idx + (c - lo));
            return 0;
        }
        idx += hi - lo + 1;
    }
    return -1;
}

int
per_alphabet_char(const PerAlphabet *ab, uint32_t code, uint32_t *c)
{
    if (ab->use_code) {
        *c = code;
        return 0;
    }
    uint64_t idx = code;
    for (uint32_t i = 0; i < ab->nranges; i++) {
        uint64_t lo = (uint64_t)ab->ranges[2 * i].v, hi = (uint64_t)ab->ranges[2 * i + 1].v;
        if (idx <= hi - lo) {
            *c = (uint32_t)(lo + idx);
            return 0;
        }
        idx -= hi - lo + 1;
    }
    return -1;
}

uint32_t
per_char_at(const ASN1OctetString *s, uint32_t width, uint64_t i)
{
    if (width == 1)
        return s->buf[i];
    if (width == 2) {
        uint16_t v;
        memcpy(&v, s->buf + 2 * i, 2);
        return v;
    }
    uint32_t v;
    memcpy(&v, s->buf + 4 * i, 4);
    return v;
}
