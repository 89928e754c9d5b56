// Two entities back to back: SDUs go through a transmitting entity, a
// channel that loses and reorders PDUs, and a receiving entity.
#include "pdcp_harness.h"

#include <algorithm>
#include <map>

using namespace pdcp_test;

namespace
{

// Runs one link scenario per table row and checks that the receiver hands up exactly the SDUs
// whose PDUs were not dropped. The test builds two entities with matching settings, sends n SDUs
// one at a time, drops PDUs at random, shuffles the survivors in groups and moves the clock one
// tick per SDU. The record of drops then yields the expected list, which is compared in order, or
// as a multiset when ooo is set.
struct LoopCase {
    const char *name;
    int rat;
    int mode;
    int sn_bits;
    int cipher;    ///< algorithm, -1 none
    int integrity; ///< algorithm, -1 none
    bool maci;     ///< DRB with MAC-I
    bool rohc;
    // Chance in percent that a PDU is dropped, drawn separately for each one.
    int loss_pct;
    // With 1 every PDU is delivered at once, in order.
    int reorder; ///< PDUs shuffled together
    int n;
    bool ooo;
    int sdap; ///< sdap_header bits on both ends
};

// Lets gtest print a failing case by name.
std::ostream &
operator<<(std::ostream &os, const LoopCase &c)
{
    return os << c.name;
}

class PdcpLoop : public ::testing::TestWithParam<LoopCase>
{
};

TEST_P(PdcpLoop, DeliversWhatArrives)
{
    const LoopCase &k = GetParam();
    Wheel wh;
    Sink txs, rxs;
    PdcpConfig ct = make_config(k.rat, k.mode, k.sn_bits, 0, &wh.w);
    PdcpConfig cr = make_config(k.rat, k.mode, k.sn_bits, 1, &wh.w);
    attach(ct, txs);
    attach(cr, rxs);
    for (PdcpConfig *c : {&ct, &cr}) {
        // The OR keeps the MAC-I that make_config already gives SRBs.
        c->maci_present = c->maci_present || k.maci;
        c->out_of_order_delivery = k.ooo;
        c->sdap_header = (uint8_t)k.sdap;
        if (k.rohc) {
            c->rohc = 1;
            c->max_cid = 15;
            c->profile0x0002 = 1;
            c->profile0x0004 = 1;
        }
    }
    PdcpEntity *tx = pdcp_init(&ct);
    PdcpEntity *rx = pdcp_init(&cr);
    ASSERT_TRUE(tx && rx);
    Keys keys(k.cipher, k.integrity);
    // With both algorithms at -1 no security is set at all, which differs from algorithm 0, where
    // contexts exist.
    if (k.cipher >= 0 || k.integrity >= 0) {
        pdcp_set_security(tx, keys.cipher, keys.integrity);
        pdcp_set_security(rx, keys.cipher, keys.integrity);
    }
    // A fixed seed per SN length and mode makes a failure reproducible.
    std::mt19937 rng(1234 + k.sn_bits * 7 + k.mode);
    std::vector<Bytes> sent;
    std::vector<Bytes> expected;
    std::vector<std::pair<int, Bytes>> chunk;
    auto flush_chunk = [&]() {
        std::shuffle(chunk.begin(), chunk.end(), rng);
        for (auto &e : chunk)
            deliver_pdu(rx, e.second);
        chunk.clear();
    };
    int pdu_index = 0;
    // Indexed by PDU, but read by SDU below. That works only while one SDU yields one PDU, which
    // the size check after the loop confirms.
    std::vector<bool> lost;
    for (int i = 0; i < k.n; i++) {
        Bytes sdu;
        if (k.rohc) {
            sdu = ipv4_udp(i, 20 + i % 60);
        } else {
            sdu.resize(1 + rng() % 300);
            for (auto &b : sdu)
                b = (uint8_t)rng();
            // Since 37 is odd, the first byte takes all 256 values before it repeats, so
            // neighbouring SDUs differ even at length 1. For i = 7 it is 259 mod 256 = 3.
            sdu[0] = (uint8_t)(i * 37);
        }
        sent.push_back(sdu);
        ASSERT_EQ(pdcp_tx_sdu(tx, packet(sdu), -1, 0, i), 1);
        for (const Bytes &pdu : drain(tx)) {
            // A loss of 0 draws no random number.
            bool drop = k.loss_pct && (int)(rng() % 100) < k.loss_pct;
            lost.push_back(drop);
            if (!drop)
                chunk.emplace_back(pdu_index, pdu);
            pdu_index++;
            if ((int)chunk.size() >= std::max(1, k.reorder))
                flush_chunk();
        }
        // Gives t-Reordering time to run during the transfer: with 40 ticks, a gap can expire
        // about 40 SDUs later.
        wh.advance(1);
    }
    // The last group may be smaller than reorder and would otherwise stay in the channel.
    flush_chunk();
    // Well past the 40 ticks of t-Reordering, so SDUs held behind a lost COUNT are delivered
    // before the comparison.
    wh.advance(500);
    ASSERT_EQ((int)lost.size(), k.n);
    for (int i = 0; i < k.n; i++)
        if (!lost[i])
            expected.push_back(sent[i]);
    if (k.ooo) {
        // Counting occurrences ignores order but still catches a duplicate or a missing SDU.
        std::map<std::string, int> a, b;
        for (const Bytes &x : rxs.sdus)
            a[std::string(x.begin(), x.end())]++;
        for (const Bytes &x : expected)
            b[std::string(x.begin(), x.end())]++;
        EXPECT_EQ(a, b);
    } else {
        // Checked first, so that the indexing below stays in range.
        ASSERT_EQ(rxs.sdus.size(), expected.size());
        for (size_t i = 0; i < expected.size(); i++)
            ASSERT_EQ(rxs.sdus[i], expected[i]) << "SDU " << i;
    }
    EXPECT_EQ(rxs.integrity_failures, 0);
    EXPECT_EQ(tx->hook_drops, 0u);
    pdcp_release(tx);
    pdcp_release(rx);
}

// Takes the arguments in the field order of LoopCase, so that a table row can leave out ooo and
// sdap.
LoopCase
L(const char *name, int rat, int mode, int sn, int cipher, int integrity, bool maci, bool rohc,
  int loss, int reorder, int n, bool ooo = false, int sdap = 0)
{
    return LoopCase{name, rat,  mode,    sn, cipher, integrity, maci,
                    rohc, loss, reorder, n,  ooo,    sdap};
}

constexpr int LTE = PDCP_RAT_LTE, NR = PDCP_RAT_NR;
constexpr int SRB = PDCP_MODE_SRB, AM = PDCP_MODE_DRB_RLC_AM, UM = PDCP_MODE_DRB_RLC_UM,
              MRB = PDCP_MODE_MRB;

// The SDU counts decide whether the SN wraps. 9000 SDUs pass the 4096 values of a 12-bit SN twice,
// 700 pass the 128 of a 7-bit SN five times, and 100 pass the 32 of a 5-bit SN three times. The
// 18-bit cases stay within one cycle.
INSTANTIATE_TEST_SUITE_P(
        Scenarios, PdcpLoop,
        ::testing::Values(
                // name, rat, mode, sn, cipher, integrity, maci, rohc, loss, reorder, n, ooo, sdap
                L("lte_srb_eea1_eia1", LTE, SRB, 5, 1, 1, false, false, 0, 1, 100),
                L("lte_srb_eea2_eia2", LTE, SRB, 5, 2, 2, false, false, 0, 1, 100),
                L("lte_srb_eea3_eia3", LTE, SRB, 5, 3, 3, false, false, 0, 1, 100),
                L("lte_srb_eea0_eia0", LTE, SRB, 5, 0, 0, false, false, 0, 1, 40),
                L("lte_am12_eea2_rohc", LTE, AM, 12, 2, -1, false, true, 0, 1, 300),
                L("lte_am12_wrap", LTE, AM, 12, 1, -1, false, false, 0, 1, 9000),
                L("lte_am15_eea1", LTE, AM, 15, 1, -1, false, false, 0, 1, 200),
                L("lte_am18_eea3", LTE, AM, 18, 3, -1, false, false, 0, 1, 200),
                L("lte_um7_eea2_loss", LTE, UM, 7, 2, -1, false, false, 10, 1, 700),
                L("lte_um12_eea3_rohc_loss", LTE, UM, 12, 3, -1, false, true, 5, 1, 300),
                L("lte_um15_plain", LTE, UM, 15, -1, -1, false, false, 0, 1, 100),
                L("lte_um18_eea1_loss", LTE, UM, 18, 1, -1, false, false, 20, 1, 200),
                L("nr_srb_nea1_nia1", NR, SRB, 12, 1, 1, false, false, 0, 4, 100),
                L("nr_srb_nea2_nia2", NR, SRB, 12, 2, 2, false, false, 0, 4, 100),
                L("nr_srb_nea3_nia3", NR, SRB, 12, 3, 3, false, false, 0, 4, 100),
                L("nr_am12_nea2_loss_reorder", NR, AM, 12, 2, -1, false, false, 10, 8, 600),
                L("nr_am12_wrap_loss_reorder", NR, AM, 12, 1, -1, false, false, 3, 16, 9000),
                L("nr_am18_nea3_nia3", NR, AM, 18, 3, 3, true, false, 5, 8, 400),
                L("nr_am12_nea1_rohc", NR, AM, 12, 1, -1, false, true, 0, 1, 300),
                L("nr_am12_sdap_nia2", NR, AM, 12, 2, 2, true, false, 0, 6, 200, false, 3),
                L("nr_um12_ooo", NR, UM, 12, 1, -1, false, false, 10, 8, 400, true),
                L("nr_um18_nea0", NR, UM, 18, 0, -1, false, false, 10, 8, 300),
                L("nr_mrb12", NR, MRB, 12, -1, -1, false, false, 10, 8, 300),
                L("nr_mrb18_nea2", NR, MRB, 18, 2, -1, false, false, 0, 4, 200)),
        [](const ::testing::TestParamInfo<LoopCase> &p) { return std::string(p.param.name); });

} // namespace
