// Random values of any generated type, within the constraints of its
// descriptor (round-trip tests and the Erlang cross-check).
#pragma once

#include "common/asn1.h"
#include "common/asn1_per.h"

#include <algorithm>
#include <functional>
#include <random>
#include <stdlib.h>
#include <string.h>
#include <utility>
#include <vector>

namespace asn1_test
{

struct Filler {
    std::mt19937_64 rng;
    const ASN1SeqChain *chain = nullptr;
    int depth = 0;
    /// Nesting depths below which extension additions and groups, OPTIONAL
    /// components and SEQUENCE OF elements beyond the lower bound are drawn;
    /// larger values give larger messages.
    int ext_depth = 6;
    int opt_depth = 8;
    int list_depth = 6;
    /// Elements beyond the lower bound of a SEQUENCE OF: up to this many.
    uint64_t list_extra = 3;
    /// Chance in percent that an OPTIONAL component is drawn present.
    int opt_percent = 50;
    /// OPTIONAL components of this name are always present (below opt_depth),
    /// such as the chains of later-release extensions, or null.
    const char *always = nullptr;
    /// Named-bit strings keep random trailing 0 bits (the encoder removes
    /// them, so such values do not read back equal); by default their last
    /// bit beyond the lower bound is 1.
    bool raw_named_bits = false;
    /// Strings with a contents constraint: -1 random octets, 0 or 1 the
    /// unaligned or aligned encoding of a random value of the contained type.
    int contained = -1;
    /// Called first for every value; returns true when it filled the value.
    std::function<bool(Filler &, const ASN1Type *, void *)> hook;

    uint64_t next(uint64_t n)
    {
        return n ? rng() % n : 0;
    }
    bool coin(int bias = 2)
    {
        return next((uint64_t)bias) == 0;
    }

    /// Whether an OPTIONAL component named name is present.
    bool draw_optional(const char *name)
    {
        if (always && !strcmp(name, always))
            return true;
        return opt_percent == 50 ? coin() : next(100) < (uint64_t)opt_percent;
    }

    void fill(const ASN1Type *t, void *v)
    {
        if (hook && hook(*this, t, v))
            return;
        depth++;
        uint32_t f = asn1_type_flags(t);
        uint8_t *p = static_cast<uint8_t *>(v);
        switch (asn1_type_kind(t)) {
        case ASN1_SEQUENCE:
        case ASN1_SET: {
            ASN1SeqChain node = {chain, t, v};
            chain = &node;
            uint32_t n = asn1_seq_count(t);
            const ASN1Component *c = asn1_seq_components(t);
            bool group_on = false;
            for (uint32_t i = 0; i < n; i++) {
                uint32_t fl = (uint32_t)c[i].flags.v;
                uint32_t pres = (fl >> ASN1_C_PRESENCE_SHIFT) & 3;
                bool in_group = (fl & ASN1_C_GROUP_FIRST) || group_on;
                if (fl & ASN1_C_GROUP_FIRST)
                    group_on = depth < ext_depth && coin();
                bool present;
                if (fl & ASN1_C_EXT) {
                    if (in_group)
                        present = group_on && (pres == ASN1_C_MANDATORY || coin());
                    else
                        present = depth < ext_depth && coin(3);
                } else if (pres == ASN1_C_OPTIONAL) {
                    present = depth < opt_depth &&
                              draw_optional(static_cast<const char *>(c[i].name.p));
                } else {
                    present = true;
                }
                if (fl & ASN1_C_GROUP_LAST)
                    group_on = false;
                if (pres == ASN1_C_OPTIONAL || (fl & ASN1_C_EXT)) {
                    uint32_t one = present ? 1 : 0;
                    memcpy(p + c[i].aux.v, &one, 4);
                }
                if (present)
                    fill(static_cast<const ASN1Type *>(c[i].type.p), p + (fl & ASN1_C_OFFSET_MASK));
            }
            chain = node.prev;
            break;
        }
        case ASN1_SEQUENCE_OF:
        case ASN1_SET_OF: {
            uint64_t lb = (uint32_t)t[1].v, ub = (uint32_t)t[2].v;
            uint64_t hi = std::min<uint64_t>(ub, lb + (depth < list_depth ? list_extra : 0));
            uint64_t n = lb + next(hi - lb + 1);
            ASN1SeqOf *s = static_cast<ASN1SeqOf *>(v);
            uint64_t esize = (uint64_t)t[3].v;
            const ASN1Type *et = static_cast<const ASN1Type *>(t[4].p);
            if (n) {
                if (asn1_seq_of_grow(&s->elems, esize, &s->capacity, n, 1))
                    abort();
                s->count = n;
                for (uint64_t i = 0; i < n; i++)
                    fill(et, static_cast<uint8_t *>(s->elems) + i * esize);
            }
            break;
        }
        case ASN1_CHOICE: {
            bool ext = f & ASN1_F_EXT;
            uint32_t nroot = (uint32_t)t[1].v, next_ = ext ? (uint32_t)t[2].v : 0;
            uint32_t i0 = 2 + (ext ? 1 : 0);
            uint32_t ioff = (uint32_t)t[i0 + 1].v, voff = (uint32_t)t[i0 + 2].v;
            uint32_t idx = (uint32_t)next(nroot + next_);
            memcpy(p + ioff, &idx, 4);
            fill(static_cast<const ASN1Type *>(t[i0 + 3 + 2 * idx].p), p + voff);
            break;
        }
        case ASN1_INTEGER:
            if (f & ASN1_F_BIG) {
                ASN1BigInt *x = static_cast<ASN1BigInt *>(v);
                const ASN1BigInt *lb =
                        (f & ASN1_F_LB) ? static_cast<const ASN1BigInt *>(t[1].p) : nullptr;
                asn1_bigint_set_u32(x, (uint32_t)next(100000));
                if (lb)
                    asn1_bigint_add(x, x, lb, 0);
                if (coin(4) && (f & ASN1_F_UB))
                    asn1_bigint_copy(x,
                                     static_cast<const ASN1BigInt *>(t[(f & ASN1_F_LB) ? 2 : 1].p));
            } else {
                bool sgn = !((f & ASN1_F_LB) && t[1].v >= 0 && !(f & ASN1_F_EXT));
                int64_t lb = sgn ? (int64_t)(int32_t)t[1].v : (int64_t)(uint32_t)t[1].v;
                int64_t ub = sgn ? (int64_t)(int32_t)t[2].v : (int64_t)(uint32_t)t[2].v;
                int64_t x = lb + (int64_t)next((uint64_t)(ub - lb) + 1);
                if ((f & ASN1_F_EXT) && coin(5))
                    x = ub < INT32_MAX ? ub + 1 : lb - 1;
                uint32_t u = (uint32_t)x;
                memcpy(v, &u, 4);
            }
            break;
        case ASN1_BOOLEAN: {
            uint32_t b = (uint32_t)next(2);
            memcpy(v, &b, 4);
            break;
        }
        case ASN1_ENUMERATED: {
            uint32_t n = (uint32_t)t[1].v + ((f & ASN1_F_EXT) ? (uint32_t)t[2].v : 0);
            uint32_t x = (uint32_t)next(n);
            memcpy(v, &x, 4);
            break;
        }
        case ASN1_BIT_STRING:
        case ASN1_OCTET_STRING: {
            if (contained >= 0 && asn1_get_contained_type(t)) {
                fill_contained(t, static_cast<ASN1OctetString *>(v));
                break;
            }
            uint64_t lb = (uint32_t)t[1].v;
            uint64_t ub = (f & ASN1_F_UB) ? (uint32_t)t[2].v : lb + 40;
            uint64_t n = lb + next(std::min<uint64_t>(ub - lb, 40) + 1);
            if ((f & ASN1_F_EXT) && coin(8))
                n = ub + 1;
            ASN1OctetString *s = static_cast<ASN1OctetString *>(v);
            bool bits = asn1_type_kind(t) == ASN1_BIT_STRING;
            uint64_t bytes = bits ? (n + 7) / 8 : n;
            s->buf = static_cast<uint8_t *>(asn1_malloc(bytes ? bytes : 1));
            for (uint64_t i = 0; i < bytes; i++)
                s->buf[i] = (uint8_t)next(256);
            if (bits && n % 8)
                s->buf[bytes - 1] &= (uint8_t)(0xFF00 >> (n % 8));
            if (bits && (f & ASN1_F_NAMED_BITS) && !raw_named_bits && n > lb)
                s->buf[(n - 1) / 8] |= (uint8_t)(0x80 >> ((n - 1) % 8));
            s->len = n;
            break;
        }
        case ASN1_CHAR_STRING: {
            ASN1OctetString *s = static_cast<ASN1OctetString *>(v);
            int64_t kind = t[1].v;
            uint64_t n;
            std::vector<std::pair<uint32_t, uint32_t>> ranges;
            if (kind <= 5) {
                uint32_t i = 2;
                uint64_t lb = (uint32_t)t[i++].v;
                uint64_t ub = (f & ASN1_F_UB) ? (uint32_t)t[i++].v : lb + 20;
                n = lb + next(std::min<uint64_t>(ub - lb, 20) + 1);
                uint32_t nr = (uint32_t)t[i++].v;
                for (uint32_t k = 0; k < nr; k++)
                    ranges.push_back({(uint32_t)t[i + 2 * k].v, (uint32_t)t[i + 2 * k + 1].v});
            } else {
                n = next(12);
                ranges.push_back({32, 126});
            }
            uint32_t w = kind == 4 ? 2 : kind == 5 ? 4 : 1;
            s->buf = static_cast<uint8_t *>(asn1_malloc(n * w + 1));
            for (uint64_t i = 0; i < n; i++) {
                auto &rg = ranges[next(ranges.size())];
                uint32_t ch = rg.first + (uint32_t)next((uint64_t)rg.second - rg.first + 1);
                if (w == 1)
                    s->buf[i] = (uint8_t)ch;
                else if (w == 2) {
                    uint16_t h = (uint16_t)ch;
                    memcpy(s->buf + 2 * i, &h, 2);
                } else
                    memcpy(s->buf + 4 * i, &ch, 4);
            }
            s->len = n;
            break;
        }
        case ASN1_OBJECT_IDENTIFIER:
        case ASN1_RELATIVE_OID: {
            ASN1OctetString *s = static_cast<ASN1OctetString *>(v);
            s->buf = static_cast<uint8_t *>(asn1_malloc(3));
            s->buf[0] = 0x2A;
            s->buf[1] = 0x86;
            s->buf[2] = 0x48;
            s->len = 3;
            break;
        }
        case ASN1_REAL: {
            double d = coin(4) ? 0.0 : ((double)next(1u << 30) - (1u << 29)) / 1024.0;
            memcpy(v, &d, 8);
            break;
        }
        case ASN1_TAGGED:
            fill(static_cast<const ASN1Type *>(t[1].p), v);
            break;
        case ASN1_ANY:
            fill_open(t, static_cast<ASN1OpenType *>(v));
            break;
        default:
            break;
        }
        depth--;
    }

    // The encoding of a random value of the contained type (a bit string
    // holds whole octets).
    void fill_contained(const ASN1Type *t, ASN1OctetString *s)
    {
        const ASN1Type *ct = asn1_get_contained_type(t);
        void *cv = asn1_new_value(ct);
        const ASN1SeqChain *saved = chain;
        chain = nullptr;
        fill(ct, cv);
        chain = saved;
        uint8_t *out;
        int64_t n = asn1_per_encode(&out, ct, cv, nullptr, contained);
        asn1_free_value(ct, cv);
        if (n < 0)
            abort();
        s->buf = out;
        s->len = asn1_type_kind(t) == ASN1_BIT_STRING ? (uint64_t)n * 8 : (uint64_t)n;
    }

    // Picks an object of the table constraint, writes its key values into the
    // enclosing record and fills a value of its type.
    void fill_open(const ASN1Type *t, ASN1OpenType *o)
    {
        const ASN1Word *rec = (asn1_type_flags(t) & ASN1_F_CONSTRAINT)
                                      ? static_cast<const ASN1Word *>(t[1].p)
                                      : nullptr;
        if (rec && rec[4].v > 0 && chain) {
            const ASN1Type *cls = static_cast<const ASN1Type *>(rec[1].p);
            int64_t nf = cls[1].v;
            const void *const *obj =
                    static_cast<const void *const *>(rec[3].p) + next((uint64_t)rec[4].v) * nf;
            const ASN1Word *w = rec + 6;
            for (int64_t k = 0; k < rec[5].v; k++) {
                int64_t levels = (w++)->v;
                const ASN1SeqChain *node = chain;
                for (int64_t l = 0; l < levels && node; l++)
                    node = node->prev;
                const ASN1Type *ty = node ? node->type : nullptr;
                uint8_t *val =
                        node ? static_cast<uint8_t *>(const_cast<void *>(node->value)) : nullptr;
                for (;;) {
                    uint32_t step = (uint32_t)(w++)->v;
                    if (ty) {
                        const ASN1Component *c = asn1_seq_components(ty) + (step & 0x7FFFFFFF);
                        val += (uint32_t)c->flags.v & ASN1_C_OFFSET_MASK;
                        ty = static_cast<const ASN1Type *>(c->type.p);
                    }
                    if (step & 0x80000000u)
                        break;
                }
                int64_t fi = (w++)->v;
                const void *ov = obj[fi];
                if (val && ov)
                    memcpy(val, ov, 4);
            }
            const ASN1Type *ot = static_cast<const ASN1Type *>(obj[rec[2].v]);
            // keys that several objects satisfy leave the open type unknown
            if (ot && asn1_get_open_type(chain, t) == ot) {
                o->type = ot;
                o->value = asn1_new_value(ot);
                const ASN1SeqChain *saved = chain;
                chain = nullptr;
                fill(ot, o->value);
                chain = saved;
                return;
            }
        }
        o->len = 1 + next(4);
        o->value = asn1_malloc(o->len);
        for (uint64_t i = 0; i < o->len; i++)
            static_cast<uint8_t *>(o->value)[i] = (uint8_t)next(256);
    }
};

} // namespace asn1_test
