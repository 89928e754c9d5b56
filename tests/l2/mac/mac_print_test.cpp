// Log lines of MAC PDUs (NR and LTE), random access responses and MCH RLC
// headers: the exact texts of the tokens.
#include "mac_harness.h"

using namespace mac_test;

namespace
{

struct LineCase {
    const char *name;
    int lte; ///< 0 NR, 1 LTE
    int kind;
    Bytes pdu;
    const char *line; ///< the text, up to and with the newline
    int nb_iot = 0;
    int ext_bsr = 0;
};

std::string
print_line(const LineCase &c)
{
    LogCapture log;
    if (c.lte) {
        lte_log_start(log.ctx, LOG_LAYER_MAC, LOG_LEVEL_DEBUG);
        mac_print_pdu_lte(log.ctx, c.pdu.data(), (int)c.pdu.size(), c.kind, c.nb_iot, c.ext_bsr);
        lte_log_stop(log.ctx);
    } else {
        mac_print_pdu_nr(log.ctx, nullptr, c.kind, c.pdu.data(), (int)c.pdu.size(), 1);
    }
    return log.text();
}

TEST(MacPrint, PduLines)
{
    const LineCase cases[] = {
            {"nr_ul_sbsr", 0, 1, {0x3d, 0x20, 0x3f}, "SBSR:lcg=1 bs=0 PAD:len=0 \n"},
            {"nr_dl_r1", 0, 0, {0x85, 1, 2}, "unknown subPDU:65861 \n"},
            {"nr_ul_sdus",
             0,
             1,
             {0x04, 2, 9, 9, 0x44, 0, 1, 7, 0x00, 1, 2, 3, 4,
              5,    6, 7, 8, 0x81, 1, 2, 3, 4,    5, 6, 7, 8},
             "LCID:4 len=2 LCID:4 len=1 LCID:0 len=8 LCID:65857 len=8 \n"},
            {"nr_ul_ces",
             0,
             1,
             {44, 0x40, 0x05, 58, 0x12, 0x34, 57,   0x21, 0x2a, 60,
              3,  0x81, 5,    6,  62,   2,    0x04, 9,    63,   0},
             "TA Report:5 CRNTI:1234 SE PHR:ph=33 pc=42 LTBSR:bitmap=81 bs(0)=5 bs(7)=6 "
             "LBSR:bitmap=04 bs(2)=9 PAD:len=1 \n"},
            {"nr_ul_phr",
             0,
             1,
             {56, 4, 0x03, 0xbf, 0x11, 0x40, 53, 0x12, 0x48},
             "ME PHR:c=03 p=1 ph=63 pc=17 p=0 ph=0 RBRQ:LCID=4 UL BR=9 \n"},
            {"nr_ul_elcid",
             0,
             1,
             {34, 245, 3, 200, 34, 255, 2, 0x01, 7, 34, 227, 2, 0xab, 0xcd, 34, 100},
             "ESTBSR:lcg=3 bs=200 PBSR:bitmap=01 bs(0)=7 Refined Long BSR:abcd unknown subPDU:164 "
             "\n"},
            {"nr_ul_unknown", 0, 1, {40, 1}, "unknown subPDU:40 \n"},
            {"nr_ul_short", 0, 1, {4, 9, 1}, "\n"},
            {"nr_dl_ces",
             0,
             0,
             {62, 1, 2,  3, 4,    5,    6,  57, 0,   0,    1,  2,    61,   0x81,
              56, 7, 50, 2, 0xaa, 0xbb, 59, 34, 230, 0xc5, 47, 0x12, 0x48, 63},
             "UECRI:010203040506 SCell AD:00000102 TAG:2 ta=1 Dupl AD:07 SRS AD:aabb Long DRX "
             "Koffset:5 RBR:LCID=4 UL BR=9 PAD:len=0 \n"},
            {"nr_dl_sdu",
             0,
             0,
             {0x00, 2, 1, 2, 0x05, 1, 9, 35, 0},
             "LCID:0 len=2 LCID:5 len=1 unknown subPDU:35 \n"},
            {"nr_mtch",
             0,
             2,
             {0x00, 1, 9, 0x03, 2, 1, 2, 63},
             "MCCH len=1 MTCH LCID:3 len=2 PAD:len=0 \n"},
            {"nr_bad_kind", 0, 3, {0x04, 1, 2}, "Unknown PDU type 3\n"},
            {"lte_ul_ext_tbsr",
             1,
             1,
             {0x3c, 0x3a, 0x1f, 0x85, 0x21},
             "TBSR:ext lcg=2 b=5 PHR:ph=33 PAD:len=0 \n",
             0,
             1},
            {"lte_ul",
             1,
             1,
             {0x3b, 0x3d, 0x2f, 0x31, 0x35, 0x1e, 0x12, 0x34, 0x45, 0x3f, 0xff, 0xc9, 0x06, 0x00,
              0x3e},
             "CRNTI:1234 SBSR:lcg=1 b=5 TA_REPORT:16383 DCQR:9 AS_RAI:3 SPS_CNF LBSR:b=1 32 0 62 "
             "\n"},
            {"lte_ul_dcphr",
             1,
             1,
             {0x38, 6, 0x1f, 0, 0, 0, 2, 0x80 | 0x10, 0x22},
             "DCPHR:c=0x00000002 p=1 ph=16 pc=34 PAD:len=0 \n"},
            {"lte_dl",
             1,
             0,
             {0x3c, 0x3b, 0x3d, 0x2f, 0x3e, 0x21, 3,  0x1f, 1, 2,
              3,    4,    5,    6,    0x02, 0x3f, 12, 0,    1, 2},
             "UECRI:010203040506 AD:02 TA:63 K_OFFSET:12 DRX LCID:1 len=3 PAD:len=0 \n"},
            {"lte_dl_hibern", 1, 0, {0x34, 0x03, 0, 0, 0, 1, 9}, "HIBERN:00000001LCID:3 len=1 \n"},
            {"lte_dl_ext", 1, 0, {0x30, 0x02, 1, 0x1f, 7}, "LCID:34 len=1 PAD:len=0 \n"},
            {"lte_mch",
             1,
             2,
             {0x3e, 4, 0x1f, 0x08, 0x05, 0x10, 0x07},
             "MCHSI:[1:5] [2:7] PAD:len=0 \n"},
            {"lte_nbiot",
             1,
             1,
             {0x2d, 2, 0x1f, 0x5a, 1, 2},
             "LCID:13 len=2 DPR:PH=5 DV=10 PAD:len=0 \n",
             1},
            {"lte_malformed", 1, 1, {0x21}, "\n"},
    };
    for (const LineCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = print_line(c);
        EXPECT_NE(text.find(c.line), std::string::npos) << text;
        // The PDU follows as a hex dump.
        char hex[8];
        snprintf(hex, sizeof(hex), "%02x", c.pdu[0]);
        EXPECT_NE(text.find(std::string("0000:  ") + hex), std::string::npos) << text;
    }
}

TEST(MacPrint, LevelGate)
{
    LogCapture log(LOG_LEVEL_INFO);
    const Bytes b = {0x3d, 0x20, 0x3f};
    mac_print_pdu_nr(log.ctx, nullptr, 1, b.data(), 3, 0);
    EXPECT_EQ(log.text().find("SBSR"), std::string::npos);
}

TEST(MacPrint, HexField)
{
    LogCapture log;
    const uint8_t d[] = {0x01, 0xab};
    lte_log_start(log.ctx, LOG_LAYER_MAC, LOG_LEVEL_DEBUG);
    mac_print_hex_field(log.ctx, d, 2, "X");
    mac_print_hex_field(log.ctx, d, 0, "Y");
    lte_log_stop(log.ctx);
    EXPECT_TRUE(log.has("X:01ab Y: "));
}

struct RarCase {
    const char *name;
    int kind;
    Bytes pdu;
    const char *one_line;
    const char *detailed;
};

TEST(MacPrint, Rar)
{
    const RarCase cases[] = {
            // BI 5, then RAPID 7: TA 0x123, hopping 1, RIV 0x2aa, MCS 9, TPC 3, delay 0, CSI 1,
            // TC-RNTI 0x4601.
            {"lte",
             0,
             {0x85, 0x47, 0x12, 0x3d, 0x55, 0x2d, 0x46, 0x01},
             "RAR: bi=5 rapid=7\n",
             "\tbi=5\n\trapid=7\n\t  ta=291\n\t  ul_grant:\n\t    hopping_flag=1\n\t    riv=0x2aa\n"
             "\t    mcs=9\n\t    tpc_command=3\n\t    ul_delay=0\n\t    csi_request=1\n"
             "\t  tc-rnti=0x4601\n"},
            // CE mode A, 2-bit narrowband: nb 2, riv 0xa, n_rep 1, mcs 5, tpc 6, csi 1, delay 0,
            // msg3 nb 3.
            {"ce",
             2,
             {0x41, 0x00, 0x0a, 0x9b, 0xac, 0x12, 0x34},
             "RAR: rapid=1\n",
             "\t  ta=0\n\t  ul_grant:\n\t    nb_idx=2\n\t    riv=0xa\n\t    n_rep=1\n\t    mcs=5\n"
             "\t    tpc_command=6\n\t    csi_request=1\n\t    ul_delay=0\n\t    msg3_nb_idx=3\n"
             "\t  tc-rnti=0x1234\n"},
            {"nbiot",
             6,
             {0x42, 0x00, 0x0f, 0xff, 0xe0, 0xbe, 0xef},
             "RAR: rapid=2\n",
             "\t  ta=0\n\t  ul_grant:\n\t    sc_spacing=1\n\t    i_sc=63\n\t    i_delay=3\n"
             "\t    i_rep=7\n\t    mcs=7\n\t    reserved=0x0\n\t  tc-rnti=0xbeef\n"},
            // NR: BI 3 subPDU, RAPID 9 with TA 0x801, hopping 0, RIV 0x3fff, TDRA 5, MCS 10,
            // TPC 2, CSI 1, TC-RNTI 0x1001.
            {"nr",
             7,
             {0x83, 0x49, 0x40, 0x0b, 0xff, 0xf5, 0xa5, 0x10, 0x01},
             "RAR: bi=3 rapid=9\n",
             "\tbi=3\n\trapid=9\n\t  ta=2049\n\t  ul_grant:\n\t    hopping_flag=0\n"
             "\t    riv=0x3fff\n\t    time_domain_rsc=5\n\t    mcs=10\n\t    tpc_command=2\n"
             "\t    csi_request=1\n\t  tc-rnti=0x1001\n"},
            // MsgB successRAR with a MAC SDU following.
            {"msgb",
             8,
             {0x30, 1, 2, 3, 4, 5, 6, 0x1d, 0x7a, 0xbc, 0x46, 0x02},
             "MSGB: uecri=0x10203040506 mac_sdu=1\n",
             "\tuecri=0x10203040506\n\t  ta=2748\n\t  harq_feedback_timing_ind=5\n"
             "\t  pucch_rsc_ind=7\n\t  pucch_tpc_command=3\n\t  c-rnti=0x4602\n\t  mac_sdu=1\n"},
    };
    for (const RarCase &c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        lte_log_set_max_size(log.ctx, LOG_LAYER_MAC, 1000);
        mac_log_rar(log.ctx, c.pdu.data(), (int)c.pdu.size(), c.kind, 3);
        const std::string text = log.text();
        EXPECT_NE(text.find(c.one_line), std::string::npos) << text;
        EXPECT_NE(text.find(c.detailed), std::string::npos) << text;
    }
    LogCapture quiet(LOG_LEVEL_WARN);
    mac_log_rar(quiet.ctx, cases[0].pdu.data(), 8, 0, 3);
    EXPECT_EQ(quiet.text().find("RAR:"), std::string::npos);
}

TEST(MacPrint, MchRlcHeaders)
{
    LogCapture log;
    lte_log_set_level(log.ctx, LOG_LAYER_RLC, LOG_LEVEL_INFO);
    // MCCH (LCID 0, 2 bytes), MTCH LCID 1 (last).
    const Bytes pdu = {0x20, 2, 0x01, 0x85, 9, 0x63, 1, 2};
    mac_log_mch_rlc_headers(log.ctx, pdu.data(), (int)pdu.size());
    const std::string t = log.text();
    EXPECT_NE(t.find("MCCH FI=10 E=0 SN=5\n"), std::string::npos) << t;
    EXPECT_NE(t.find("MTCH FI=01 E=1 SN=3\n"), std::string::npos) << t;
}

/* ---- MAC PDU traces of a bearer set ---- */

int64_t
frozen_clock(void *)
{
    return 0;
}

// Log lines carry the time: both logs of a comparison show the same one.
void
freeze(LogCtx *ctx)
{
    ctx->time_format = LOG_TIME_SEC;
    lte_log_set_clock(ctx, frozen_clock, nullptr);
}

struct TraceCase {
    const char *name;
    int rat;
    int nb_iot;
    bool mrb; ///< an MRB heads the set
    bool ue;  ///< traced on the UE's set
    int dir;  ///< 0 received, 1 sent
    int flag;
    Bytes pdu;
    int kind;         ///< the printer's kind for this side and direction
    const char *line; ///< the tokens, with the newline
};

// rbs_log_mac_pdu() writes what the PDU printers write for the PDU kind of
// the set's side and direction (uplink when the base station receives or the
// UE sends), NR multicast sets as MTCH.
TEST(MacPrint, BearerSetTraceIsThePrinterOutput)
{
    const Bytes nr_sbsr = {0x3d, 0x20, 0x3f};
    const Bytes nr_mtch = {0x00, 1, 9, 0x03, 2, 1, 2, 63};
    const Bytes lte_tbsr = {0x3c, 0x3a, 0x1f, 0x85, 0x21};
    const Bytes lte_dl = {0x3c, 0x3b, 0x3d, 0x2f, 0x3e, 0x21, 3,  0x1f, 1, 2,
                          3,    4,    5,    6,    0x02, 0x3f, 12, 0,    1, 2};
    const char *dl_line =
            "UECRI:010203040506 AD:02 TA:63 K_OFFSET:12 DRX LCID:1 len=3 PAD:len=0 \n";
    const TraceCase cases[] = {
            {"nr_enb_rx", MAC_RAT_NR, 0, false, false, 0, 0, nr_sbsr, MAC_PDU_KIND_UL,
             "SBSR:lcg=1 bs=0 PAD:len=0 \n"},
            {"nr_enb_tx", MAC_RAT_NR, 0, false, false, 1, 0, nr_sbsr, MAC_PDU_KIND_DL,
             "TAG:0 ta=32 PAD:len=0 \n"},
            {"nr_ue_rx", MAC_RAT_NR, 0, false, true, 0, 0, nr_sbsr, MAC_PDU_KIND_DL,
             "TAG:0 ta=32 PAD:len=0 \n"},
            {"nr_ue_tx", MAC_RAT_NR, 0, false, true, 1, 1, nr_sbsr, MAC_PDU_KIND_UL,
             "SBSR:lcg=1 bs=0 PAD:len=0 \n"},
            {"nr_mtch", MAC_RAT_NR, 0, true, false, 1, 0, nr_mtch, MAC_PDU_KIND_MTCH,
             "MCCH len=1 MTCH LCID:3 len=2 PAD:len=0 \n"},
            {"lte_enb_rx_ext_bsr", MAC_RAT_LTE, 0, false, false, 0, 1, lte_tbsr, MAC_PDU_KIND_UL,
             "TBSR:ext lcg=2 b=5 PHR:ph=33 PAD:len=0 \n"},
            {"lte_ue_tx", MAC_RAT_LTE, 0, false, true, 1, 0, lte_tbsr, MAC_PDU_KIND_UL,
             "TBSR:lcg=2 b=5 PHR:ph=33 PAD:len=0 \n"},
            {"lte_enb_tx", MAC_RAT_LTE, 0, false, false, 1, 0, lte_dl, MAC_PDU_KIND_DL, dl_line},
            {"lte_ue_rx", MAC_RAT_LTE, 0, false, true, 0, 1, lte_dl, MAC_PDU_KIND_DL, dl_line},
            {"nbiot_enb_rx",
             MAC_RAT_LTE,
             1,
             false,
             false,
             0,
             0,
             {0x2d, 2, 0x1f, 0x5a, 1, 2},
             MAC_PDU_KIND_UL,
             "LCID:13 len=2 DPR:PH=5 DV=10 PAD:len=0 \n"},
    };
    for (const TraceCase &c : cases) {
        SCOPED_TRACE(c.name);
        Sets s(c.rat, 0, c.nb_iot);
        if (c.mrb) {
            RbParams pe = rb_test::params(c.rat, RB_TYPE_MRB, 1, 1, 1, &s.up_enb, RLC_UM);
            RbParams pu = rb_test::params(c.rat, RB_TYPE_MRB, 1, 1, 1, &s.up_ue, RLC_UM);
            pe.pdcp.rx_sn_bits = 0; // one direction
            pu.pdcp.tx_sn_bits = 0;
            ASSERT_TRUE(rb_alloc(&s.enb, &pe) && rb_alloc(&s.ue, &pu));
        }
        Rbs *r = c.ue ? &s.ue : &s.enb;
        freeze(s.log.ctx);
        const size_t before = s.log.text().size();
        rbs_log_mac_pdu(r, c.dir, c.pdu.data(), (int)c.pdu.size(), c.flag);
        const std::string got = s.log.text().substr(before);

        LogCapture ref;
        freeze(ref.ctx);
        if (c.rat == MAC_RAT_NR) {
            mac_print_pdu_nr(ref.ctx, r, c.kind, c.pdu.data(), (int)c.pdu.size(), -1);
        } else {
            lte_log_start(ref.ctx, LOG_LAYER_MAC, LOG_LEVEL_DEBUG);
            lte_log_set_ids(ref.ctx, (int)r->init.log_id, c.kind == MAC_PDU_KIND_UL, -1);
            mac_print_pdu_lte(ref.ctx, c.pdu.data(), (int)c.pdu.size(), c.kind, c.nb_iot, c.flag);
            lte_log_stop(ref.ctx);
        }
        EXPECT_EQ(got, ref.text());
        EXPECT_NE(got.find(c.line), std::string::npos) << got;
        const char *link = c.kind == MAC_PDU_KIND_UL ? "] UL " : "] DL ";
        EXPECT_NE(got.find(link), std::string::npos) << got;
    }
}

// A trace of a PDU without data: an empty line, no crash.
TEST(MacPrint, BearerSetTraceWithoutData)
{
    for (int rat : {MAC_RAT_LTE, MAC_RAT_NR}) {
        Sets s(rat);
        rbs_log_mac_pdu(&s.enb, 0, nullptr, 5, 0);
        rbs_log_mac_pdu(&s.ue, 1, nullptr, 0, 0);
        LogCapture log;
        lte_log_start(log.ctx, LOG_LAYER_MAC, LOG_LEVEL_DEBUG);
        mac_print_pdu_lte(log.ctx, nullptr, 5, MAC_PDU_KIND_UL, 0, 0);
        lte_log_stop(log.ctx);
        EXPECT_EQ(s.log.text().find("0000:"), std::string::npos);
        EXPECT_EQ(log.text().find("0000:"), std::string::npos);
    }
}

} // namespace
