// UL requests of NR UEs from the control elements of their UL MAC PDUs,
// handed to an in-process standalone cell as the decoded-PUSCH handler
// does: short, truncated short, long and truncated long BSRs (TS 38.321
// 6.1.3.1) give the UE's pending bytes from the buffer-size levels of
// Tables 6.1.3.1-1 and -2, typed here from the standard; an empty report
// clears the request or keeps the empty-BSR grant; the single-entry PHR
// (6.1.3.8) gives the power headroom of TS 38.133 Table 10.1.17.1-1; the
// differential K_offset saturates at 63.
#include "enb/nr_mac/nr_ul_req.h"

#include "../nr_cell/nr_cell_fixture.h"

#include "enb/lte_cell/ue.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_mac/nr_pusch_rx.h"
#include "enb/nr_rrc/nr_ue.h"
#include "l2/rb.h"

#include <gtest/gtest.h>
#include <math.h>
#include <vector>

namespace
{

using nr_cell_test::NrCellEnb;

// TS 38.321 Table 6.1.3.1-1: upper bound of each 5-bit index (the top one
// open, which the project counts as 100000000).
const int32_t kBs5[32] = {0,     10,    14,    20,    28,    38,     53,     74,
                          102,   142,   198,   276,   384,   535,    745,    1038,
                          1446,  2014,  2806,  3909,  5446,  7587,   10570,  14726,
                          20516, 28581, 39818, 55474, 77284, 107669, 150000, 100000000};

// A few rows of TS 38.321 Table 6.1.3.1-2 (8-bit index).
struct Bs8Row {
    int idx;
    int32_t bytes;
};
const Bs8Row kBs8[] = {{0, 0}, {1, 10}, {2, 11}, {10, 19}, {253, 81338368}};

constexpr uint8_t kLcidTruncShort = 59, kLcidTruncLong = 60, kLcidShort = 61, kLcidLong = 62;
constexpr uint8_t kLcidPhr = 57, kLcidPadding = 63;

class NrUlReq : public NrCellEnb
{
  protected:
    void start()
    {
        build("{cell_id: 1, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " +
              nr_cell_test::nr_cell_keys +
              ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]}");
        ASSERT_NE(enb, nullptr);
        cell()->slot_events = 100;
        ue = nr_ue_alloc1(cell(), -1, nullptr, 0, 0);
        ASSERT_NE(ue, nullptr);
        enb_set_ue_state(&ue->c, UE_STATE_CONNECTED);
        // Every group holds a bearer (the truncated long BSR names those).
        for (int g = 0; g < 8; g++) {
            ue->c.rbs.lcg[g].priority = (uint8_t)(10 + g);
            ue->c.rbs.lcg[g].index = (uint8_t)g;
            ue->c.rbs.lcg[g].next = g < 7 ? &ue->c.rbs.lcg[g + 1] : nullptr;
        }
        ue->c.rbs.lcg_list = &ue->c.rbs.lcg[0];
    }
    NrCell *cell()
    {
        return nr_cell(0);
    }
    void rx(std::vector<uint8_t> pdu, int n_prb = 4)
    {
        pdu.push_back(kLcidPadding);
        cell()->slot_events++;
        nr_ue_rx_ul_mac_pdu(ue, ue->serv_cells[0], pdu.data(), (int)pdu.size(), n_prb, 0);
    }
    NrUeCtx *ue = nullptr;
};

TEST_F(NrUlReq, BsrKindsSetPendingBytes)
{
    start();
    struct Case {
        const char *name;
        std::vector<uint8_t> pdu;
        int32_t bytes;
        int prio;
    };
    const Case cases[] = {
            // LCG 2, index 13.
            {"short", {kLcidShort, (uint8_t)(2 << 5 | 13)}, kBs5[13], 12},
            {"short top index", {kLcidShort, (uint8_t)(5 << 5 | 31)}, kBs5[31], 15},
            {"truncated short", {kLcidTruncShort, (uint8_t)(7 << 5 | 20)}, kBs5[20], 17},
            // Groups 1 and 4 with 8-bit indices 10 and 2 (F=0, L=3).
            {"long", {kLcidLong, 3, 0x12, 10, 2}, kBs8[3].bytes + kBs8[2].bytes, 11},
            {"long top level", {kLcidLong, 2, 0x01, 253}, kBs8[4].bytes, 10},
            // Truncated long: bitmap of groups 0 and 6, one size given.
            {"truncated long", {kLcidTruncLong, 2, 0x41, 1}, kBs8[1].bytes, 10},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        rx(k.pdu);
        EXPECT_EQ(ue->ul_req_state, k.bytes);
        EXPECT_EQ(ue->ul_prio, k.prio);
        EXPECT_EQ(ue->ul_buffer_total, k.bytes);
    }
    // An empty report of a UE without empty-BSR bearers clears the request.
    rx({kLcidShort, (uint8_t)(1 << 5)});
    EXPECT_EQ(ue->ul_req_state, 0);
    EXPECT_EQ(ue->ul_prio, NR_UL_PRIO_NONE);
}

TEST_F(NrUlReq, OlderBsrIgnored)
{
    start();
    rx({kLcidShort, 10});
    EXPECT_EQ(ue->ul_req_state, kBs5[10]);
    // A PDU dated before the last report taken leaves the request.
    cell()->slot_events -= 5;
    std::vector<uint8_t> pdu = {kLcidShort, 3, kLcidPadding};
    nr_ue_rx_ul_mac_pdu(ue, ue->serv_cells[0], pdu.data(), (int)pdu.size(), 4, 0);
    EXPECT_EQ(ue->ul_req_state, kBs5[10]);
}

TEST_F(NrUlReq, EmptyBsrGrantUntilPeriodEnds)
{
    start();
    cell()->empty_bsr_grant_tb_len = 77;
    cell()->empty_bsr_grant_duration = 40;
    ue->empty_bsr_prio = 3;
    rx({kLcidShort, 0});
    EXPECT_EQ(ue->ul_req_state, 77);
    EXPECT_EQ(ue->ul_prio, 3);
    EXPECT_TRUE(lte_timer_is_active(&ue->c.empty_bsr_timer));
    rx({kLcidShort, 0});
    EXPECT_EQ(ue->ul_req_state, 77);
    // The period runs out: the next empty report clears the request.
    nr_ue_empty_bsr_grant_stop(ue);
    rx({kLcidShort, 0});
    EXPECT_EQ(ue->ul_req_state, 0);
    // Data reopens the period.
    rx({kLcidShort, 5});
    EXPECT_EQ(ue->empty_bsr_expired, 0);
}

TEST_F(NrUlReq, SingleEntryPhr)
{
    // TS 38.133 Table 10.1.17.1-1 and Table 10.1.18.1-1 (P_CMAX index i:
    // i - 30 dBm from 1 on).
    const int ph_cases[][2] = {{0, -33}, {1, -32}, {33, 0}, {55, 22}, {56, 24}, {62, 36}, {63, 38}};
    for (const auto &c : ph_cases)
        EXPECT_EQ(nr_phr_ph_db(c[0]), c[1]) << c[0];
    // The 16-entry mantissa truncates to 1/16 of an octave: never above
    // the true value, at most 10 log10(17/16) below.
    for (int n : {1, 2, 3, 4, 7, 12, 52, 106, 273}) {
        const double t = 10 * log10((double)n);
        EXPECT_LE(nr_ul_log10_db(n), t + 1e-3) << n;
        EXPECT_GE(nr_ul_log10_db(n), t - 10 * log10(17.0 / 16) - 1e-3) << n;
    }

    start();
    cell()->pusch.phr_link_adaptation = 1;
    // PH_40 (7 dB), P_CMAX index 53 (23 dBm), a PUSCH of 4 PRBs.
    rx({kLcidPhr, 40, 53}, 4);
    NrUeServCell *sc = ue->serv_cells[0];
    NrUeUlBwp *u = sc->ul.cur_ul_bwp;
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->phr_received, 1);
    EXPECT_EQ(u->ph_db, 7);
    EXPECT_NEAR(u->ph_1prb, 7 + 10 * log10(4.0), 0.05);
    EXPECT_EQ(u->est_tx_power, 16);
    EXPECT_EQ(u->power_limited_prb, (int)pow(10.0, (7 + 10 * log10(4.0)) / 10));
    // No headroom left: one PRB already reaches the maximum power.
    rx({kLcidPhr, 20, 53}, 4);
    EXPECT_EQ(u->ph_db, -13);
    EXPECT_EQ(u->power_limited_prb, 1);
    EXPECT_EQ(u->est_tx_power, 23);
}

TEST(NrUlReqKOffset, DifferentialSaturates)
{
    EXPECT_EQ(nr_k_offset_diff(100, 29), 63); // 70
    EXPECT_EQ(nr_k_offset_diff(100, 60), 39);
    EXPECT_EQ(nr_k_offset_diff(10, 20), 63); // wraps to 245
}

} // namespace
