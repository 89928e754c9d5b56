// The rate-match patterns and the LTE CRS pattern of a cell built by the
// base station, filled into RateMatchPattern and RateMatchPatternLTE-CRS
// values of a CellGroupConfig: they pass the constraint check and tshark
// (nr-rrc) decodes them to the configured values.
#include "nr_cell_fixture.h"
#include "test_util.h"

#include "common/asn1.h"
#include "common/asn1/nr_rrc.h"
#include "common/asn1_per.h"
#include "common/asn1_text.h"
#include "enb/nr_cell/nr_pdsch_cfg.h"

#include <fstream>
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>

namespace
{

using nr_cell_test::NrCellEnb;

// Appends the four bytes of x in the host's own order. The pcap magic number goes through here
// too, so a reader can tell the byte order of the header fields from it.
void
put32(std::vector<uint8_t> &v, uint32_t x)
{
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&x);
    v.insert(v.end(), b, b + 4);
}

// One exported-PDU frame for the dissector @p name.
void
write_pcap(const std::string &path, const char *name, const uint8_t *pdu, size_t len)
{
    std::vector<uint8_t> f, r;
    put32(f, 0xa1b2c3d4);
    // Version 2.4 as two 16-bit halves, low byte first, which agrees with put32 on a little-endian
    // host.
    f.insert(f.end(), {2, 0, 4, 0});
    put32(f, 0);
    put32(f, 0);
    put32(f, 262144);
    // Link type of exported PDUs: each packet starts with a list of tags that tells tshark which
    // dissector to run.
    put32(f, 252);
    // Rounds the tag value up to a multiple of four. "nr-rrc.dl.dcch" has 14 characters, so padded
    // is 16 and two zero bytes follow the name.
    const size_t n = strlen(name), padded = (n + 3) / 4 * 4;
    // Tag and length are 16-bit big-endian, unlike the put32 fields around them, and the length
    // counts the padding.
    r.insert(r.end(), {0, 12, (uint8_t)(padded >> 8), (uint8_t)padded});
    r.insert(r.end(), name, name + n);
    r.resize(r.size() + padded - n, 0);
    // A zero tag with zero length ends the tag list; the PDU bytes must start right after it.
    r.resize(r.size() + 4, 0);
    r.insert(r.end(), pdu, pdu + len);
    put32(f, 0);
    put32(f, 0);
    // Captured and original length are equal since nothing is cut. The record r has to be complete
    // before its size is written here.
    put32(f, (uint32_t)r.size());
    put32(f, (uint32_t)r.size());
    f.insert(f.end(), r.begin(), r.end());
    // The temporary stream is flushed and closed at the end of this statement, so the capture is
    // complete on disk before tshark opens it.
    std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(f.data()), (std::streamsize)f.size());
}

// Stores the low n bits of v as an ASN.1 bit string, the highest of them first. For v = 16 and n =
// 6 ('010000'), i = 1 hits the set bit and the byte becomes 0x40. The loop writes just the one
// bits, so it relies on a zeroed buffer, and n must not exceed the 32 bits of v.
void
set_bits(ASN1BitString *b, uint32_t v, int n)
{
    b->buf = static_cast<uint8_t *>(asn1_mallocz((size_t)(n + 7) / 8));
    b->len = (uint64_t)n;
    for (int i = 0; i < n; i++)
        if ((v >> (n - 1 - i)) & 1)
            b->buf[i / 8] |= (uint8_t)(0x80 >> (i % 8));
}

// RateMatchPatternLTE-CRS from the stored settings.
void
fill_lte_crs(NrRrc_RateMatchPatternLTE_CRS *v, const NrLteCrsConfig *c)
{
    // Frequency, bandwidth and shift are copied unmapped, so bw_idx must already be the
    // enumeration index, not the number of resource blocks.
    v->carrierFreqDL = c->carrier_freq_dl;
    v->carrierBandwidthDL = c->bw_idx;
    // Enumeration index for 1, 2 or 4 ports; the configured 4 becomes 2, which tshark prints as
    // n4.
    v->nrofCRS_Ports = c->n_ports == 1 ? 0 : c->n_ports == 2 ? 1 : 2;
    v->v_Shift = c->v_shift;
    // The list needs at least one entry in the RRC syntax, so with no MBSFN entries it stays
    // absent rather than empty.
    if (!c->n_mbsfn)
        return;
    v->mbsfn_SubframeConfigList_present = 1;
    auto &l = v->mbsfn_SubframeConfigList;
    l.elems = static_cast<NrRrc_EUTRA_MBSFN_SubframeConfig *>(
            asn1_mallocz(sizeof(*l.elems) * (size_t)c->n_mbsfn));
    l.count = l.capacity = (uint64_t)c->n_mbsfn;
    for (int i = 0; i < c->n_mbsfn; i++) {
        const NrLteMbsfnConfig &m = c->mbsfn[i];
        NrRrc_EUTRA_MBSFN_SubframeConfig &e = l.elems[i];
        // The enumeration runs n1, n2, n4, n8 and so on, so the index is the base-2 logarithm of
        // the period: 8 frames are stored as 3.
        e.radioframeAllocationPeriod = m.period_exp;
        e.radioframeAllocationOffset = m.offset;
        // four_frames serves directly as the choice index and must be 0 (oneFrame) or 1
        // (fourFrames).
        e.subframeAllocation1.choice = m.four_frames;
        // Both alternatives are bit strings sharing the union's storage, so writing through
        // oneFrame fills either one; the length, 6 or 24 bits, has to match the choice.
        set_bits(&e.subframeAllocation1.u.oneFrame, m.alloc1, m.four_frames ? 24 : 6);
        if (m.has_alloc2) {
            e.subframeAllocation2_present = 1;
            e.subframeAllocation2.choice = m.four_frames;
            set_bits(&e.subframeAllocation2.u.oneFrame, m.alloc2, m.four_frames ? 8 : 2);
        }
    }
}

TEST_F(NrCellEnb, RateMatchAndLteCrsInRrc)
{
    if (system("command -v tshark >/dev/null 2>&1") != 0)
        NORVEX_SKIP("tshark not found");
    // The settings cover the different shapes of a pattern: one slot with period 1, two slots with
    // a period of 5, and a CORESET in place of bitmaps. The two MBSFN entries take the four-frame
    // form with a second allocation and the one-frame form without.
    build("{cell_id: 1, band: 1, dl_nr_arfcn: 428000, subcarrier_spacing: 15,"
          " ssb_pos_bitmap: '1000', n_rb_dl: 52, n_antenna_dl: 1, n_antenna_ul: 1,"
          " ssb_period: 20, n_id_cell: 3, dmrs_type_a_pos: 2, " NR_TEST_PRACH ","
          " " NR_TEST_PUCCH "pusch: {p0_nominal_with_grant: -84, msg3_delta_power: 0},"
          " pdcch: {search_space0_index: 0, css: {n_candidates: [0, 0, 1, 0, 0]},"
          " uss: {n_candidates: [0, 2, 1, 0, 0]}, rar_al_index: 2, si_al_index: 2, al_index: 1},"
          " pdsch: {mapping_type: 'typeA', rar_mcs: 2, si_mcs: 2, rate_match_pattern:"
          " [{rate_match_pattern_id: 3, resource_blocks: [{start: 1, len: 3}, {start: 40,"
          " end: 52}], symbols_in_resource_block: [[2, 3], [13]], period: 5, pattern: [0, 4]},"
          " {coreset_id: 0, symbols_in_resource_block: [[0]], period: 1}]},"
          " cell_rate_match_pattern: [{resource_blocks: [{start: 0, len: 52}],"
          " symbols_in_resource_block: [[12, 13]], period: 1, subcarrier_spacing: 15}],"
          " lte_crs: {carrier_freq_dl: 312, carrier_bandwidth_dl: 50, nr_of_crs_ports: 4,"
          " v_shift: 3, mbsfn_subframe_config_list: [{radio_frame_allocation_period: 8,"
          " radio_frame_allocation_offset: 2, subframe_allocation1: '100100000000000000000001',"
          " subframe_allocation2: '01000000'}, {radio_frame_allocation_period: 2,"
          " radio_frame_allocation_offset: 1, subframe_allocation1: '010000'}]},"
          " cipher_algo_pref: [], integ_algo_pref: [2, 1], sr_period: 10,"
          " inactivity_timer: 10000, cell_barred: false, intra_freq_reselection: true,"
          " q_rx_lev_min: -70, si_window_length: 20, plmn_list: [{plmn: '00101', reserved: false, tac: 1}],"
          " drb_config: [" +
          nr_cell_test::nr_test_drb9 + "]}");
    NrCell *c = nr_cell(0);
    // These counts guard the fixed indexes used below, such as elems[2] for the CORESET pattern.
    ASSERT_EQ(c->lte_crs.configured, 1);
    ASSERT_EQ(c->cell_rate_match_count, 1);
    ASSERT_EQ(c->dl_bwp[0].pdsch.n_rm, 2);

    auto *cg =
            static_cast<NrRrc_CellGroupConfig *>(asn1_new_value(asn1_type_nr_rrc_CellGroupConfig));
    cg->cellGroupId = 1;
    cg->spCellConfig_present = 1;
    cg->spCellConfig.spCellConfigDedicated_present = 1;
    NrRrc_ServingCellConfig &sc = cg->spCellConfig.spCellConfigDedicated;
    // Cell-level patterns with their spacing, then the BWP's.
    const NrPdschBwp &b = c->dl_bwp[0].pdsch;
    const int n = c->cell_rate_match_count + b.n_rm;
    sc.rateMatchPatternToAddModList_present = 1;
    auto &l = sc.rateMatchPatternToAddModList;
    l.elems = static_cast<NrRrc_RateMatchPattern *>(asn1_mallocz(sizeof(*l.elems) * (size_t)n));
    l.count = l.capacity = (uint64_t)n;
    // The last argument asks for the subcarrier spacing, which the cell-level pattern carries and
    // the BWP patterns leave out.
    ASSERT_EQ(nr_rate_match_pattern_build(&l.elems[0], &c->cell_rate_match_pattern[0], 1), 0);
    for (int i = 0; i < b.n_rm; i++)
        ASSERT_EQ(nr_rate_match_pattern_build(&l.elems[1 + i], &b.rm[i], 0), 0);
    // The spacing of the cell pattern, the period-1 pattern without
    // periodicityAndPattern.
    EXPECT_EQ(l.elems[0].subcarrierSpacing_present, 1u);
    EXPECT_EQ(l.elems[0].patternType.u.bitmaps.periodicityAndPattern_present, 0u);
    EXPECT_EQ(l.elems[2].patternType.choice, 1u);
    sc.lte_CRS_ToMatchAround_present = 1;
    // Alternative 1 of the setup/release choice is setup.
    sc.lte_CRS_ToMatchAround.choice = 1;
    fill_lte_crs(&sc.lte_CRS_ToMatchAround.u.setup, &c->lte_crs);
    ASN1Error err;
    memset(&err, 0, sizeof(err));
    EXPECT_EQ(asn1_check_constraints(asn1_type_nr_rrc_CellGroupConfig, cg, &err), 1)
            << err.path << ": " << err.message;

    uint8_t *cg_buf = nullptr;
    const int64_t cg_len = asn1_uper_encode(&cg_buf, asn1_type_nr_rrc_CellGroupConfig, cg);
    // The value is released before the length is checked, so a failed encoding does not leak it.
    asn1_free_value(asn1_type_nr_rrc_CellGroupConfig, cg);
    ASSERT_GT(cg_len, 0);
    auto *msg =
            static_cast<NrRrc_DL_DCCH_Message *>(asn1_new_value(asn1_type_nr_rrc_DL_DCCH_Message));
    msg->message.choice = 0;
    msg->message.u.c1.choice = 0;
    auto &reconf = msg->message.u.c1.u.rrcReconfiguration;
    reconf.rrc_TransactionIdentifier = 1;
    reconf.criticalExtensions.choice = 0;
    auto &ies = reconf.criticalExtensions.u.rrcReconfiguration;
    // The cell group travels as an octet string inside RRCReconfiguration, hence the two
    // encodings: first the group, then the message around it. tshark decodes the inner one as
    // well.
    ies.secondaryCellGroup_present = 1;
    // The message gets its own copy because freeing msg releases its members, while cg_buf is
    // freed separately.
    ies.secondaryCellGroup.buf = static_cast<uint8_t *>(asn1_mallocz((size_t)cg_len));
    memcpy(ies.secondaryCellGroup.buf, cg_buf, (size_t)cg_len);
    ies.secondaryCellGroup.len = (uint64_t)cg_len;
    asn1_free(cg_buf);
    uint8_t *buf = nullptr;
    const int64_t len = asn1_uper_encode(&buf, asn1_type_nr_rrc_DL_DCCH_Message, msg);
    asn1_free_value(asn1_type_nr_rrc_DL_DCCH_Message, msg);
    ASSERT_GT(len, 0);
    // mkdtemp replaces the X characters in place, so this must be a writable array.
    char dir[] = "/tmp/norvex_nrrm_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string pcap = std::string(dir) + "/rm.pcap";
    write_pcap(pcap, "nr-rrc.dl.dcch", buf, (size_t)len);
    asn1_free(buf);
    int st = 0;
    const std::string out = norvex_test::run_command("tshark -n -V -r '" + pcap + "' 2>&1", &st);
    // The output is already held in a string, so the directory goes before the checks and a
    // failing one leaves no files behind.
    EXPECT_EQ(system(("rm -rf " + std::string(dir)).c_str()), 0);
    EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
    EXPECT_EQ(out.find("Expert Info (Error"), std::string::npos) << out;

    // The configured values, in the dissector's words and in order: RB
    // bitmaps written from the configured ranges (the first bit is RB 0).
    auto rb_hex = [](std::vector<std::pair<int, int>> ranges) {
        // 275 resource block bits take 35 bytes, the last five bits being padding. Ranges are
        // start and length: {40, 12} covers RBs 40 to 51, giving ff in byte 5 and f0 in byte 6, so
        // the configured end of 52 is exclusive.
        uint8_t bm[35] = {};
        for (auto &r : ranges)
            for (int k = r.first; k < r.first + r.second; k++)
                bm[k / 8] |= (uint8_t)(0x80 >> (k % 8));
        // 70 hex digits and the terminator; each snprintf overwrites the terminator of the one
        // before.
        char s[80];
        for (int i = 0; i < 35; i++)
            snprintf(s + 2 * i, 3, "%02x", bm[i]);
        return std::string(s);
    };
    const std::vector<std::string> want = {
            // lte-CRS-ToMatchAround comes before rateMatchPatternToAddModList.
            "carrierFreqDL: 312",
            "carrierBandwidthDL: n50",
            "radioframeAllocationPeriod: n8",
            "radioframeAllocationOffset: 2",
            "fourFrames: 900001",
            "fourFrames: 40",
            "radioframeAllocationPeriod: n2",
            "radioframeAllocationOffset: 1",
            "oneFrame: 40",
            "nrofCRS-Ports: n4",
            "v-Shift: n3",
            "rateMatchPatternId: 0",
            "resourceBlocks: " + rb_hex({{0, 52}}),
            "oneSlot: 000c", // symbols 12 and 13 of 14 bits
            "subcarrierSpacing: kHz15",
            "rateMatchPatternId: 3",
            "resourceBlocks: " + rb_hex({{1, 3}, {40, 12}}),
            "twoSlots: 30000010",    // 2, 3 | 13 (28 bits)
            "n5: 88",                // slots 0 and 4 of 5
            "rateMatchPatternId: 1", // its position in the list
            "controlResourceSet: 0",
    };
    // The search resumes after the previous match, so repeated labels such as rateMatchPatternId
    // are tied to their own entry. A missing string leaves the position unchanged, and the
    // remaining ones are still checked.
    size_t at = 0;
    for (const std::string &w : want) {
        const size_t p = out.find(w, at);
        EXPECT_NE(p, std::string::npos) << w << "\n" << out;
        if (p != std::string::npos)
            at = p + w.size();
    }
}

} // namespace
