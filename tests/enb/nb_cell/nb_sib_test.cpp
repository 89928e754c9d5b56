// SIB1-NB and the SI messages of a standalone anchor made from the shipped
// configuration: sizes and transport blocks, and tshark decoding every
// encoding (exported-PDU capture, BCCH-DL-SCH-Message-NB) without error,
// with the fields the configuration asks for.
#include "test_util.h"

#include "common/json.h"
#include "common/json_parse.h"
#include "enb/nb_cell/nb_air.h"
#include "enb/nb_cell/nb_cell.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

// Runs a shell command and returns what it printed to stdout. The result is empty when popen
// fails, and the exit status from pclose is dropped, so callers can judge a command only by its
// text.
std::string
run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// Appends the four bytes in host order, which a pcap reader works out from the magic number at the
// start of the file.
void
put32(std::string &s, uint32_t v)
{
    s.append(reinterpret_cast<const char *>(&v), 4);
}

// A capture of link type 252 (upper PDU): each packet names its dissector.
std::string
write_pcap(const std::string &dir, const std::vector<std::pair<const uint8_t *, int>> &pdus)
{
    std::string f;
    put32(f, 0xa1b2c3d4);
    // Format version 2.4 as two 16-bit little-endian numbers. The explicit length is needed
    // because the literal contains zero bytes, where a plain C string would end.
    f.append("\x02\x00\x04\x00", 4);
    put32(f, 0);
    put32(f, 0);
    // Snapshot length, the upper bound for the bytes kept of one packet; the two zero words before
    // it are the time zone and timestamp accuracy.
    put32(f, 65535);
    put32(f, 252);
    const std::string name = "lte_rrc.bcch_dl_sch.nb";
    for (const auto &p : pdus) {
        std::string pkt;
        // Pads the name to a multiple of four; the outer modulo turns a pad of 4 into 0. The
        // 22-character name here gets 2 zero bytes, so the tag length becomes 24.
        const size_t pad = (4 - name.size() % 4) % 4;
        const uint16_t len = (uint16_t)(name.size() + pad);
        // Tag 12 (dissector name) and its length are big-endian, unlike the pcap headers around
        // them.
        pkt += '\0';
        pkt += '\x0c';
        pkt += (char)(len >> 8);
        pkt += (char)(len & 0xff);
        pkt += name + std::string(pad, '\0');
        // An end-of-options tag of length zero closes the tag list; the bytes after it are the PDU
        // itself.
        pkt += std::string(4, '\0');
        pkt.append(reinterpret_cast<const char *>(p.first), (size_t)p.second);
        put32(f, 0);
        put32(f, 0);
        // Captured and original length are equal, so the packet does not count as truncated.
        put32(f, (uint32_t)pkt.size());
        put32(f, (uint32_t)pkt.size());
        f += pkt;
    }
    const std::string path = dir + "/si.pcap";
    FILE *o = fopen(path.c_str(), "wb");
    fwrite(f.data(), 1, f.size(), o);
    fclose(o);
    return path;
}

// Fixture that owns the config text, the parsed JSON, the configuration and the cells made from
// it. SetUp and TearDown can also be called from a test body to start again with a fresh cell.
class NbSib : public testing::Test
{
  protected:
    void SetUp() override
    {
        // Must be a writable array, since mkdtemp replaces the X characters in place.
        char d[] = "/tmp/norvex_nbsib_XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir = d;
    }
    void TearDown() override
    {
        // Release runs in reverse order of creation: non-anchor carriers before the anchor they
        // were made from, then the configuration, the JSON tree and the parse context. The null
        // checks cover a make() that stopped halfway.
        for (NbCell *n : nacs)
            lte_nbcell_end(n);
        if (cell)
            lte_nbcell_end(cell);
        if (cfg)
            enb_config_free(cfg);
        if (root)
            json_free(root);
        if (ctx)
            json_parse_ctx_free(ctx);
        // Resetting the members lets TearDown run more than once in a test; otherwise a make()
        // that fails early would leave old pointers to be freed a second time.
        nacs.clear();
        cell = nullptr;
        cfg = nullptr;
        root = nullptr;
        ctx = nullptr;
        EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
    }
    // The standalone anchor of the shipped file with @p edits (text
    // replacements) applied.
    void make(const std::vector<std::pair<std::string, std::string>> &edits)
    {
        std::string text = norvex_test::read_file(NORVEX_SOURCE_DIR "/config/enb-nbiot.cfg");
        ASSERT_FALSE(text.empty());
        for (const auto &e : edits) {
            // Replaces the first match only, and each edit sees the result of those before it. A
            // missing search text fails the test, so a change to the shipped file cannot silently
            // turn an edit into a no-op.
            const size_t p = text.find(e.first);
            ASSERT_NE(p, std::string::npos) << e.first;
            text.replace(p, e.first.size(), e.second);
        }
        FILE *o = fopen((dir + "/enb.cfg").c_str(), "w");
        fputs(text.c_str(), o);
        fclose(o);
        ctx = json_parse_ctx_new(1);
        // Has to be defined before the file is read, as the parse uses it.
        json_parse_ctx_define(ctx, "NB_MODE=2");
        root = json_read_file(ctx, (dir + "/enb.cfg").c_str());
        ASSERT_NE(root, nullptr) << json_parse_ctx_get_error(ctx);
        // Defaults are merged into the JSON before enb_parse_config reads it. For the NB-IoT list
        // only entry 0 is merged, the one used as nb_cells[0] below.
        JSONValue *cells = json_object_get(root, "cell_list");
        for (int i = 0; i < json_array_length(cells); i++)
            json_merge_linked(json_array_get(cells, i), json_object_get(root, "cell_default"));
        JSONValue *nb = json_array_get(json_object_get(root, "nb_cell_list"), 0);
        json_merge_linked(nb, json_object_get(root, "nb_cell_default"));
        cfg = enb_parse_config(root);
        ASSERT_NE(cfg, nullptr);
        cell = lte_nbcell_init(nullptr, cfg, &cfg->nb_cells[0]);
        ASSERT_NE(cell, nullptr);
        for (int k = 0; k < cfg->nb_cells[0].non_anchor_count; k++)
            nacs.push_back(
                    lte_nbcell_nac_init(cell, &cfg->nb_cells[0], &cfg->nb_cells[0].non_anchors[k]));
        nb_build_sib1(cell);
    }
    // Writes SIB1-NB as the first packet and each SI message after it, then returns the verbose
    // decode. The capture is rewritten on each call, so it shows the cell's current encoding. With
    // stderr merged in, tshark's own errors show up in the failure output.
    std::string tshark()
    {
        std::vector<std::pair<const uint8_t *, int>> pdus = {{cell->sib1_data, cell->sib1_len}};
        for (int i = 0; i < cell->n_sched_sibs; i++)
            pdus.push_back({cell->sched_sibs[i].data, cell->sched_sibs[i].len});
        return run("tshark -r " + write_pcap(dir, pdus) + " -V 2>&1");
    }

    std::string dir;
    JSONParseContext *ctx = nullptr;
    JSONValue *root = nullptr;
    EnbConfig *cfg = nullptr;
    NbCell *cell = nullptr;
    std::vector<NbCell *> nacs;
};

bool
has(const std::string &t, const std::string &w)
{
    return t.find(w) != std::string::npos;
}

TEST_F(NbSib, ShippedStandaloneAnchor)
{
    make({});
    ASSERT_GT(cell->sib1_len, 0);
    // The smallest SIB1-NB block that holds the encoding.
    static const int sib1_tb[] = {26, 41, 55, 85};
    // sib1_tbs is an index into the table, not a size. An encoding of 50 bytes would need index 2:
    // 55 holds it and 41 does not. Index 0 has no smaller block to compare with.
    EXPECT_GE(sib1_tb[cell->sib1_tbs], cell->sib1_len);
    if (cell->sib1_tbs > 0) {
        EXPECT_LT(sib1_tb[cell->sib1_tbs - 1], cell->sib1_len);
    }
    // The SI message with SIB2-NB: at least the configured 41 bytes.
    static const int si_tb[] = {7, 15, 26, 32, 41, 55, 69, 85};
    ASSERT_EQ(cell->n_sched_sibs, 2); // SIB2-NB, then SIB22-NB
    // Index 4 is the 41-byte block. The configured size is a floor, so a longer message may use a
    // higher index.
    EXPECT_GE(cell->sched_sibs[0].si_tb, 4);
    EXPECT_GE(si_tb[cell->sched_sibs[0].si_tb], cell->sched_sibs[0].len);

    // Placed after the size checks so that they still run on a machine without tshark.
    if (access("/usr/bin/tshark", X_OK) != 0)
        GTEST_SKIP() << "tshark is not installed";
    const std::string t = tshark();
    EXPECT_FALSE(has(t, "Malformed")) << t;
    EXPECT_FALSE(has(t, "Expert Info")) << t;
    EXPECT_TRUE(has(t, "systemInformationBlockType1-r13")) << t;
    // PLMN 001 01.
    EXPECT_TRUE(has(t, "MCC-MNC-Digit: 0\n") && has(t, "mnc: 2 items")) << t;
    EXPECT_TRUE(has(t, "trackingAreaCode-r13: 0002")) << t;
    // Standalone without the core network answering: barred until an MME
    // is configured, which the shipped file does.
    EXPECT_TRUE(has(t, "cellBarred-r13: notBarred (1)")) << t;
    EXPECT_TRUE(has(t, "si-Periodicity-r13: rf64 (0)")) << t;
    EXPECT_TRUE(has(t, "si-RepetitionPattern-r13: every2ndRF (0)")) << t;
    EXPECT_TRUE(has(t, "si-WindowLength-r13: ms160 (0)")) << t;
    // Negative checks search the decode of all packets, so the release suffix matters:
    // downlinkBitmapNonAnchor-r14 from SIB22-NB must not count as a match.
    EXPECT_FALSE(has(t, "downlinkBitmap-r13")) << t;
    EXPECT_TRUE(has(t, "sib2-r13")) << t;
    // A standalone anchor on the default UL pair of its DL EARFCN leaves
    // ul-CarrierFreq out of SIB2-NB.
    EXPECT_TRUE(has(t, "freqInfo-r13")) << t;
    EXPECT_FALSE(has(t, "ul-CarrierFreq-r13")) << t;
    // SIB22-NB: the non-anchor carrier on EARFCN 3510 with NPRACH and paging,
    // its random access scheduled on itself (DL index 0 + 1).
    EXPECT_TRUE(has(t, "sib22-v1430")) << t;
    EXPECT_TRUE(has(t, "carrierFreq-r13: 3510")) << t;
    EXPECT_TRUE(has(t, "carrierFreqOffset-r13: v-0dot5 (10)")) << t;
    EXPECT_TRUE(has(t, "downlinkBitmapNonAnchor-r14: useNoBitmap-r14 (0)")) << t;
    EXPECT_TRUE(has(t, "pcch-Config-r14")) << t;
    EXPECT_TRUE(has(t, "npdcch-CarrierIndex-r14: 1")) << t;
    // SIB2-NB is implied in the first SI message and is not listed in the mapping, so the one item
    // is SIB22-NB in the second message.
    EXPECT_TRUE(has(t, "sib-MappingInfo-r13: 1 item")) << t;
    EXPECT_TRUE(has(t, "SIB-Type-NB-r13: sibType22-NB-r14 (7)")) << t;
}

TEST_F(NbSib, BitmapBarringAndValueTags)
{
    // Each replacement repeats the key it searched for, so the new settings land in the same
    // object. Lowering si_tb_size to 7 takes the floor away, and the block is then chosen by the
    // length of the message.
    make({{"cell_id: 0x02,", "cell_id: 0x02, dl_bitmap: '1011111111', cell_barred: true, p_max: "
                             "20, si_value_tag: 9, si_radio_frame_offset: 3,"},
          {"si_value_tag_list_enable: false", "si_value_tag_list_enable: true"},
          {"si_tb_size: 41,", "si_tb_size: 7, si_value_tag: 3,"},
          {"si_periodicity: 64", "si_periodicity: 128"},
          {"si_periodicity: 512,", "si_periodicity: 512, si_value_tag: 1,"}});
    // The SI message is over 32 bytes: the smallest block that holds it.
    static const int si_tb[] = {7, 15, 26, 32, 41, 55, 69, 85};
    const SiEntry *e = &cell->sched_sibs[0];
    EXPECT_GE(si_tb[e->si_tb], e->len);
    EXPECT_LT(si_tb[e->si_tb - 1], e->len);
    if (access("/usr/bin/tshark", X_OK) != 0)
        GTEST_SKIP() << "tshark is not installed";
    const std::string t = tshark();
    EXPECT_FALSE(has(t, "Malformed")) << t;
    EXPECT_FALSE(has(t, "Expert Info")) << t;
    // The ten bits 1011111111 fill bytes from the left: 1011 1111 is bf, and 11 followed by six
    // pad bits is c0.
    EXPECT_TRUE(
            has(t, "subframePattern10-r13: bfc0 [bit length 10, 6 LSB pad bits, 1011 1111  11.."))
            << t;
    EXPECT_TRUE(has(t, "cellBarred-r13: barred (0)")) << t;
    EXPECT_TRUE(has(t, "p-Max-r13: 20 dBm")) << t;
    EXPECT_TRUE(has(t, "si-Periodicity-r13: rf128 (1)")) << t;
    EXPECT_TRUE(has(t, "si-RadioFrameOffset-r13: 3")) << t;
    EXPECT_TRUE(has(t, "SystemInfoValueTagSI-r13: 3")) << t;
}

// An anchor on the 5G core: SIB1-NB carries cellAccessRelatedInfo-5GC-r16
// (PLMN, 24-bit TAC, ng-U data transfer, 5GC barring by `cell_barred`), and
// with "auto" a change of the AMF side is broadcast at the next
// modification; tshark decodes each SIB1-NB.
TEST_F(NbSib, FiveGcAccessAndBarring)
{
    // Ends with the text it replaces, so the shipped MME entries carry on after the inserted AMF
    // list.
    const std::string amf = "amf_list: [ { amf_addr: '127.0.1.101' } ],\n  mme_list: [";
    const std::string plmn5gc =
            "cell_id: 0x02, plmn_list_5gc: [ { plmn_ids: [ { plmn: '00101', reserved: false, "
            "ng_u_data_transfer: true } ], tac: 0x123456 } ], cell_barred: ";
    struct Case {
        const char *barred;
        const char *on_air;
    };
    // The quotes around auto belong to the config text. Its expected result is barred because no
    // AMF association exists in this test.
    const Case cases[] = {{"false", "cellBarred-5GC-r16: notBarred (1)"},
                          {"true", "cellBarred-5GC-r16: barred (0)"},
                          {"'auto'", "cellBarred-5GC-r16: barred (0)"}};
    // Remembered instead of skipping, so the checks on the SIB1-NB structure run without tshark.
    const bool tshark_ok = access("/usr/bin/tshark", X_OK) == 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.barred);
        // Drops the directory made by the framework's own SetUp on the first pass, and the
        // previous case's cell on later ones.
        TearDown();
        SetUp();
        make({{"mme_list: [", amf}, {"cell_id: 0x02,", plmn5gc + c.barred + ","}});
        // A failed ASSERT inside make() returns from make() only, so the test has to stop itself
        // before using the cell.
        if (HasFatalFailure())
            return;
        ASSERT_EQ(cell->cell_common.plmn_5gc_count, 1);
        const auto *v1610 = &cell->sib1->message.u.c1.u.systemInformationBlockType1_r13
                                     .nonCriticalExtension.nonCriticalExtension.nonCriticalExtension
                                     .nonCriticalExtension.nonCriticalExtension;
        ASSERT_EQ(v1610->cellAccessRelatedInfo_5GC_r16_present, 1u);
        // The encoded value is the reverse of the setting: 1 is notBarred, 0 is barred. The
        // std::string makes this a text comparison rather than one of pointers.
        EXPECT_EQ(v1610->cellAccessRelatedInfo_5GC_r16.cellBarred_5GC_r16,
                  std::string(c.barred) == "false" ? 1u : 0u);
        if (!tshark_ok)
            continue;
        const std::string t = tshark();
        EXPECT_FALSE(has(t, "Malformed")) << t;
        EXPECT_FALSE(has(t, "Expert Info")) << t;
        EXPECT_TRUE(has(t, "cellAccessRelatedInfo-5GC-r16")) << t;
        EXPECT_TRUE(has(t, c.on_air)) << t;
        EXPECT_TRUE(has(t, "trackingAreaCode-5GC-r16: 123456")) << t;
        EXPECT_TRUE(has(t, "ng-U-DataTransfer-r16: true (0)")) << t;
        EXPECT_TRUE(has(t, "cellReservedForOperatorUse-r16: notReserved (1)")) << t;
    }

    // "auto" after "false": no AMF association serves the carrier while the
    // broadcast says notBarred, so the AMF-side update schedules a
    // modification and the rebuilt SIB1-NB bars the 5G core access.
    TearDown();
    SetUp();
    make({{"mme_list: [", amf}, {"cell_id: 0x02,", plmn5gc + "false,"}});
    if (HasFatalFailure())
        return;
    // Switches to "auto" (2) behind an already built SIB1-NB. A cell built with "auto" would
    // broadcast barred from the start and leave no change to detect.
    cell->cell_common.cell_barred = 2;
    EXPECT_EQ(nb_cell_5gc_barred_now(cell), 1);
    nb_cell_cn_barring_update(cell, 2);
    EXPECT_EQ(cell->mod_pending, 1);
    // Applies the pending modification directly, without waiting for a modification period to
    // pass.
    enb_upd_sib_config_nb(cell);
    const auto *v1610 = &cell->sib1->message.u.c1.u.systemInformationBlockType1_r13
                                 .nonCriticalExtension.nonCriticalExtension.nonCriticalExtension
                                 .nonCriticalExtension.nonCriticalExtension;
    EXPECT_EQ(v1610->cellAccessRelatedInfo_5GC_r16.cellBarred_5GC_r16, 0u);
    if (tshark_ok) {
        const std::string t = tshark();
        EXPECT_FALSE(has(t, "Malformed")) << t;
        EXPECT_TRUE(has(t, "cellBarred-5GC-r16: barred (0)")) << t;
    }
    // Cleared first, so that a set flag afterwards could only come from the second update.
    cell->mod_pending = 0;
    nb_cell_cn_barring_update(cell, 2);
    EXPECT_EQ(cell->mod_pending, 0) << "broadcast and wanted agree";
}

} // namespace
