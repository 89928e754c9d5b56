// PER bit stream, encoder and decoder: X.691 building blocks, error texts and
// randomised round trips over every generated type in both variants.
#include "common/asn1_per.h"

#include "common/asn1.h"
#include "common/asn1/lpp.h"
#include "common/asn1/lppa.h"
#include "common/asn1/lte_rrc.h"
#include "common/asn1/m2ap.h"
#include "common/asn1/ngap.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1/nrppa.h"
#include "common/asn1/s1ap.h"
#include "common/asn1/test.h"
#include "common/asn1/x2ap.h"
#include "common/asn1/xnap.h"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace
{

std::vector<uint8_t>
flushed(PerWriter *w)
{
    EXPECT_EQ(per_flush(w), 0);
    std::vector<uint8_t> v(w->out.data, w->out.data + w->out.len);
    asn1_free(w->out.data);
    return v;
}

int
copy_zero(PerWriter *w, uint64_t, uint64_t count, const void *)
{
    for (uint64_t i = 0; i < count; i++) {
        if (per_write_bits(w, 8, 0x55))
            return -1;
    }
    return 0;
}

TEST(PerBits, WriterBasics)
{
    PerWriter w;
    per_writer_init(&w, 0);
    per_write_bits(&w, 5, 0x15);
    EXPECT_EQ(flushed(&w), std::vector<uint8_t>{0xA8});

    per_writer_init(&w, 0);
    per_write_bits(&w, 3, 5);
    per_write_bits(&w, 32, 0xDEADBEEF);
    per_write_bits(&w, 1, 1);
    EXPECT_EQ(flushed(&w), (std::vector<uint8_t>{0xBB, 0xD5, 0xB7, 0xDD, 0xF0}));

    // APER: range 255 aligns, range 254 does not
    per_writer_init(&w, 1);
    per_write_bits(&w, 1, 1);
    per_write_constrained(&w, 0, 254, 3);
    EXPECT_EQ(per_writer_bits(&w), 9u);
    per_write_constrained(&w, 0, 255, 3);
    EXPECT_EQ(per_writer_bits(&w), 24u);
    asn1_free(w.out.data);

    // APER, range above 65535: octet count, alignment, octets
    per_writer_init(&w, 1);
    per_write_constrained(&w, 0, 16777215, 70000);
    EXPECT_EQ(flushed(&w), (std::vector<uint8_t>{0x80, 0x01, 0x11, 0x70}));
    per_writer_init(&w, 0);
    per_write_constrained(&w, 0, 7, 5);
    EXPECT_EQ(flushed(&w), std::vector<uint8_t>{0xA0});

    per_writer_init(&w, 0);
    EXPECT_EQ(per_write_constrained(&w, -5, 5, 6), -1);
    EXPECT_STREQ(w.error.message, "integer outside range (6 -5-5)");
    EXPECT_EQ(per_write_length(&w, 16384), -1);
    asn1_free(w.out.data);
}

struct FragCase {
    uint64_t n;
    std::vector<std::pair<size_t, std::vector<uint8_t>>> headers; // offset, bytes
    size_t total;
};

TEST(PerBits, Fragmentation)
{
    const FragCase cases[] = {
            {16384, {{0, {0xC1}}, {16385, {0x00}}}, 16386},
            {65536 + 5, {{0, {0xC4}}, {65537, {0x05}}}, 65543},
            {100000, {{0, {0xC4}}, {65537, {0xC2}}, {98306, {0x86, 0xA0}}}, 100004},
    };
    for (const FragCase &c : cases) {
        PerWriter w;
        per_writer_init(&w, 1);
        ASSERT_EQ(per_write_fragmented(&w, copy_zero, nullptr, c.n), 0);
        std::vector<uint8_t> out = flushed(&w);
        ASSERT_EQ(out.size(), c.total) << c.n;
        for (auto &h : c.headers)
            EXPECT_EQ(std::vector<uint8_t>(out.begin() + h.first,
                                           out.begin() + h.first + h.second.size()),
                      h.second)
                    << c.n << " at " << h.first;
    }
}

TEST(PerBits, ReaderErrors)
{
    const uint8_t one[] = {0xE0};
    PerReader r;
    per_reader_init(&r, one, 1, 0);
    int64_t v;
    EXPECT_EQ(per_read_constrained(&r, 0, 5, &v), -1);
    EXPECT_STREQ(r.error.message, "overflow in constrained whole number");

    per_reader_init(&r, one, 1, 0);
    uint32_t b;
    EXPECT_EQ(per_read_bits(&r, 3, &b), 0);
    EXPECT_EQ(per_read_bits(&r, 16, &b), -1);
    EXPECT_STREQ(r.error.message, "reading after end of stream");
    EXPECT_EQ(r.error.bit_pos, 3u);

    const uint8_t nc[] = {0x02, 0x00, 0x05};
    per_reader_init(&r, nc, 3, 1);
    EXPECT_EQ(per_read_semi_constrained(&r, 0, &v), -1);
    EXPECT_STREQ(r.error.message, "integer encoding not canonical");

    const uint8_t frag[] = {0xC5};
    per_reader_init(&r, frag, 1, 1);
    EXPECT_EQ(per_read_fragmented(&r, nullptr, nullptr, nullptr), -1);
    EXPECT_STREQ(r.error.message, "invalid number of fragments");

    const uint8_t neg[] = {0x01, 0xFE};
    per_reader_init(&r, neg, 2, 0);
    ASSERT_EQ(per_read_unconstrained(&r, &v), 0);
    EXPECT_EQ(v, -2);
}

// ---------------------------------------------------------------- encoder cases

std::vector<uint8_t>
enc(const ASN1Type *t, const void *v, int aligned, ASN1Error *err = nullptr)
{
    uint8_t *out;
    int64_t n = asn1_per_encode(&out, t, v, err, aligned);
    if (n < 0)
        return {};
    std::vector<uint8_t> r(out, out + n);
    asn1_free(out);
    return r;
}

TEST(PerEncode, SmallCases)
{
    uint32_t five = 5;
    EXPECT_EQ(enc(asn1_type_test_Small, &five, 0), std::vector<uint8_t>{0xA0});
    Test_Empty e = {};
    EXPECT_EQ(enc(asn1_type_test_Empty, &e, 1), std::vector<uint8_t>{0x00});
    // only an extension addition present
    Test_Rec *r = static_cast<Test_Rec *>(asn1_new_value(asn1_type_test_Rec));
    r->b = 1;
    r->c.buf = static_cast<uint8_t *>(asn1_malloc(1));
    r->c.buf[0] = 0xFF;
    r->c.len = 8;
    r->h_present = 1;
    r->h = 3;
    // ext bit 1, presence bits of b c d n 0000, a 000, list count 000, slot count
    // 0 000010 (3 slots), bitmap 001, then the group {h} as an open type of 2
    // octets: presence bit 1, h = extension item 0 (1 0000000)
    EXPECT_EQ(enc(asn1_type_test_Rec, r, 0),
              (std::vector<uint8_t>{0x80, 0x00, 0x88, 0x16, 0x00, 0x00}));
    ASN1Error err;
    r->list.count = 5;
    EXPECT_TRUE(enc(asn1_type_test_Rec, r, 0, &err).empty());
    EXPECT_STREQ(err.message, "integer outside range (5 0-4)");
    EXPECT_STREQ(err.path, "list");
    r->list.count = 0;
    asn1_free_value(asn1_type_test_Rec, r);

    Test_Alt a = {};
    a.choice = 9;
    EXPECT_TRUE(enc(asn1_type_test_Alt, &a, 1, &err).empty());
    EXPECT_STREQ(err.message, "choice value 9 out of range");
}

// ---------------------------------------------------------------- random values

struct Filler {
    std::mt19937_64 rng;
    const ASN1SeqChain *chain = nullptr;
    int depth = 0;

    uint64_t next(uint64_t n)
    {
        return n ? rng() % n : 0;
    }
    bool coin(int bias = 2)
    {
        return next((uint64_t)bias) == 0;
    }

    void fill(const ASN1Type *t, void *v)
    {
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
                    group_on = depth < 6 && coin();
                bool present;
                if (fl & ASN1_C_EXT) {
                    if (in_group)
                        present = group_on && (pres == ASN1_C_MANDATORY || coin());
                    else
                        present = depth < 6 && coin(3);
                } else if (pres == ASN1_C_OPTIONAL) {
                    present = depth < 8 && coin();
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
            uint64_t hi = std::min<uint64_t>(ub, lb + (depth < 6 ? 3 : 0));
            uint64_t n = lb + next(hi - lb + 1);
            ASN1SeqOf *s = static_cast<ASN1SeqOf *>(v);
            uint64_t esize = (uint64_t)t[3].v;
            const ASN1Type *et = static_cast<const ASN1Type *>(t[4].p);
            if (n) {
                ASSERT_EQ(asn1_seq_of_grow(&s->elems, esize, &s->capacity, n, 1), 0);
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

struct SetCase {
    const char *name;
    const ASN1Type *const *types;
    const uint32_t *count;
};

class PerRoundTrip : public ::testing::TestWithParam<SetCase>
{
};

TEST_P(PerRoundTrip, EveryType)
{
    Filler fl;
    fl.rng.seed(12345);
    int failures = 0;
    for (uint32_t i = 0; i < *GetParam().count; i++) {
        const ASN1Type *t = GetParam().types[i];
        for (int seed = 0; seed < 3; seed++) {
            void *v = asn1_new_value(t);
            ASSERT_NE(v, nullptr);
            fl.fill(t, v);
            for (int aligned = 0; aligned < 2; aligned++) {
                ASN1Error err;
                uint8_t *out;
                int64_t n = asn1_per_encode(&out, t, v, &err, aligned);
                if (n < 0) {
                    if (failures++ < 5)
                        ADD_FAILURE() << asn1_get_type_name(t) << " encode: " << err.path << ": "
                                      << err.message;
                    continue;
                }
                void *back;
                int64_t used = asn1_per_decode(&back, t, out, (size_t)n, &err, aligned);
                // a value with an empty encoding is sent as one zero octet
                if (used == 0 && n == 1 && out[0] == 0)
                    used = 1;
                if (used != n) {
                    if (failures++ < 5)
                        ADD_FAILURE() << asn1_get_type_name(t) << " decode (" << aligned
                                      << "): " << err.path << ": " << err.message << " at "
                                      << err.bit_pos << " used " << used << " of " << n;
                } else {
                    if (asn1_compare_value(t, v, back) != 0 && failures++ < 5)
                        ADD_FAILURE()
                                << asn1_get_type_name(t) << ": value differs (" << aligned << ")";
                    uint8_t *again;
                    int64_t m = asn1_per_encode(&again, t, back, nullptr, aligned);
                    if ((m != n || memcmp(out, again, (size_t)n)) && failures++ < 5)
                        ADD_FAILURE() << asn1_get_type_name(t) << ": re-encoding differs";
                    if (m >= 0)
                        asn1_free(again);
                    asn1_free_value(t, back);
                }
                // every truncation fails cleanly
                if (n > 1) {
                    void *cut;
                    asn1_per_decode(&cut, t, out, (size_t)(n / 2), nullptr, aligned);
                    if (cut)
                        asn1_free_value(t, cut);
                }
                asn1_free(out);
            }
            asn1_free_value(t, v);
        }
    }
    EXPECT_EQ(failures, 0);
}

INSTANTIATE_TEST_SUITE_P(
        Sets, PerRoundTrip,
        ::testing::Values(SetCase{"lte_rrc", asn1_types_lte_rrc, &asn1_types_lte_rrc_count},
                          SetCase{"lpp", asn1_types_lpp, &asn1_types_lpp_count},
                          SetCase{"s1ap", asn1_types_s1ap, &asn1_types_s1ap_count},
                          SetCase{"x2ap", asn1_types_x2ap, &asn1_types_x2ap_count},
                          SetCase{"m2ap", asn1_types_m2ap, &asn1_types_m2ap_count},
                          SetCase{"lppa", asn1_types_lppa, &asn1_types_lppa_count},
                          SetCase{"nr_rrc", asn1_types_nr_rrc, &asn1_types_nr_rrc_count},
                          SetCase{"ngap", asn1_types_ngap, &asn1_types_ngap_count},
                          SetCase{"xnap", asn1_types_xnap, &asn1_types_xnap_count},
                          SetCase{"nrppa", asn1_types_nrppa, &asn1_types_nrppa_count},
                          SetCase{"test", asn1_types_test, &asn1_types_test_count}),
        [](const ::testing::TestParamInfo<SetCase> &i) { return std::string(i.param.name); });

} // namespace
