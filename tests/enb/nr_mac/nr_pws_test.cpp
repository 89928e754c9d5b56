// Public warnings on the shipped standalone NR cell (TS 38.331 5.2.2.2.2,
// TS 38.413 8.9): the segments of SIB7 and SIB8 as tshark's nr-rrc
// dissector reads them, the replacement and stopping rules of the cell's
// warning state, and a warning started and cancelled through the gNB's
// NGAP hook on air: SIB1's scheduling information as a UE reads it and the
// SI-RNTI transport blocks of the slot descriptors, segment after segment
// in the SI windows that SIB1 gives (TS 38.331 5.2.2.3.2).
#include "enb/nr_mac/nr_pws.h"

#include "../nr_cell/nr_cell_fixture.h"
#include "../nr_cell/nr_rrc_pcap.h"
#include "test_util.h"

#include "common/asn1.h"
#include "common/asn1/ngap.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_utils.h"
#include "common/json_parse.h"
#include "common/json_write.h"
#include "enb/lte_cell/pws.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/ngap/ngap_ue.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_si.h"
#include "enb/nr_rrc/nr_sib1.h"
#include "libcutils/alloc.h"
#include "libltephy/nr_slot_desc.h"
#include "network/ap.h"
#include "network/ngap.h"

#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <set>
#include <stdio.h>
#include <string.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using nr_cell_test::NrCellEnb;
using Bytes = std::vector<uint8_t>;

bool
have_tshark()
{
    return access("/usr/bin/tshark", X_OK) == 0;
}

void
put32(Bytes &v, uint32_t x)
{
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&x);
    v.insert(v.end(), b, b + 4);
}

// tshark's fields of BCCH-DL-SCH messages, one exported-PDU frame each: one
// row per frame, '|' between the fields, ',' between repeated values.
std::vector<std::vector<std::string>>
tshark_rows(const std::vector<Bytes> &pdus, const std::vector<std::string> &fields)
{
    static const char name[] = "nr-rrc.bcch.dl.sch";
    Bytes f;
    put32(f, 0xa1b2c3d4);
    f.insert(f.end(), {2, 0, 4, 0});
    put32(f, 0);
    put32(f, 0);
    put32(f, 262144);
    put32(f, 252);
    for (const Bytes &p : pdus) {
        Bytes r = {0, 12, 0, 20};
        r.insert(r.end(), name, name + sizeof(name) - 1);
        r.resize(4 + 20, 0);
        r.resize(r.size() + 4, 0);
        r.insert(r.end(), p.begin(), p.end());
        put32(f, 0);
        put32(f, 0);
        put32(f, (uint32_t)r.size());
        put32(f, (uint32_t)r.size());
        f.insert(f.end(), r.begin(), r.end());
    }
    const std::string path = testing::TempDir() + "nr_pws_" + std::to_string(getpid()) + ".pcap";
    FILE *out = fopen(path.c_str(), "wb");
    EXPECT_NE(out, nullptr);
    if (!out)
        return {};
    fwrite(f.data(), 1, f.size(), out);
    fclose(out);
    std::string cmd = "tshark -n -r '" + path + "' -T fields -E separator='|' -E occurrence=a";
    for (const std::string &fl : fields)
        cmd += " -e " + fl;
    int st = 0;
    const std::string text = norvex_test::run_command(cmd + " 2>&1", &st);
    unlink(path.c_str());
    EXPECT_EQ(st, 0) << text;
    std::vector<std::vector<std::string>> rows;
    for (const std::string &l : norvex_test::lines_of(text)) {
        if (l.rfind("Running as user", 0) == 0)
            continue;
        std::vector<std::string> row;
        size_t a = 0;
        for (size_t b; (b = l.find('|', a)) != std::string::npos; a = b + 1)
            row.push_back(l.substr(a, b - a));
        row.push_back(l.substr(a));
        rows.push_back(row);
    }
    EXPECT_EQ(rows.size(), pdus.size()) << text;
    return rows;
}

std::string
hex(const uint8_t *p, size_t n)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(b, sizeof b, "%02x", p[i]);
        s += b;
    }
    return s;
}

// The fields of one warning segment as tshark reads it.
struct Segment {
    std::string id, serial, type, number, contents, dcs, coords, malformed;
};

const std::vector<std::string> kSegmentFields = {"nr-rrc.messageIdentifier",
                                                 "nr-rrc.serialNumber",
                                                 "nr-rrc.warningMessageSegmentType",
                                                 "nr-rrc.warningMessageSegmentNumber",
                                                 "nr-rrc.warningMessageSegment",
                                                 "nr-rrc.dataCodingScheme",
                                                 "nr-rrc.warningAreaCoordinatesSegment",
                                                 "_ws.malformed"};

std::vector<Segment>
read_segments(const std::vector<Bytes> &pdus)
{
    std::vector<Segment> v;
    for (const auto &r : tshark_rows(pdus, kSegmentFields)) {
        if (r.size() != kSegmentFields.size()) {
            ADD_FAILURE() << "row of " << r.size() << " fields";
            continue;
        }
        // An empty segment shows as missing bytes.
        v.push_back({r[0], r[1], r[2], r[3], r[4] == "<MISSING>" ? "" : r[4], r[5], r[6], r[7]});
    }
    return v;
}

// The shipped standalone cell, alone in the base station.
class NrPws : public NrCellEnb
{
  protected:
    void SetUp() override
    {
        JSONParseContext *fctx = json_parse_ctx_new(1);
        const std::string path = std::string(NORVEX_SOURCE_DIR) + "/config/gnb-sa.cfg";
        JSONValue *froot = json_read_file(fctx, path.c_str());
        ASSERT_NE(froot, nullptr) << json_parse_ctx_get_error(fctx);
        JSONValue *cell = json_array_get(json_object_get(froot, "nr_cell_list"), 0);
        ASSERT_NE(cell, nullptr);
        size_t len = 0;
        char *text = json_to_string(cell, &len);
        ASSERT_NE(text, nullptr);
        const std::string cell_text(text, len);
        tvk_free(text);
        json_free(froot);
        json_parse_ctx_free(fctx);
        build(cell_text);
        ASSERT_NE(enb, nullptr);
        c = nr_cell(0);
        ASSERT_TRUE(c->sa);
        ASSERT_NE(c->si.sib1_msg, nullptr);
        ASSERT_EQ(c->pws_max_segment_len, 32);
    }
    void TearDown() override
    {
        if (ctx)
            NrCellEnb::TearDown();
    }

    // The warning message of the cell whose first SIB is @p sib (4 SIB6,
    // 5 SIB7, 6 SIB8), or null.
    const NrBcchMsg *warning_msg(int sib) const
    {
        for (int i = 0; i < c->si.n_sched_sibs; i++) {
            const NrBcchMsg &bc = c->si.sched_sibs[i];
            const auto &l = bc.msg->message.u.c1.u.systemInformation.criticalExtensions.u
                                    .systemInformation.sib_TypeAndInfo;
            if (bc.rebuild_cb == nr_pws_segment_advance && l.count && (int)l.elems[0].choice == sib)
                return &bc;
        }
        return nullptr;
    }
    int warning_msgs() const
    {
        int n = 0;
        for (int i = 0; i < c->si.n_sched_sibs; i++)
            n += c->si.sched_sibs[i].rebuild_cb == nr_pws_segment_advance;
        return n;
    }
    static std::vector<Bytes> segments_of(const NrBcchMsg *bc)
    {
        std::vector<Bytes> v;
        for (int i = 0; bc && i < bc->nb_segments; i++)
            v.emplace_back(bc->segments[i].buf, bc->segments[i].buf + bc->segments[i].len);
        return v;
    }

    NrCell *c = nullptr;
};

// @p n bytes that tell every byte's offset apart; the first is 0, which
// a reassembled warning message reads as CB data of no page (TS 23.041
// 9.4.2.2.5), so that the dissector stops there.
Bytes
pattern(int n, int seed)
{
    Bytes v((size_t)n);
    for (int i = 0; i < n; i++)
        v[(size_t)i] = (uint8_t)(i ? i * 7 + seed + (i >> 8) : 0);
    return v;
}

struct SegCase {
    const char *name;
    int sib;                   ///< 5 SIB7, 6 SIB8
    int len;                   ///< contents bytes L
    int coords_len;            ///< area coordinates A, 0 none
    int seg;                   ///< pws_max_segment_len d
    std::vector<int> contents; ///< contents bytes per segment
    std::vector<int> coords;   ///< coordinate bytes per segment (SIB8)
};

std::vector<int>
repeat(int n, int v, std::vector<int> tail = {})
{
    std::vector<int> r((size_t)n, v);
    r.insert(r.end(), tail.begin(), tail.end());
    return r;
}

const SegCase kSegCases[] = {
        {"Sib7Of100", 5, 100, 0, 32, {32, 32, 32, 4}, {}},
        {"Sib7Of64", 5, 64, 0, 32, {32, 32}, {}},
        // 63 segments at most: the bytes after 63 x 32 = 2016 are not sent.
        {"Sib7Of3000", 5, 3000, 0, 32, repeat(63, 32), {}},
        {"Sib7OneByteSegments", 5, 3, 0, 1, {1, 1, 1}, {}},
        {"Sib8NoCoordinates", 6, 40, 0, 32, {32, 8}, {}},
        // n = ceil(120 / 32) = 4, e = ceil(30 / 4) = 8: 8 coordinate and 24
        // contents bytes a segment.
        {"Sib8WithCoordinates", 6, 90, 30, 32, {24, 24, 24, 18}, {8, 8, 8, 6}},
        // n = 2 and e = 3 would carry 2 x 29 = 58 of the 59 contents bytes:
        // one segment more (e = 2) carries them all.
        {"Sib8CoordinatesRoundingUp", 6, 59, 5, 32, {30, 29, 0}, {2, 2, 1}},
};

class NrPwsSegments : public NrPws, public testing::WithParamInterface<SegCase>
{
};

} // namespace

// Each segment as tshark decodes it: the identifiers, the segment number
// from 0 and lastSegment on the last one only, dataCodingScheme only in
// segment 0, the contents (and coordinates) cut at the case's offsets.
TEST_P(NrPwsSegments, SegmentsAsTsharkReadsThem)
{
    if (!have_tshark())
        NORVEX_SKIP("tshark is not installed");
    const SegCase &k = GetParam();
    c->pws_max_segment_len = k.seg;
    const Bytes contents = pattern(k.len, 3), coords = pattern(k.coords_len, 101);
    const int n = k.sib == 5
                          ? nr_pws_add_sib7(c, 0x1112, 0x3001, contents.data(), k.len, 0x0f)
                          : nr_pws_add_sib8(c, 0x1112, 0x3001, contents.data(), k.len, 0x0f,
                                            k.coords_len ? coords.data() : nullptr, k.coords_len);
    ASSERT_EQ(n, (int)k.contents.size());
    const NrBcchMsg *bc = warning_msg(k.sib);
    ASSERT_NE(bc, nullptr);
    ASSERT_EQ(bc->nb_segments, n);
    const std::vector<Segment> segs = read_segments(segments_of(bc));
    ASSERT_EQ((int)segs.size(), n);
    int off = 0, coff = 0;
    for (int i = 0; i < n; i++) {
        const Segment &s = segs[(size_t)i];
        SCOPED_TRACE("segment " + std::to_string(i));
        EXPECT_EQ(s.malformed, "");
        EXPECT_EQ(s.id, "4370"); // 0x1112
        EXPECT_EQ(s.serial, "3001");
        EXPECT_EQ(s.type, i == n - 1 ? "1" : "0"); // lastSegment : notLastSegment
        EXPECT_EQ(s.number, std::to_string(i));
        EXPECT_EQ(s.dcs, i == 0 ? "0f" : "");
        const int cl = k.contents[(size_t)i];
        EXPECT_EQ(s.contents, hex(contents.data() + off, (size_t)cl));
        off += cl;
        const int al = k.coords.empty() ? 0 : k.coords[(size_t)i];
        EXPECT_EQ(s.coords, hex(coords.data() + coff, (size_t)al));
        coff += al;
    }
    EXPECT_EQ(off, k.len < 63 * k.seg ? k.len : 63 * k.seg);
    EXPECT_EQ(coff, k.coords_len);
}

INSTANTIATE_TEST_SUITE_P(Cases, NrPwsSegments, testing::ValuesIn(kSegCases),
                         [](const testing::TestParamInfo<SegCase> &i) { return i.param.name; });

namespace
{

// A Write-Replace Warning Request of the AMF (TS 38.413 9.2.8.1).
struct WarningReq {
    uint16_t id = 0x1100, serial = 0x0001;
    uint32_t repetition = 10, broadcasts = 3;
    bool concurrent = false;
    bool etws = true; ///< with WarningType
    Bytes contents;   ///< with DataCodingScheme when not empty
    Bytes coords;
};

struct PduFree {
    void operator()(Ngap_NGAP_PDU *p) const
    {
        asn1_free_value(asn1_type_ngap_NGAP_PDU, p);
    }
};
using Pdu = std::unique_ptr<Ngap_NGAP_PDU, PduFree>;

Pdu
write_replace(const WarningReq &w)
{
    Ngap_NGAP_PDU *p =
            ngap_new_pdu(AP_INITIATING_MESSAGE, 51, asn1_type_ngap_WriteReplaceWarningRequest, 0);
    ApIeList *ies = ngap_pdu_ies(p);
    auto add = [&](int id, const ASN1Type *t) { return ngap_add_ie(ies, id, t, 0); };
    asn1_set_bit_string_int(static_cast<ASN1BitString *>(add(35, asn1_type_ngap_MessageIdentifier)),
                            16, w.id);
    asn1_set_bit_string_int(static_cast<ASN1BitString *>(add(95, asn1_type_ngap_SerialNumber)), 16,
                            w.serial);
    *static_cast<uint32_t *>(add(87, asn1_type_ngap_RepetitionPeriod)) = w.repetition;
    *static_cast<uint32_t *>(add(47, asn1_type_ngap_NumberOfBroadcastsRequested)) = w.broadcasts;
    if (w.etws) {
        static const uint8_t type[2] = {0x05, 0x80}; // earthquake and tsunami, popup
        asn1_set_octet_string_bytes(
                static_cast<ASN1OctetString *>(add(125, asn1_type_ngap_WarningType)), type, 2);
    }
    if (!w.contents.empty()) {
        asn1_set_bit_string_int(
                static_cast<ASN1BitString *>(add(20, asn1_type_ngap_DataCodingScheme)), 8, 0x0f);
        asn1_set_octet_string_bytes(
                static_cast<ASN1OctetString *>(add(123, asn1_type_ngap_WarningMessageContents)),
                w.contents.data(), w.contents.size());
    }
    if (w.concurrent)
        *static_cast<uint32_t *>(add(17, asn1_type_ngap_ConcurrentWarningMessageInd)) = 0;
    if (!w.coords.empty())
        asn1_set_octet_string_bytes(
                static_cast<ASN1OctetString *>(add(141, asn1_type_ngap_WarningAreaCoordinates)),
                w.coords.data(), w.coords.size());
    return Pdu(p);
}

Pdu
pws_cancel(uint16_t id, uint16_t serial, bool all)
{
    Ngap_NGAP_PDU *p = ngap_new_pdu(AP_INITIATING_MESSAGE, 32, asn1_type_ngap_PWSCancelRequest, 0);
    ApIeList *ies = ngap_pdu_ies(p);
    asn1_set_bit_string_int(
            static_cast<ASN1BitString *>(ngap_add_ie(ies, 35, asn1_type_ngap_MessageIdentifier, 0)),
            16, id);
    asn1_set_bit_string_int(
            static_cast<ASN1BitString *>(ngap_add_ie(ies, 95, asn1_type_ngap_SerialNumber, 0)), 16,
            serial);
    if (all)
        *static_cast<uint32_t *>(ngap_add_ie(ies, 14, asn1_type_ngap_CancelAllWarningMessages, 0)) =
                0;
    return Pdu(p);
}

// The gNB's NGAP warning hook on a request. @return its cell mask
uint64_t
hook(EnbCtx *enb, int kill, const Pdu &p)
{
    return enb_ngap_nr_warning(enb, kill, p.get());
}

// The identifiers a warning message carries (its first segment).
std::pair<uint32_t, uint32_t>
ids_of(const NrBcchMsg *bc)
{
    void *v = nullptr;
    if (!bc || asn1_uper_decode(&v, asn1_type_nr_rrc_BCCH_DL_SCH_Message, bc->segments[0].buf,
                                (size_t)bc->segments[0].len, nullptr) <= 0)
        return {0, 0};
    auto *m = static_cast<NrRrc_BCCH_DL_SCH_Message *>(v);
    const auto &s = m->message.u.c1.u.systemInformation.criticalExtensions.u.systemInformation
                            .sib_TypeAndInfo.elems[0];
    // messageIdentifier and serialNumber lead SIB6, SIB7 and SIB8 alike.
    const auto &x = s.u.sib6;
    const std::pair<uint32_t, uint32_t> r = {(uint32_t)asn1_bit_string_to_int(&x.messageIdentifier),
                                             (uint32_t)asn1_bit_string_to_int(&x.serialNumber)};
    asn1_free_value(asn1_type_nr_rrc_BCCH_DL_SCH_Message, m);
    return r;
}

} // namespace

// Requests of the gNB association against the cell's warning state: an
// identical request keeps the broadcast as it is, a concurrent one replaces
// only its own kind, a non-concurrent one both; stopping a kind that is not
// active changes nothing; a cancel by identifiers or of all stops what runs
// and SIB1 is again the one of the cell without warnings.
TEST_F(NrPws, RequestsReplaceAndStopTheWarnings)
{
    const Bytes sib1(c->si.sib1_buf, c->si.sib1_buf + c->si.sib1_len);
    const int n_msgs = c->si.n_sched_sibs;
    WarningReq etws;
    etws.contents = pattern(70, 1);
    ASSERT_EQ(hook(enb, 0, write_replace(etws)), 1u);
    EXPECT_EQ(c->pws.flags, NR_PWS_ETWS);
    EXPECT_EQ(c->pws.etws_msg_id, 0x1100);
    EXPECT_EQ(c->pws.etws_serial, 0x0001);
    ASSERT_NE(warning_msg(4), nullptr);
    ASSERT_NE(warning_msg(5), nullptr);
    EXPECT_EQ(warning_msg(5)->nb_segments, 3);
    EXPECT_EQ(c->si.n_sched_sibs, n_msgs + 2);

    // The same message again: not restarted (its segment cycle goes on).
    nr_pws_segment_advance(c, const_cast<NrBcchMsg *>(warning_msg(5)), 0);
    ASSERT_EQ(warning_msg(5)->cur_segment, 0);
    EXPECT_EQ(hook(enb, 0, write_replace(etws)), 0u);
    EXPECT_EQ(warning_msg(5)->cur_segment, 0);
    EXPECT_EQ(warning_msgs(), 2);

    // SIB1 rebuilt from the cell (an SI modification boundary) keeps them.
    const Bytes with_etws(c->si.sib1_buf, c->si.sib1_buf + c->si.sib1_len);
    nr_build_sib1(c);
    EXPECT_EQ(Bytes(c->si.sib1_buf, c->si.sib1_buf + c->si.sib1_len), with_etws);

    // No CMAS runs: stopping it changes nothing.
    nr_pws_stop(c, NR_PWS_CMAS);
    EXPECT_EQ(Bytes(c->si.sib1_buf, c->si.sib1_buf + c->si.sib1_len), with_etws);
    EXPECT_EQ(c->pws.flags, NR_PWS_ETWS);
    EXPECT_EQ(warning_msgs(), 2);

    // A concurrent CMAS beside it.
    WarningReq cmas;
    cmas.id = 0x1112;
    cmas.serial = 0x0010;
    cmas.etws = false;
    cmas.concurrent = true;
    cmas.contents = pattern(20, 2);
    ASSERT_EQ(hook(enb, 0, write_replace(cmas)), 1u);
    EXPECT_EQ(c->pws.flags, NR_PWS_ETWS | NR_PWS_CMAS);
    EXPECT_EQ(ids_of(warning_msg(6)), std::make_pair(0x1112u, 0x0010u));
    EXPECT_EQ(warning_msgs(), 3);

    // A new ETWS warning, not concurrent: both kinds replaced; without
    // broadcasts requested no secondary notification.
    WarningReq etws2 = etws;
    etws2.serial = 0x0002;
    etws2.broadcasts = 0;
    ASSERT_EQ(hook(enb, 0, write_replace(etws2)), 1u);
    EXPECT_EQ(c->pws.flags, NR_PWS_ETWS);
    EXPECT_EQ(ids_of(warning_msg(4)), std::make_pair(0x1100u, 0x0002u));
    EXPECT_EQ(warning_msg(5), nullptr);
    EXPECT_EQ(warning_msg(6), nullptr);
    EXPECT_EQ(warning_msgs(), 1);

    // A concurrent request repeated never, yet more than once: nothing.
    WarningReq never = cmas;
    never.repetition = 0;
    never.broadcasts = 2;
    EXPECT_EQ(hook(enb, 0, write_replace(never)), 0u);
    EXPECT_EQ(c->pws.flags, NR_PWS_ETWS);

    // Cancel: other identifiers stop nothing; these ones the ETWS warning.
    EXPECT_EQ(hook(enb, 1, pws_cancel(0x1100, 0x0001, false)), 0u);
    EXPECT_EQ(c->pws.flags, NR_PWS_ETWS);
    EXPECT_EQ(hook(enb, 1, pws_cancel(0x1100, 0x0002, false)), 1u);
    EXPECT_EQ(c->pws.flags, 0);
    EXPECT_EQ(warning_msgs(), 0);
    EXPECT_EQ(Bytes(c->si.sib1_buf, c->si.sib1_buf + c->si.sib1_len), sib1);

    // Cancel all: both kinds; nothing left to cancel afterwards.
    ASSERT_EQ(hook(enb, 0, write_replace(etws)), 1u);
    ASSERT_EQ(hook(enb, 0, write_replace(cmas)), 1u);
    EXPECT_EQ(hook(enb, 1, pws_cancel(0x0, 0x0, true)), 1u);
    EXPECT_EQ(c->pws.flags, 0);
    EXPECT_EQ(warning_msgs(), 0);
    EXPECT_EQ(c->si.n_sched_sibs, n_msgs);
    EXPECT_EQ(Bytes(c->si.sib1_buf, c->si.sib1_buf + c->si.sib1_len), sib1);
    EXPECT_EQ(hook(enb, 1, pws_cancel(0x0, 0x0, true)), 0u);
}

namespace
{

// One SI-RNTI transport block of a slot descriptor.
struct SiTb {
    int sfn, slot;
    Bytes tb;
    int sib = -1; ///< first SIB of a SystemInformation (4 SIB6, 5 SIB7), -1 SIB1 or other
};

class NrPwsAir : public NrPws
{
  protected:
    // Runs @p frames DL frames on from the cell's current time and keeps
    // every PDSCH with the SI-RNTI.
    std::vector<SiTb> run(int frames)
    {
        std::vector<SiTb> out;
        RfPort *port = c->cell_common.rf_port;
        EXPECT_NE(port, nullptr);
        if (!port)
            return out;
        const int spf = 10 << c->ul_mu;
        if (ul_slot < 0)
            ul_slot = 100 * spf; // UL frame 100
        for (int s = 0; s < frames * (10 << c->mu); s++, ul_slot++) {
            nr_cell_slot_event(c, (ul_slot / spf) % 1024, ul_slot % spf,
                               (int64_t)(ul_slot + 1) * 61440);
            nr_cell_slot_start(c);
            nr_prepare_dl_tx(c);
            EnbDlPortList *h = port->dl_list;
            port->dl_list = nullptr;
            if (!h)
                continue;
            nr_dl_port_for_each_slot(&h->nr, visit, &out);
            nr_dl_port_desc_free(&h->nr);
            tvk_free(h);
        }
        for (SiTb &t : out)
            t.sib = first_sib_of(t.tb);
        return out;
    }
    static void visit(void *opaque, const NrCell *, int sfn, int slot, const NrSlotDesc *d)
    {
        auto *out = static_cast<std::vector<SiTb> *>(opaque);
        for (int p = 0; p < d->n_pdsch; p++) {
            const NrPdschDesc &x = d->pdsch[p];
            if (x.rnti == 0xffff && x.cw[0].tb)
                out->push_back({sfn, slot, Bytes(x.cw[0].tb, x.cw[0].tb + x.cw[0].tb_len)});
        }
    }
    static int first_sib_of(const Bytes &tb)
    {
        void *v = nullptr;
        if (asn1_uper_decode(&v, asn1_type_nr_rrc_BCCH_DL_SCH_Message, tb.data(), tb.size(),
                             nullptr) <= 0)
            return -2;
        auto *m = static_cast<NrRrc_BCCH_DL_SCH_Message *>(v);
        int r = -1;
        if (m->message.choice == 0 && m->message.u.c1.choice == 0) {
            const auto &l = m->message.u.c1.u.systemInformation.criticalExtensions.u
                                    .systemInformation.sib_TypeAndInfo;
            if (l.count)
                r = (int)l.elems[0].choice;
        }
        asn1_free_value(asn1_type_nr_rrc_BCCH_DL_SCH_Message, m);
        return r;
    }

    // SIB1 as a UE decodes it: the SI window number (1-based) and the
    // periodicity in frames of the SI message that carries @p sib type
    // (SIB-TypeInfo numbering: 4 SIB6, 5 SIB7), and whether its entry has a
    // value tag. {0, 0, false} when SIB1 lists none.
    struct Entry {
        int n, frames;
        bool value_tag;
    };
    Entry sib1_entry(int sib) const
    {
        void *v = nullptr;
        Entry e = {0, 0, false};
        if (asn1_uper_decode(&v, asn1_type_nr_rrc_BCCH_DL_SCH_Message, c->si.sib1_buf,
                             (size_t)c->si.sib1_len, nullptr) <= 0)
            return e;
        auto *m = static_cast<NrRrc_BCCH_DL_SCH_Message *>(v);
        const NrRrc_SIB1 &s = m->message.u.c1.u.systemInformationBlockType1;
        const auto &l = s.si_SchedulingInfo.schedulingInfoList;
        for (uint64_t i = 0; s.si_SchedulingInfo_present && i < l.count && !e.n; i++)
            for (uint64_t k = 0; k < l.elems[i].sib_MappingInfo.count; k++)
                if ((int)l.elems[i].sib_MappingInfo.elems[k].type == sib) {
                    e = {(int)i + 1, 8 << l.elems[i].si_Periodicity,
                         l.elems[i].sib_MappingInfo.elems[k].valueTag_present != 0};
                }
        w = nr_si_window_slots[s.si_SchedulingInfo.si_WindowLength];
        asn1_free_value(asn1_type_nr_rrc_BCCH_DL_SCH_Message, m);
        return e;
    }
    // Whether (@p sfn, @p slot) lies in SI window @p n of period @p t frames
    // (TS 38.331 5.2.2.3.2: x = (n - 1) w, the window starts in slot x mod N
    // of the frame with SFN mod T = floor(x / N)).
    bool in_window(int sfn, int slot, int n, int t) const
    {
        const int spf = c->slots_per_frame;
        const int x = (n - 1) * w;
        const int at = (sfn % t) * spf + slot;
        return at >= x && at < x + w;
    }

    int ul_slot = -1;  ///< the next UL slot, counted from frame 0
    mutable int w = 0; ///< SI window length of SIB1, slots
};

} // namespace

// The NGAP view the base station builds of itself names the cell among the
// gNB's NR cells and hands the gNB association's warnings to it.
TEST_F(NrPws, NgapHostHandsWarningsToTheNrCells)
{
    auto *prev_cap_send = enb->ue_cap_send;
    void *prev_cap_opaque = enb->ue_cap_send_opaque;
    NgapHost host;
    ASSERT_EQ(enb_ngap_host_init(&host, enb), 0);
    ASSERT_EQ(host.nr_cell_count, 1);
    EXPECT_EQ(host.nr_cells[0].cell_id, c->nr_cell_identity);
    ASSERT_NE(host.ops.nr_warning, nullptr);
    WarningReq r;
    r.etws = false;
    r.contents = pattern(10, 4);
    EXPECT_EQ(host.ops.nr_warning(host.opaque, 0, write_replace(r).get()), 1u);
    EXPECT_EQ(c->pws.flags, NR_PWS_CMAS);
    EXPECT_EQ(host.ops.nr_warning(host.opaque, 1, pws_cancel(r.id, r.serial, false).get()), 1u);
    EXPECT_EQ(c->pws.flags, 0);
    enb_ngap_host_free(&host);
    enb->net->ngap = nullptr;
    enb_rrc_set_ng_initial_ue_message_fn(nullptr);
    enb->ue_cap_send = prev_cap_send;
    enb->ue_cap_send_opaque = prev_cap_opaque;
}

// A warning with a secondary notification of three segments, started by the
// gNB's NGAP hook: SIB1 lists SIB6 and SIB7 (no value tags) in SI messages
// of the warning periodicity; SIB6 goes out in its window of every period
// and SIB7 in its own, segment 0, 1, 2, 0, ... one per window and the same
// segment throughout a window; all of it as tshark reads it. After PWS
// Cancel SIB1 lists neither and no warning SIB goes out any more.
TEST_F(NrPwsAir, WarningSegmentsOnAirUntilCancelled)
{
    if (!have_tshark())
        NORVEX_SKIP("tshark is not installed");
    run(4);
    WarningReq r;
    r.id = 0x1102;
    r.serial = 0x2a05;
    r.contents = pattern(70, 5);
    ASSERT_EQ(hook(enb, 0, write_replace(r)), 1u);
    const Entry e6 = sib1_entry(4), e7 = sib1_entry(5);
    ASSERT_GT(e6.n, 0);
    ASSERT_GT(e7.n, 0);
    EXPECT_FALSE(e6.value_tag);
    EXPECT_FALSE(e7.value_tag);
    EXPECT_EQ(e6.frames, 16); // the default warning periodicity
    EXPECT_EQ(e7.frames, 16);
    ASSERT_GT(w, 0);
    {
        const std::string v = nr_rrc_pcap::tshark_view("nr-rrc.bcch.dl.sch", c->si.sib1_buf,
                                                       (size_t)c->si.sib1_len);
        nr_rrc_pcap::expect_in_order(
                v, {"schedulingInfoList", "type: sibType6", "type: sibType7", "si-WindowLength"});
    }

    // Five periods: SIB6 five times over, SIB7's three segments and two.
    const std::vector<SiTb> txs = run(5 * 16 + 2);
    std::vector<Bytes> sib6, sib7;
    std::vector<int> sib7_window; ///< per SIB7 transmission: its period
    int first_period = -1;
    for (const SiTb &t : txs) {
        if (t.sib != 4 && t.sib != 5)
            continue;
        const Entry &e = t.sib == 4 ? e6 : e7;
        EXPECT_TRUE(in_window(t.sfn, t.slot, e.n, e.frames))
                << "SIB" << t.sib + 2 << " in SFN " << t.sfn << " slot " << t.slot;
        if (t.sib == 4) {
            sib6.push_back(t.tb);
            continue;
        }
        sib7.push_back(t.tb);
        const int period = t.sfn / 16;
        if (first_period < 0)
            first_period = period;
        sib7_window.push_back((period - first_period + 64) % 64);
    }
    ASSERT_GE(sib6.size(), 5u);
    ASSERT_GE(sib7.size(), 5u);
    const auto rows6 = tshark_rows(sib6, {"nr-rrc.messageIdentifier", "nr-rrc.serialNumber",
                                          "nr-rrc.warningType", "_ws.malformed"});
    for (const auto &row : rows6) {
        ASSERT_EQ(row.size(), 4u);
        EXPECT_EQ(row[0], "4354"); // 0x1102
        EXPECT_EQ(row[1], "2a05");
        EXPECT_EQ(row[2], "0580");
        EXPECT_EQ(row[3], "");
    }
    const std::vector<Segment> segs = read_segments(sib7);
    ASSERT_EQ(segs.size(), sib7.size());
    std::set<int> windows;
    for (size_t i = 0; i < segs.size(); i++) {
        const int k = sib7_window[i];
        windows.insert(k);
        SCOPED_TRACE("window " + std::to_string(k));
        EXPECT_EQ(segs[i].malformed, "");
        EXPECT_EQ(segs[i].id, "4354");
        EXPECT_EQ(segs[i].number, std::to_string(k % 3));
        EXPECT_EQ(segs[i].type, k % 3 == 2 ? "1" : "0");
        EXPECT_EQ(segs[i].contents, hex(r.contents.data() + 32 * (k % 3), k % 3 == 2 ? 6 : 32));
    }
    EXPECT_EQ(windows.size(), 5u);

    // Cancelled: SIB1 without the warning messages, nothing more on air,
    // SIB1 and the other SI messages still.
    ASSERT_EQ(hook(enb, 1, pws_cancel(0x1102, 0x2a05, false)), 1u);
    EXPECT_EQ(c->pws.flags, 0);
    EXPECT_EQ(sib1_entry(4).n, 0);
    EXPECT_EQ(sib1_entry(5).n, 0);
    const std::string v =
            nr_rrc_pcap::tshark_view("nr-rrc.bcch.dl.sch", c->si.sib1_buf, (size_t)c->si.sib1_len);
    EXPECT_EQ(v.find("sibType6"), std::string::npos);
    EXPECT_EQ(v.find("sibType7"), std::string::npos);
    int others = 0;
    for (const SiTb &t : run(2 * 16)) {
        EXPECT_NE(t.sib, 4) << "SFN " << t.sfn;
        EXPECT_NE(t.sib, 5) << "SFN " << t.sfn;
        others += t.sib >= 0;
    }
    EXPECT_GT(others, 0);
}
