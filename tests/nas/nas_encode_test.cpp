// NAS encoder: the octet buffer, BCD identities, the IE formats of TS 24.007
// 11.2 and the plain message headers, and the round trip of the NAS corpus
// (decoded and encoded again, octet for octet).
#include "nas/nas_encode.h"

#include "trace_test_util.h"

#include "nas/nas_msg.h"

#include <algorithm>
#include <set>
#include <string.h>

using namespace trace_test;

namespace
{

std::vector<uint8_t>
bytes_of(const DBuf &b)
{
    return std::vector<uint8_t>(b.buf, b.buf + b.len);
}

TEST(DBuf, AppendsGrowthAndReserve)
{
    DBuf b;
    ASSERT_EQ(dbuf_init(&b, 0), 0);
    EXPECT_EQ(b.buf, nullptr);
    EXPECT_EQ(b.size, 0u);
    ASSERT_EQ(dbuf_put_u8(&b, 0x1AB), 0); // one octet: the low 8 bits
    EXPECT_EQ(b.size, 32u);
    EXPECT_EQ(dbuf_put_u16(&b, 0x0102), 0);
    EXPECT_EQ(dbuf_put_u24(&b, 0xFF030405), 0);
    EXPECT_EQ(dbuf_put_u32(&b, 0x06070809), 0);
    EXPECT_EQ(dbuf_put_u64(&b, 0x0A0B0C0D0E0F1011ull), 0);
    const uint8_t tail[] = {0x12, 0x13};
    EXPECT_EQ(dbuf_put_bytes(&b, tail, 2), 0);
    EXPECT_EQ(dbuf_reserve(&b, 3), 20);
    EXPECT_EQ(b.len, 23);
    b.buf[20] = 0x14;
    b.buf[21] = 0x15;
    b.buf[22] = 0x16;
    std::vector<uint8_t> want = {0xAB};
    for (int i = 1; i <= 0x16; i++)
        want.push_back((uint8_t)i);
    EXPECT_EQ(bytes_of(b), want);
    // 10 more octets need 33: one and a half times 32 is 48
    EXPECT_EQ(dbuf_reserve(&b, 10), 23);
    EXPECT_EQ(b.size, 48u);
    EXPECT_LE((uint64_t)b.len, b.size);
    dbuf_free(&b);
    EXPECT_EQ(b.buf, nullptr);
    EXPECT_EQ(b.len, 0);
    EXPECT_EQ(b.size, 0u);

    ASSERT_EQ(dbuf_init(&b, 100), 0);
    EXPECT_EQ(b.size, 100u);
    dbuf_free(&b);
}

TEST(DBuf, AFailedAppendWritesNothingAndSticks)
{
    DBuf b;
    ASSERT_EQ(dbuf_init(&b, 0), 0);
    ASSERT_EQ(dbuf_put_u16(&b, 0xBEEF), 0);
    uint8_t *before = b.buf;
    // more octets than the length field holds: refused before any allocation
    EXPECT_EQ(dbuf_put_bytes(&b, b.buf, (size_t)INT32_MAX), -1);
    EXPECT_EQ(dbuf_reserve(&b, (size_t)1 << 40), -1);
    EXPECT_EQ(b.len, 2);
    EXPECT_EQ(b.buf, before);
    EXPECT_EQ(b.error, 1);
    EXPECT_EQ(dbuf_put_u8(&b, 1), -1); // later appends fail too
    EXPECT_EQ(b.len, 2);
    EXPECT_EQ(b.buf[0], 0xBE);
    dbuf_free(&b);
    EXPECT_EQ(b.error, 0);
}

TEST(NasAppendBcd, OddEvenAndBadDigits)
{
    struct Case {
        const char *digits;
        int count, type;
        std::vector<uint8_t> want;
    };
    const Case cases[] = {
            {"001010123456789", -1, 1, {0x09, 0x10, 0x10, 0x10, 0x32, 0x54, 0x76, 0x98}},
            {"1234", -1, 3, {0x13, 0x32, 0xF4}},
            {"12345", 2, 2, {0x12, 0xF2}},
            {"7", -1, 1, {0x79}},
            {"", -1, 0, {0xF0}},
    };
    for (const Case &c : cases) {
        DBuf b;
        dbuf_init(&b, 0);
        EXPECT_EQ(nas_append_bcd(&b, c.digits, c.count, c.type), 0);
        EXPECT_EQ(bytes_of(b), c.want) << c.digits;
        dbuf_free(&b);
    }
    DBuf b;
    dbuf_init(&b, 0);
    EXPECT_EQ(nas_append_bcd(&b, "12a4", -1, 1), -1);
    EXPECT_EQ(b.len, 0);
    dbuf_free(&b);
}

// Index of the IE named @p name in the list of @p d.
int
ie_index(const NasMsgDesc *d, const char *name)
{
    for (int k = 0; d->ies && d->ies[k].iei != -1; k++)
        if (!strcmp(d->ies[k].name, name))
            return k;
    return -1;
}

NasIeSlot &
slot(NasMsg *m, int k)
{
    return m->ies[k];
}

void
set_os(NasMsg *m, int k, const std::vector<uint8_t> &v)
{
    ASN1OctetString &s = slot(m, k).u.os;
    asn1_free(s.buf);
    s.buf = static_cast<uint8_t *>(asn1_malloc(v.size() ? v.size() : 1));
    if (!v.empty())
        memcpy(s.buf, v.data(), v.size());
    s.len = v.size();
}

std::vector<uint8_t>
encode(const NasMsg *m, int *r)
{
    uint8_t *out = nullptr;
    *r = nas_msg_encode(&out, m);
    std::vector<uint8_t> v;
    if (*r > 0)
        v.assign(out, out + *r);
    else
        EXPECT_EQ(out, nullptr);
    asn1_free(out);
    return v;
}

TEST(NasMsgEncode, HalfOctetsLengthsAndHeaders)
{
    const NasMsgDesc *reg = nas_msg_find(0x7E, 0x41, NAS_DIR_UL);
    ASSERT_NE(reg, nullptr);
    NasMsg *m = nas_msg_new(reg);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->desc, reg);
    int rt = ie_index(reg, "5GS registration type"), ksi = ie_index(reg, "ngKSI"),
        id = ie_index(reg, "5GS mobile identity");
    ASSERT_EQ(rt, 0);
    ASSERT_EQ(ksi, 1);
    ASSERT_GE(id, 0);
    slot(m, rt).u.v[0] = 1;
    slot(m, ksi).u.v[0] = 7;
    std::vector<uint8_t> guti = {0xF2, 0x00, 0xF1, 0x10, 0x01, 0x40, 0x01, 0x12, 0x34, 0x56, 0x78};
    set_os(m, id, guti);
    int r;
    std::vector<uint8_t> want = {0x7E, 0x00, 0x41, 0x71, 0x00, 0x0B};
    want.insert(want.end(), guti.begin(), guti.end());
    EXPECT_EQ(encode(m, &r), want);
    EXPECT_EQ(r, (int)want.size());

    // an LV-E value of 300 octets: 0x01 0x2C
    std::vector<uint8_t> big(300, 0xA5);
    set_os(m, id, big);
    std::vector<uint8_t> enc = encode(m, &r);
    ASSERT_EQ(r, 4 + 2 + 300);
    EXPECT_EQ(enc[4], 0x01);
    EXPECT_EQ(enc[5], 0x2C);
    // an LV-E value above 65535 octets is refused, not truncated
    set_os(m, id, std::vector<uint8_t>(65536, 0));
    encode(m, &r);
    EXPECT_EQ(r, -1);
    set_os(m, id, std::vector<uint8_t>(65535, 0));
    encode(m, &r);
    EXPECT_EQ(r, 4 + 2 + 65535);
    nas_msg_free(m);

    // an optional half-octet IE with IEI 0x90 and value 3 gives 0x93; absent, nothing
    const NasIeDesc *half = nullptr;
    const NasMsgDesc *hd = nullptr;
    for (int i = 0; i < nas_5gs_msg_count && !half; i++)
        for (const NasIeDesc *ie = nas_5gs_msg_table[i].ies; ie && ie->iei != -1; ie++)
            if (ie->optional && ie->iei == 0x90 && ie->format == NAS_IE_FORMAT_V &&
                ie->len_min == 0) {
                half = ie;
                hd = &nas_5gs_msg_table[i];
                break;
            }
    ASSERT_NE(half, nullptr);
    m = nas_msg_new(hd);
    std::vector<uint8_t> without = encode(m, &r);
    ASSERT_GT(r, 0);
    uint8_t *base = reinterpret_cast<uint8_t *>(m);
    base[half->present_off] = 1;
    base[half->value_off] = 3;
    std::vector<uint8_t> with = encode(m, &r);
    ASSERT_GT(r, 0);
    ASSERT_EQ(with.size(), without.size() + 1) << hd->name;
    EXPECT_NE(std::find(with.begin(), with.end(), 0x93), with.end());
    nas_msg_free(m);

    // an LV value above 255 octets is refused
    const NasMsgDesc *lv_msg = nullptr;
    int lv = -1;
    for (int i = 0; i < nas_eps_msg_count && lv < 0; i++)
        for (int k = 0; nas_eps_msg_table[i].ies && nas_eps_msg_table[i].ies[k].iei != -1; k++)
            if (!nas_eps_msg_table[i].ies[k].optional &&
                nas_eps_msg_table[i].ies[k].format == NAS_IE_FORMAT_LV) {
                lv_msg = &nas_eps_msg_table[i];
                lv = k;
                break;
            }
    ASSERT_GE(lv, 0);
    m = nas_msg_new(lv_msg);
    set_os(m, lv, std::vector<uint8_t>(256, 1));
    encode(m, &r);
    EXPECT_EQ(r, -1);
    set_os(m, lv, std::vector<uint8_t>(255, 1));
    encode(m, &r);
    EXPECT_GT(r, 255);
    nas_msg_free(m);

    // ESM status with EPS bearer identity 5 and PTI 1: 0x52 0x01 0xE8 and the cause
    const NasMsgDesc *esm = nas_msg_find(0x02, 0xE8, NAS_DIR_DL);
    ASSERT_NE(esm, nullptr);
    m = nas_msg_new(esm);
    m->hdr[0] = 5;
    m->hdr[1] = 1;
    slot(m, 0).u.v[0] = 0x1A;
    EXPECT_EQ(encode(m, &r), (std::vector<uint8_t>{0x52, 0x01, 0xE8, 0x1A}));
    nas_msg_free(m);

    // 5GSM: discriminator, PDU session identity, PTI, type
    const NasMsgDesc *sm = nas_msg_find(0x2E, 0xD6, NAS_DIR_DL); // 5GSM status
    ASSERT_NE(sm, nullptr);
    m = nas_msg_new(sm);
    m->hdr[0] = 5;
    m->hdr[1] = 2;
    slot(m, 0).u.v[0] = 0x1B;
    EXPECT_EQ(encode(m, &r), (std::vector<uint8_t>{0x2E, 0x05, 0x02, 0xD6, 0x1B}));
    nas_msg_free(m);
}

TEST(NasMsgEncode, UePolicyMessage)
{
    ASSERT_GT(nas_ue_policy_msg_count, 0);
    for (int i = 0; i < nas_ue_policy_msg_count; i++) {
        const NasUePolicyMsgDesc *d = &nas_ue_policy_msg_table[i];
        NasMsg *m = static_cast<NasMsg *>(asn1_mallocz(d->size));
        ASSERT_NE(m, nullptr);
        m->desc = d;
        m->hdr[0] = 0x21;
        uint8_t *out = nullptr;
        int r = nas_ue_policy_msg_encode(&out, m);
        ASSERT_GE(r, 2) << d->name;
        EXPECT_EQ(out[0], 0x21);
        EXPECT_EQ(out[1], d->type);
        asn1_free(out);
        nas_ue_policy_msg_free(m);
    }
}

// Every plain PDU of the corpus decodes and encodes again to the same
// octets.
TEST(NasMsgEncode, CorpusRoundTrip)
{
    std::set<const NasMsgDesc *> rows;
    int n = 0;
    for (const std::string &line : lines_of(read_file(data_path("nas_corpus.txt")))) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> f = split(line);
        ASSERT_EQ(f.size(), 3u) << line;
        std::vector<uint8_t> pdu = from_hex(f[2]);
        int dir = atoi(f[1].c_str()) ? NAS_DIR_UL : NAS_DIR_DL;
        NasMsg *m = nullptr;
        int used = nas_parse_msg(&m, pdu.data(), (int)pdu.size(), dir);
        if (used < 0)
            continue; // security protected forms
        SCOPED_TRACE(f[2]);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(used, (int)pdu.size());
        uint8_t *out = nullptr;
        int r = nas_msg_encode(&out, m);
        ASSERT_GT(r, 0);
        EXPECT_EQ(to_hex(out, (size_t)r), f[2]);
        rows.insert(static_cast<const NasMsgDesc *>(m->desc));
        asn1_free(out);
        nas_msg_free(m);
        n++;
    }
    EXPECT_GE(n, 100);
    // the rows the corpus holds (Wireshark decodes none of the others)
    EXPECT_GE(rows.size(), 100u);
}

} // namespace

namespace
{

// Every row of both tables: a record with its mandatory IEs at their least
// length (and every optional IE absent) encodes, decodes and encodes again to
// the same octets.
TEST(NasMsgEncode, EveryRowRoundTrips)
{
    int rows = 0;
    auto check = [&](const NasMsgDesc *d) {
        SCOPED_TRACE(d->name);
        NasMsg *m = nas_msg_new(d);
        ASSERT_NE(m, nullptr);
        m->hdr[0] = d->pd == 0x02 ? 5 : 1;
        m->hdr[1] = 1;
        for (int k = 0; d->ies && d->ies[k].iei != -1; k++) {
            const NasIeDesc &ie = d->ies[k];
            if (ie.optional)
                continue;
            if (ie.format == NAS_IE_FORMAT_V) {
                memset(m->ies[k].u.v, ie.len_min ? 0x01 : 0x00, sizeof m->ies[k].u.v);
                if (!ie.len_min)
                    m->ies[k].u.v[0] = 1;
            } else {
                int n = ie.len_min > 0 ? ie.len_min : 1;
                m->ies[k].u.os.buf = static_cast<uint8_t *>(asn1_mallocz((size_t)n));
                memset(m->ies[k].u.os.buf, 0x01, (size_t)n);
                m->ies[k].u.os.len = (uint64_t)n;
            }
        }
        uint8_t *first = nullptr;
        int n1 = nas_msg_encode(&first, m);
        nas_msg_free(m);
        ASSERT_GT(n1, 0);
        NasMsg *back = nullptr;
        int dir = d->dir == NAS_DIR_BOTH ? (int)NAS_DIR_UL : (int)d->dir;
        int used = nas_parse_msg(&back, first, n1, dir);
        ASSERT_EQ(used, n1) << to_hex(first, (size_t)n1);
        EXPECT_EQ(back->desc, d);
        uint8_t *second = nullptr;
        int n2 = nas_msg_encode(&second, back);
        ASSERT_EQ(n2, n1);
        EXPECT_EQ(to_hex(second, (size_t)n2), to_hex(first, (size_t)n1));
        asn1_free(first);
        asn1_free(second);
        nas_msg_free(back);
        rows++;
    };
    for (int i = 0; i < nas_5gs_msg_count; i++)
        check(&nas_5gs_msg_table[i]);
    for (int i = 0; i < nas_eps_msg_count; i++)
        check(&nas_eps_msg_table[i]);
    EXPECT_EQ(rows, nas_5gs_msg_count + nas_eps_msg_count);
}

} // namespace
