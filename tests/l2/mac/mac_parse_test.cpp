// Uplink MAC PDU parser (LTE, NB-IoT, NR): SDUs to the bearers and the CCCH
// up-call, control elements into the record, malformed PDUs, the stop flag,
// the C-RNTI lookups and the Msg3 check; the fuzz seeds replayed.
#include "mac_harness.h"

#include <dirent.h>

using namespace mac_test;

namespace
{

MacRxPdu
rx_of(const Bytes &b, int32_t *stop = nullptr)
{
    MacRxPdu rx{};
    rx.data = b.data();
    rx.len = (int)b.size();
    rx.stop = stop;
    rx.log_cell = 2;
    return rx;
}

// One RLC PDU of the UE's bearer.
Bytes
ue_pdu(Sets &s, int type, int id, const Bytes &sdu)
{
    Rb *rb = s.ue_rb(type, id);
    EXPECT_EQ(rb_send_sdu(rb, rb_test::packet(sdu), false, 1), 1);
    uint8_t buf[4000];
    int nd, poll;
    int n = rlc_get_pdu(rb->rlc.entity, buf, sizeof(buf), &nd, &poll);
    EXPECT_GT(n, 0);
    return Bytes(buf, buf + (n > 0 ? n : 0));
}

void
append(Bytes &a, const Bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
}

TEST(MacParseNr, SdusAndElements)
{
    Sets s(MAC_RAT_NR);
    s.add(RB_TYPE_SRB, 1, 1, 1);
    s.add(RB_TYPE_DRB, 1, 4, 5);
    Bytes sdu1 = pattern(1, 40), sdu2 = pattern(2, 300);
    Bytes p1 = ue_pdu(s, RB_TYPE_SRB, 1, sdu1);
    Bytes p2 = ue_pdu(s, RB_TYPE_DRB, 1, sdu2);
    Bytes pdu = {0x01, (uint8_t)p1.size()};
    append(pdu, p1);
    append(pdu, {0x44, (uint8_t)(p2.size() >> 8), (uint8_t)p2.size()});
    append(pdu, p2);
    // TA report 0x1234, C-RNTI, single entry PHR, long BSR, padding.
    append(pdu, {44, 0xd2, 0x34, 58, 0x46, 0x01, 57, 0x25, 0x11, 62, 3, 0x05, 10, 253, 63, 0, 0});
    MacRxPdu rx = rx_of(pdu);
    mac_parse_pdu(&s.enb, &rx);
    EXPECT_EQ(rx.pos, rx.len);
    ASSERT_EQ(s.up_enb.sdus.size(), 2u);
    EXPECT_EQ(s.up_enb.sdus[0], sdu1);
    EXPECT_EQ(s.up_enb.sdus[1], sdu2);
    EXPECT_EQ(rx.data_received, 1);
    EXPECT_EQ(rx.activity, 1);
    EXPECT_EQ(rx.ta_report, 0x1234);
    EXPECT_EQ(rx.phr_lcid, 57);
    EXPECT_EQ(rx.phr_len, 2);
    EXPECT_EQ(pdu[(size_t)rx.phr_offset], 0x25);
    EXPECT_EQ(rx.bsr_received, 1);
    const int32_t want[8] = {19, 0, 81338368, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::vector<int32_t>(rx.lcg_buffer_size, rx.lcg_buffer_size + 8),
              std::vector<int32_t>(want, want + 8));
    EXPECT_EQ(mac_find_crnti_nr(pdu.data(), (int)pdu.size()), -1); // not the first element
    EXPECT_EQ(mac_find_crnti_nr(pdu.data() + pdu.size() - 14, 14), 0x4601);
}

struct NrCase {
    const char *name;
    Bytes pdu;
    const char *warning; ///< expected log text, or null
    int bsr_received;
    std::vector<int32_t> lcg;
};

TEST(MacParseNr, ElementCases)
{
    const NrCase cases[] = {
            {"padding_first", {63, 1, 2, 3}, nullptr, 0, {}},
            {"bsr_then_sdu",
             {61, 0x41, 4, 2, 0, 0},
             "MAC SDU found after MAC CE; abort PDU decoding",
             1,
             {0, 0, 10, 0, 0, 0, 0, 0}},
            {"long_bsr_05", {62, 3, 0x05, 1, 2}, nullptr, 1, {10, 0, 11, 0, 0, 0, 0, 0}},
            {"long_bsr_07_short", {62, 3, 0x07, 1, 2}, nullptr, 0, {}},
            {"short_truncated", {59, 0x7f}, nullptr, 1, {-1, -1, -1, 100000000, -1, -1, -1, -1}},
            // Groups in priority order; LCG 2 holds no bearer and stays 0.
            {"long_truncated", {60, 2, 0x07, 5}, nullptr, 1, {14, -1, 0, 0, 0, 0, 0, 0}},
            {"unknown", {37, 1, 2}, "unknown LCID; abort PDU decoding", 0, {}},
            {"r1_unknown", {0x88, 1, 2}, "unknown LCID; abort PDU decoding", 0, {}},
            {"elcid_unknown", {34, 100, 1}, "unknown LCID; abort PDU decoding", 0, {}},
            {"truncated_l", {4, 20, 1, 2}, "premature end of buffer; abort PDU decoding", 0, {}},
            {"missing_elcid", {33, 1}, "premature end of buffer; abort PDU decoding", 0, {}},
            {"missing_l", {4}, "premature end of buffer; abort PDU decoding", 0, {}},
    };
    for (const NrCase &c : cases) {
        SCOPED_TRACE(c.name);
        Sets s(MAC_RAT_NR);
        s.add(RB_TYPE_SRB, 1, 1, 1);
        s.add(RB_TYPE_DRB, 1, 4, 5);
        MacRxPdu rx = rx_of(c.pdu);
        mac_parse_pdu(&s.enb, &rx);
        EXPECT_EQ(rx.pos, rx.len);
        EXPECT_EQ(rx.bsr_received, c.bsr_received);
        if (c.bsr_received) {
            EXPECT_EQ(std::vector<int32_t>(rx.lcg_buffer_size, rx.lcg_buffer_size + 8), c.lcg);
        }
        if (c.warning) {
            EXPECT_TRUE(s.log.has(c.warning));
        } else {
            EXPECT_FALSE(s.log.has("abort PDU decoding"));
        }
    }
}

TEST(MacParseNr, CcchStopFlagAndClasses)
{
    Sets s(MAC_RAT_NR, MAC_FLAG_REDCAP);
    s.add(RB_TYPE_SRB, 1, 1, 1);
    int32_t stop = 0;
    s.ccch.stop = &stop;
    Bytes msg3 = pattern(3, 6);
    Bytes p1 = ue_pdu(s, RB_TYPE_SRB, 1, pattern(4, 20));
    Bytes pdu = {52};
    append(pdu, msg3);
    append(pdu, {0x01, (uint8_t)p1.size()});
    append(pdu, p1);
    append(pdu, {63});
    MacRxPdu rx = rx_of(pdu, &stop);
    mac_parse_pdu(&s.enb, &rx);
    ASSERT_EQ(s.ccch.sdus.size(), 1u);
    EXPECT_EQ(s.ccch.sdus[0], msg3);
    EXPECT_EQ(rx.pos, 7);
    EXPECT_TRUE(s.up_enb.sdus.empty());
    // Resuming after the CCCH subPDU: the PDU is not printed again.
    std::string before = s.log.text();
    stop = 0;
    s.ccch.stop = nullptr;
    mac_parse_pdu(&s.enb, &rx);
    EXPECT_EQ(rx.pos, rx.len);
    EXPECT_EQ(s.up_enb.sdus.size(), 1u);
    EXPECT_EQ(s.log.text(), before);

    // RedCap CCCH (LCID 35) records the class; eRedCap is not allowed here.
    Bytes r = {35};
    append(r, msg3);
    rx = rx_of(r);
    mac_parse_pdu(&s.enb, &rx);
    EXPECT_EQ(s.ccch.sdus.size(), 2u);
    EXPECT_EQ(s.enb.nr_ccch_class, 1);
    Bytes e = {0x80};
    append(e, msg3);
    rx = rx_of(e);
    mac_parse_pdu(&s.enb, &rx);
    EXPECT_EQ(s.ccch.sdus.size(), 2u);

    struct Msg3Case {
        Bytes pdu;
        int flags, ret, size, cls;
    };
    const Msg3Case m3[] = {
            {{52, 1, 2, 3, 4, 5, 6}, 0, 1, 6, 0},
            {{0x80 | 3, 1, 2, 3, 4, 5, 6, 7, 8}, 0, 1, 8, 0},
            {{0, 1, 2, 3, 4, 5, 6, 7}, 0, -1, 8, 0},
            {{36, 1, 2, 3, 4, 5, 6, 7, 8}, MAC_FLAG_REDCAP, 1, 8, 1},
            {{36, 1, 2, 3, 4, 5, 6, 7, 8}, 0, -1, -1, 0},
            {{0x86, 1, 2, 3, 4, 5, 6}, MAC_FLAG_EREDCAP, 1, 6, 2},
            {{52}, 0, -1, 6, 0},
    };
    for (const Msg3Case &c : m3) {
        Sets t(MAC_RAT_NR, c.flags);
        int size = -1;
        EXPECT_EQ(mac_check_msg3_ccch_nr(&t.enb, c.pdu.data(), (int)c.pdu.size(), &size), c.ret);
        EXPECT_EQ(size, c.size);
        EXPECT_EQ(t.enb.nr_ccch_class, c.cls);
    }
}

TEST(MacParseNr, CrntiLookup)
{
    const Bytes a = {58, 0x12, 0x34, 63};
    EXPECT_EQ(mac_find_crnti_nr(a.data(), 4), 0x1234);
    const Bytes b = {4, 2, 9, 9, 58, 0xab, 0xcd};
    EXPECT_EQ(mac_find_crnti_nr(b.data(), 7), 0xabcd);
    const Bytes c = {58, 0x12};
    EXPECT_EQ(mac_find_crnti_nr(c.data(), 2), -1);
    const Bytes d = {61, 0, 58, 1, 2};
    EXPECT_EQ(mac_find_crnti_nr(d.data(), 5), -1);
}

TEST(MacParseLte, SdusAndElements)
{
    Sets s(MAC_RAT_LTE, MAC_FLAG_EXT_BSR);
    s.add(RB_TYPE_SRB, 1, 1, 1);
    s.add(RB_TYPE_DRB, 1, 3, 5);
    Bytes sdu1 = pattern(1, 40), sdu2 = pattern(2, 200);
    Bytes p1 = ue_pdu(s, RB_TYPE_SRB, 1, sdu1);
    Bytes p2 = ue_pdu(s, RB_TYPE_DRB, 1, sdu2);
    // C-RNTI, long BSR, SRB (7-bit L), PHR, TA report, DCQR, DRB last.
    Bytes pdu = {0x3b, 0x3e, 0x21, (uint8_t)p1.size(), 0x3a, 0x2f, 0x31, 0x03};
    append(pdu, {0x12, 0x34});
    append(pdu, {0x06, 0x00, 0x3e});
    append(pdu, p1);
    append(pdu, {0x15, 0x3f, 0xff, 0x80});
    append(pdu, p2);
    MacRxPdu rx = rx_of(pdu);
    mac_parse_pdu(&s.enb, &rx);
    ASSERT_EQ(s.up_enb.sdus.size(), 2u);
    EXPECT_EQ(s.up_enb.sdus[0], sdu1);
    EXPECT_EQ(s.up_enb.sdus[1], sdu2);
    EXPECT_EQ(rx.bsr_received, 1);
    int n;
    const int32_t *ext = mac_bsr_table(MAC_BSR_LTE_EXT, &n);
    EXPECT_EQ(rx.lcg_buffer_size[0], ext[1]);
    EXPECT_EQ(rx.lcg_buffer_size[1], ext[32]);
    EXPECT_EQ(rx.lcg_buffer_size[2], ext[0]);
    EXPECT_EQ(rx.lcg_buffer_size[3], ext[62]);
    EXPECT_EQ(rx.phr_lcid, 26);
    EXPECT_EQ(pdu[(size_t)rx.phr_offset], 0x15);
    EXPECT_EQ(rx.ta_report, 0x3fff);
    EXPECT_EQ(rx.as_rai, 2);
    EXPECT_EQ(mac_find_crnti(pdu.data(), (int)pdu.size()), 0x1234);
    EXPECT_TRUE(s.log.has("CRNTI:1234 LBSR:ext b=1 32 0 62 LCID:1 len="));
}

TEST(MacParseLte, MalformedAndLimits)
{
    Sets s(MAC_RAT_LTE);
    s.add(RB_TYPE_DRB, 1, 3, 5);
    // 65 subheaders: dropped without a message.
    Bytes many(64, 0x3f);
    many.push_back(0x1d);
    many.push_back(0x05);
    MacRxPdu rx = rx_of(many);
    mac_parse_pdu(&s.enb, &rx);
    EXPECT_EQ(rx.bsr_received, 0);
    many.erase(many.begin());
    rx = rx_of(many);
    mac_parse_pdu(&s.enb, &rx);
    EXPECT_EQ(rx.bsr_received, 1);

    // The second SDU runs past the end: the first one is still passed up.
    Bytes sdu = pattern(5, 30);
    Bytes p = ue_pdu(s, RB_TYPE_DRB, 1, sdu);
    Bytes pdu = {0x23, (uint8_t)p.size(), 0x23, 100, 0x1f};
    append(pdu, p);
    append(pdu, {1, 2, 3});
    rx = rx_of(pdu);
    mac_parse_pdu(&s.enb, &rx);
    ASSERT_EQ(s.up_enb.sdus.size(), 1u);
    EXPECT_EQ(s.up_enb.sdus[0], sdu);
    EXPECT_EQ(rx.data_received, 1);

    // Truncated subheaders and payloads, fixed elements cut short.
    for (const Bytes &b :
         std::vector<Bytes>{{0x23}, {0x23, 0x80}, {0x30}, {0x0f}, {0x1e, 1}, {0x3a}}) {
        rx = rx_of(b);
        mac_parse_pdu(&s.enb, &rx);
        EXPECT_EQ(rx.bsr_received, 0);
        EXPECT_EQ(rx.ta_report, -1);
    }
    EXPECT_EQ(mac_find_crnti(nullptr, 0), -1);
    const Bytes c = {0x3b, 0x1f, 0x12};
    EXPECT_EQ(mac_find_crnti(c.data(), 3), -1);
}

TEST(MacParseLte, CcchVariants)
{
    // NB-IoT: the report octet comes with the SDU.
    Sets s(MAC_RAT_LTE, MAC_FLAG_CCCH_LCID11, 1);
    Bytes pdu = {0x00, 0x47, 1, 2, 3, 4, 5, 6, 7, 8};
    MacRxPdu rx = rx_of(pdu);
    mac_parse_pdu(&s.enb, &rx);
    ASSERT_EQ(s.ccch.sdus.size(), 1u);
    EXPECT_EQ(s.ccch.sdus[0], Bytes(pdu.begin() + 1, pdu.end()));
    EXPECT_TRUE(s.log.has("LCID:0 len=8 DPR:PH=0 DV=7 "));
    // Not last: L + 1 bytes, the next subPDU after them.
    Bytes pdu2 = {0x20, 3, 0x1d, 0x12, 9, 9, 9, 0x42};
    rx = rx_of(pdu2);
    mac_parse_pdu(&s.enb, &rx);
    ASSERT_EQ(s.ccch.sdus.size(), 2u);
    EXPECT_EQ(s.ccch.sdus[1], (Bytes{0x12, 9, 9, 9}));
    EXPECT_EQ(rx.bsr_received, 1);
    EXPECT_EQ(rx.lcg_buffer_size[1], 12);
    // LCID 11 accepted and marked; 12 refused.
    EXPECT_EQ(s.enb.ccch_lcid11, 0);
    Bytes p11 = {0x0b, 1, 2, 3};
    rx = rx_of(p11);
    mac_parse_pdu(&s.enb, &rx);
    EXPECT_EQ(s.ccch.sdus.size(), 3u);
    EXPECT_EQ(s.enb.ccch_lcid11, 1);
    Bytes p12 = {0x0c, 1, 2, 3};
    rx = rx_of(p12);
    mac_parse_pdu(&s.enb, &rx);
    EXPECT_EQ(s.ccch.sdus.size(), 3u);
}

TEST(MacBsrTables, Formulas)
{
    // Endpoints and a few interior values of the four tables.
    int n;
    const int32_t *t = mac_bsr_table(MAC_BSR_LTE, &n);
    ASSERT_EQ(n, 64);
    EXPECT_EQ(t[1], 10);
    EXPECT_EQ(t[45], 10287);
    EXPECT_EQ(t[62], 150000);
    EXPECT_EQ(t[63], 100000000);
    t = mac_bsr_table(MAC_BSR_LTE_EXT, &n);
    EXPECT_EQ(t[62], 3000000);
    t = mac_bsr_table(MAC_BSR_NR_5, &n);
    ASSERT_EQ(n, 32);
    EXPECT_EQ(t[30], 150000);
    t = mac_bsr_table(MAC_BSR_NR_8, &n);
    ASSERT_EQ(n, 256);
    EXPECT_EQ(t[11], 20);
    EXPECT_EQ(t[12], 22);
    EXPECT_EQ(t[253], 81338368);
    EXPECT_EQ(t[254], 100000000);
    EXPECT_EQ(t[255], 0);
    EXPECT_EQ(mac_bsr_table(9, &n), nullptr);
}

// Replays the corpus of the parser's fuzz target on LTE, NB-IoT and NR sets.
TEST(MacParseFuzzSeeds, Replay)
{
    const std::string dir = std::string(NORVEX_TEST_DATA_DIR) + "/mac_parse_fuzz";
    DIR *d = opendir(dir.c_str());
    ASSERT_TRUE(d) << dir;
    int files = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(dir + "/" + e->d_name, std::ios::binary);
        Bytes b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        files++;
        for (int mode = 0; mode < 3; mode++) {
            Sets s(mode == 2 ? MAC_RAT_NR : MAC_RAT_LTE, 0x7f, mode == 1, RBS_MAC_FLAG_EXT_LCID);
            s.add(RB_TYPE_SRB, 1, 1, 1);
            s.add(RB_TYPE_DRB, 1, 4, 5);
            MacRxPdu rx = rx_of(b);
            mac_parse_pdu(&s.enb, &rx);
            EXPECT_EQ(rx.pos <= rx.len, true);
            mac_find_crnti(b.data(), (int)b.size());
            mac_find_crnti_nr(b.data(), (int)b.size());
            int size;
            mac_check_msg3_ccch_nr(&s.enb, b.data(), (int)b.size(), &size);
            mac_print_pdu_nr(s.log.ctx, &s.enb, mode, b.data(), (int)b.size(), 0);
            lte_log_start(s.log.ctx, LOG_LAYER_MAC, LOG_LEVEL_DEBUG);
            mac_print_rar(s.log.ctx, b.data(), (int)b.size(), 1, mode == 2 ? 7 : mode == 1 ? 6 : 0);
            mac_print_pdu_lte(s.log.ctx, b.data(), (int)b.size(), mode, mode == 1, 1);
            lte_log_stop(s.log.ctx);
        }
    }
    closedir(d);
    EXPECT_GT(files, 5);
}

} // namespace
