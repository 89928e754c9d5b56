// PUCCH results and HARQ-ACK feedback: the channel-selection and
// multiplexing mappings against the tables of TS 36.213 10.1 typed here in
// their forward direction, the TDD and format-3 PUCCH resources against the
// clause's formulas, the HARQ-ACK application (ACK, NACK, DTX, drop, the
// set-up UE), ACK counting, SR handling, format-3 order, wideband CQI, and
// UEs released while the results of a TTI are walked.
#include "ul_prep_fixture.h"

#include "enb/engine/enb_ue_stats.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_mac/sched_services.h"
#include "enb/lte_rrc/rrc_ca.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <vector>

using namespace norvex_test;

namespace
{

// States of one HARQ-ACK(j) in the standard's tables.
constexpr int kA = 1, kN = 2, kD = 4, kND = kN | kD;

struct FwdRow {
    std::vector<int> s; // HARQ-ACK(0..A-1)
    int res;            // n_PUCCH,res; -1: no transmission
    int b0, b1;
};

// TS 36.213 Table 10.1.2.2.1-3/-4/-5 (FDD, A = 2, 3, 4).
const std::vector<FwdRow> kFdd2 = {
        {{kA, kA}, 1, 1, 1}, {{kA, kND}, 0, 1, 1}, {{kND, kA}, 1, 0, 0}, {{kN, kND}, 0, 0, 0}};
const std::vector<FwdRow> kFdd3 = {
        {{kA, kA, kA}, 1, 1, 1},    {{kA, kND, kA}, 1, 1, 0},  {{kND, kA, kA}, 1, 0, 1},
        {{kND, kND, kA}, 2, 1, 1},  {{kA, kA, kND}, 0, 1, 1},  {{kA, kND, kND}, 0, 1, 0},
        {{kND, kA, kND}, 0, 0, 1},  {{kND, kND, kN}, 2, 0, 0}, {{kN, kND, kD}, 0, 0, 0},
        {{kND, kN, kD}, 0, 0, 0}};
const std::vector<FwdRow> kFdd4 = {
        {{kA, kA, kA, kA}, 1, 1, 1},      {{kA, kND, kA, kA}, 2, 0, 1},
        {{kND, kA, kA, kA}, 1, 0, 1},     {{kND, kND, kA, kA}, 3, 1, 1},
        {{kA, kA, kA, kND}, 1, 1, 0},     {{kA, kND, kA, kND}, 2, 0, 0},
        {{kND, kA, kA, kND}, 1, 0, 0},    {{kND, kND, kA, kND}, 3, 1, 0},
        {{kA, kA, kND, kA}, 2, 1, 1},     {{kA, kND, kND, kA}, 2, 1, 0},
        {{kND, kA, kND, kA}, 3, 0, 1},    {{kND, kND, kND, kA}, 3, 0, 0},
        {{kA, kA, kND, kND}, 0, 1, 1},    {{kA, kND, kND, kND}, 0, 1, 0},
        {{kND, kA, kND, kND}, 0, 0, 1},   {{kND, kN, kND, kND}, 0, 0, 0},
        {{kN, kND, kND, kND}, 0, 0, 0}};
// TS 36.213 Tables 10.1.3.2-1/-2/-3 (TDD, M = 1, A = 2, 3, 4).
const std::vector<FwdRow> kTdd2 = {
        {{kA, kA}, 1, 1, 0}, {{kA, kND}, 0, 1, 1}, {{kND, kA}, 1, 0, 1}, {{kN, kND}, 0, 0, 0}};
const std::vector<FwdRow> kTdd3 = {
        {{kA, kA, kA}, 2, 1, 1},   {{kA, kA, kND}, 1, 1, 0},   {{kA, kND, kA}, 2, 1, 0},
        {{kA, kND, kND}, 0, 1, 1}, {{kND, kA, kA}, 2, 0, 1},   {{kND, kA, kND}, 1, 0, 1},
        {{kND, kND, kA}, 2, 0, 0}, {{kN, kND, kND}, 0, 0, 0}};
const std::vector<FwdRow> kTdd4 = {
        {{kA, kA, kA, kA}, 1, 1, 1},    {{kA, kA, kA, kND}, 2, 1, 1},
        {{kA, kA, kND, kA}, 0, 1, 0},   {{kA, kA, kND, kND}, 1, 1, 0},
        {{kA, kND, kA, kA}, 3, 1, 1},   {{kA, kND, kA, kND}, 2, 1, 0},
        {{kA, kND, kND, kA}, 0, 0, 1},  {{kA, kND, kND, kND}, 0, 1, 1},
        {{kND, kA, kA, kA}, 1, 0, 0},   {{kND, kA, kA, kND}, 2, 0, 1},
        {{kND, kA, kND, kA}, 3, 1, 0},  {{kND, kA, kND, kND}, 1, 0, 1},
        {{kND, kND, kA, kA}, 3, 0, 1},  {{kND, kND, kA, kND}, 2, 0, 0},
        {{kND, kND, kND, kA}, 3, 0, 0}, {{kN, kND, kND, kND}, 0, 0, 0}};
// TS 36.213 Tables 10.1.3-2/-3/-4 (TDD multiplexing, one cell, M = 2, 3, 4).
const std::vector<FwdRow> kMux2 = {{{kA, kA}, 1, 1, 1},
                                   {{kA, kND}, 0, 0, 1},
                                   {{kND, kA}, 1, 0, 0},
                                   {{kND, kN}, 1, 1, 0},
                                   {{kN, kD}, 0, 1, 0}};
const std::vector<FwdRow> kMux3 = {
        {{kA, kA, kA}, 2, 1, 1},   {{kA, kA, kND}, 1, 1, 1},  {{kA, kND, kA}, 0, 1, 1},
        {{kA, kND, kND}, 0, 0, 1}, {{kND, kA, kA}, 2, 1, 0},  {{kND, kA, kND}, 1, 0, 0},
        {{kND, kND, kA}, 2, 0, 0}, {{kD, kD, kN}, 2, 0, 1},   {{kD, kN, kND}, 1, 1, 0},
        {{kN, kND, kND}, 0, 1, 0}};
const std::vector<FwdRow> kMux4 = {
        {{kA, kA, kA, kA}, 1, 1, 1},      {{kA, kA, kA, kND}, 1, 1, 0},
        {{kN, kD, kD, kD}, 0, 1, 0},      {{kA, kA, kND, kA}, 1, 1, 0},
        {{kND, kND, kN, kD}, 2, 1, 1},    {{kA, kA, kND, kND}, 1, 1, 0},
        {{kA, kND, kA, kA}, 3, 0, 1},     {{kND, kND, kND, kN}, 3, 1, 1},
        {{kA, kND, kA, kND}, 2, 0, 1},    {{kA, kND, kND, kA}, 0, 0, 1},
        {{kA, kND, kND, kND}, 0, 1, 1},   {{kND, kA, kA, kA}, 1, 0, 1},
        {{kND, kN, kD, kD}, 1, 0, 0},     {{kND, kA, kA, kND}, 2, 1, 0},
        {{kND, kA, kND, kA}, 3, 1, 0},    {{kND, kA, kND, kND}, 1, 0, 1},
        {{kND, kND, kA, kA}, 3, 0, 1},    {{kND, kND, kA, kND}, 2, 0, 0},
        {{kND, kND, kND, kA}, 3, 0, 0}};

struct InvCase {
    const char *name;
    int table;
    int a;
    const std::vector<FwdRow> *rows;
};

} // namespace

// Each mapping of the standard is a function of the HARQ-ACK states: every
// combination of ACK, NACK and DTX matches a row (the "no transmission" rows,
// not in the tables above, are added here), and the rows it matches all send
// the same resource and bits. A row typed with a wrong state set breaks it.
TEST(PucchAckTables, StandardMappingsAreFunctionsOfTheStates)
{
    const struct {
        const char *name;
        int a;
        const std::vector<FwdRow> *rows;
        std::vector<FwdRow> no_tx;
    } cases[] = {
            {"fdd a=2", 2, &kFdd2, {{{kD, kND}, -1, 0, 0}}},
            {"fdd a=3", 3, &kFdd3, {{{kD, kD, kD}, -1, 0, 0}}},
            {"fdd a=4", 4, &kFdd4, {{{kD, kD, kND, kND}, -1, 0, 0}}},
            {"tdd a=2", 2, &kTdd2, {{{kD, kND}, -1, 0, 0}}},
            {"tdd a=3", 3, &kTdd3, {{{kD, kND, kND}, -1, 0, 0}}},
            {"tdd a=4", 4, &kTdd4, {{{kD, kND, kND, kND}, -1, 0, 0}}},
            {"mux m=2", 2, &kMux2, {{{kD, kD}, -1, 0, 0}}},
            {"mux m=3", 3, &kMux3, {{{kD, kD, kD}, -1, 0, 0}}},
            {"mux m=4", 4, &kMux4, {{{kD, kD, kD, kD}, -1, 0, 0}}},
    };
    const int st[3] = {kA, kN, kD};
    for (const auto &c : cases) {
        int n_states = 1;
        for (int j = 0; j < c.a; j++)
            n_states *= 3;
        for (int v = 0; v < n_states; v++) {
            int s[4], x = v;
            for (int j = 0; j < c.a; j++, x /= 3)
                s[j] = st[x % 3];
            int hits = 0, res = 0, b0 = 0, b1 = 0;
            auto look = [&](const FwdRow &r) {
                for (int j = 0; j < c.a; j++)
                    if (!(r.s[j] & s[j]))
                        return;
                if (hits++ == 0) {
                    res = r.res, b0 = r.b0, b1 = r.b1;
                } else {
                    EXPECT_EQ(r.res, res) << c.name << " state " << v;
                    EXPECT_EQ(r.b0 * 2 + r.b1, b0 * 2 + b1) << c.name << " state " << v;
                }
            };
            for (const FwdRow &r : *c.rows)
                look(r);
            for (const FwdRow &r : c.no_tx)
                look(r);
            EXPECT_GE(hits, 1) << c.name << " state " << v << " has no row";
        }
    }
}

// For every (resource, b0, b1): the inverse names ACK exactly where every
// row of the standard's table sending that combination has ACK, and a
// combination that no row sends gives nothing.
TEST(PucchAckTables, InverseOfTheStandardMappings)
{
    const InvCase cases[] = {
            {"fdd a=2", ACK_TABLE_FDD_CS, 2, &kFdd2}, {"fdd a=3", ACK_TABLE_FDD_CS, 3, &kFdd3},
            {"fdd a=4", ACK_TABLE_FDD_CS, 4, &kFdd4}, {"tdd a=2", ACK_TABLE_TDD_CS, 2, &kTdd2},
            {"tdd a=3", ACK_TABLE_TDD_CS, 3, &kTdd3}, {"tdd a=4", ACK_TABLE_TDD_CS, 4, &kTdd4},
            {"mux m=2", ACK_TABLE_TDD_MUX, 2, &kMux2}, {"mux m=3", ACK_TABLE_TDD_MUX, 3, &kMux3},
            {"mux m=4", ACK_TABLE_TDD_MUX, 4, &kMux4},
    };
    for (const InvCase &c : cases) {
        for (int res = 0; res < 4; res++)
            for (int b = 0; b < 4; b++) {
                const int b0 = b >> 1, b1 = b & 1;
                bool any = false;
                std::vector<int> all_ack(4, 1);
                for (const FwdRow &r : *c.rows) {
                    if (r.res != res || r.b0 != b0 || r.b1 != b1)
                        continue;
                    any = true;
                    for (int j = 0; j < c.a; j++)
                        if (r.s[j] != kA)
                            all_ack[j] = 0;
                }
                uint8_t out[4] = {9, 9, 9, 9};
                const int n = harq_ack_table_inverse(c.table, c.a, res, b0, b1, out);
                SCOPED_TRACE(std::string(c.name) + " res=" + std::to_string(res) +
                             " b=" + std::to_string(b0) + std::to_string(b1));
                if (!any) {
                    EXPECT_EQ(n, -1);
                    continue;
                }
                ASSERT_EQ(n, c.a);
                for (int j = 0; j < c.a; j++)
                    EXPECT_EQ(out[j], all_ack[j] ? HARQ_ACK : HARQ_NACK) << "j=" << j;
            }
    }
}

TEST(PucchAckTables, FddTwoBlocksExample)
{
    struct {
        int res, b0, b1;
        int v0, v1; // -1: nothing sent that way
    } rows[] = {{0, 0, 0, HARQ_NACK, HARQ_NACK}, {0, 1, 1, HARQ_ACK, HARQ_NACK},
                {1, 0, 0, HARQ_NACK, HARQ_ACK},  {1, 1, 1, HARQ_ACK, HARQ_ACK},
                {0, 1, 0, -1, -1},               {1, 0, 1, -1, -1}};
    for (auto &r : rows) {
        uint8_t out[4];
        const int n = harq_ack_table_inverse(ACK_TABLE_FDD_CS, 2, r.res, r.b0, r.b1, out);
        if (r.v0 < 0) {
            EXPECT_EQ(n, -1);
            continue;
        }
        ASSERT_EQ(n, 2);
        EXPECT_EQ(out[0], r.v0);
        EXPECT_EQ(out[1], r.v1);
    }
}

// TS 36.213 10.1.3.1: N_p = max(0, floor(N_RB (12 p - 4) / 36)); the format
// 1a/1b resource (M - m - 1) N_c + m N_(c+1) + n_CCE + N1 with
// N_c <= n_CCE < N_(c+1).
TEST(PucchResources, TddFormat1Resource)
{
    for (int n_rb : {6, 15, 25, 50, 100}) {
        int np[5];
        tdd_n_p_table(np, n_rb);
        for (int p = 0; p <= 4; p++) {
            const int v = (n_rb * (12 * p - 4)) / 36;
            EXPECT_EQ(np[p], v < 0 ? 0 : v) << n_rb << " p=" << p;
        }
        for (int m_total = 1; m_total <= 4; m_total++)
            for (int m = 0; m < m_total; m++)
                for (int cce = 0; cce < np[4]; cce += 3) {
                    int c = 0;
                    while (!(np[c] <= cce && cce < np[c + 1]))
                        c++;
                    const int want = (m_total - m - 1) * np[c] + m * np[c + 1] + cce + 7;
                    EXPECT_EQ(tdd_get_n_pucch(np, m_total, cce, m, 7), want);
                }
    }
    // 25 RBs: N = 0, 5, 13, 22, 30; n_CCE 6 lies in [5, 13): c = 1.
    int np[5];
    tdd_n_p_table(np, 25);
    EXPECT_EQ(tdd_get_n_pucch(np, 4, 6, 1, 10), 2 * 5 + 1 * 13 + 6 + 10);
}

TEST(PucchResourcesDeathTest, TddCceBeyondTheTable)
{
    int np[5];
    tdd_n_p_table(np, 6);
    EXPECT_DEATH(tdd_get_n_pucch(np, 1, np[4], 0, 0), "p <= 3");
}

struct PucchResult : UlPrepFixture {};

TEST_F(PucchResult, Format3ResourceOfTheAnIndex)
{
    LteUeCtx *u = ue();
    for (int i = 0; i < 4; i++)
        u->res.n3_pucch[i] = 2 * i + 1;
    for (int an = 1; an <= 4; an++)
        EXPECT_EQ(get_n3_pucch(cells[0], u, an), 100 + 2 * an - 1);
    u->res.n3_pucch[3] = 8; // the cell has 8: 0..7
    EXPECT_DEATH(get_n3_pucch(cells[0], u, 4), "n >= 0");
    EXPECT_DEATH(get_n3_pucch(cells[0], u, 5), "an_index");
}

// ue_apply_harq_ack on one process: per case the values given, the blocks
// left and their rv.
TEST_F(PucchResult, ApplyHarqAck)
{
    struct Case {
        const char *name;
        int state;
        int n_cw;
        int n_tx;
        uint8_t v[2];
        int ret;
        int proc_state;
        int len0, rv0, len1, rv1;
        int ue_state;
        uint32_t errors; ///< blocks counted in error (NACK or nothing received)
    } cases[] = {
            {"ack", UE_STATE_CONNECTED, 1, 1, {HARQ_ACK, HARQ_ACK}, 0, DL_DT_FREE, 0, 0, 0, 0, 4,
             0},
            {"nack steps rv", UE_STATE_CONNECTED, 1, 1, {HARQ_NACK, HARQ_NACK}, 0,
             DL_DT_WAIT_RETX, 100, 2, 0, 0, 4, 1},
            {"dtx keeps rv", UE_STATE_CONNECTED, 1, 1, {HARQ_DTX, HARQ_DTX}, 0, DL_DT_WAIT_RETX,
             100, 0, 0, 0, 4, 1},
            {"1b ack nack", UE_STATE_CONNECTED, 2, 1, {HARQ_ACK, HARQ_NACK}, 0, DL_DT_WAIT_RETX, 0,
             0, 100, 2, 4, 1},
            {"drop at max", UE_STATE_CONNECTED, 1, 4, {HARQ_NACK, HARQ_NACK}, 0, DL_DT_FREE, 0, 0,
             0, 0, 4, 1},
            {"setup acked", UE_STATE_CONN_SETUP, 1, 1, {HARQ_ACK, HARQ_ACK}, 0, DL_DT_FREE, 0, 0,
             0, 0, 4, 0},
            {"setup dropped", UE_STATE_CONN_SETUP, 1, 4, {HARQ_DTX, HARQ_DTX}, -1, DL_DT_FREE, 0,
             0, 0, 0, 3, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LteUeCtx *u = ue(c.state);
        UeServCell *sc = u->c.serv_cells[0];
        DlDataTransfer *p = book(sc, 2, 104, c.n_cw);
        for (int b = 0; b < c.n_cw; b++)
            p->tb[b].n_tx = c.n_tx;
        const uint32_t cell_err0 = cells[0]->stats_blk.dl_err;
        EXPECT_EQ(ue_apply_harq_ack(sc, u, p, c.v), c.ret);
        // The blocks in error, in the cell's and the UE's statistics.
        EXPECT_EQ(cells[0]->stats_blk.dl_err - cell_err0, c.errors);
        EXPECT_EQ(ue_cell_stats_of(&u->c, 0)->dl_err, c.errors);
        EXPECT_EQ(p->state, c.proc_state);
        EXPECT_EQ(p->tb[0].len, c.len0);
        EXPECT_EQ(p->tb[1].len, c.len1);
        if (c.len0) {
            EXPECT_EQ(p->tb[0].rv_idx, c.rv0);
        }
        if (c.len1) {
            EXPECT_EQ(p->tb[1].rv_idx, c.rv1);
        }
        EXPECT_EQ(u->c.state, c.ue_state);
        ue_free(u);
    }
}

TEST_F(PucchResult, RvStepsOnRepeatedNacks)
{
    LteUeCtx *u = ue();
    UeServCell *sc = u->c.serv_cells[0];
    cells[0]->mac.dl_max_harq_tx = 8;
    DlDataTransfer *p = book(sc, 0, 104);
    const uint8_t nack[2] = {HARQ_NACK, HARQ_NACK};
    const int want[] = {2, 3, 1, 0, 2};
    for (int w : want) {
        p->state = DL_DT_WAIT_ACK;
        p->tb[0].n_tx++;
        ue_apply_harq_ack(sc, u, p, nack);
        EXPECT_EQ(p->tb[0].rv_idx, w);
    }
}

// TDD ACK counting (TS 36.213 Table 7.3-1): N blocks are all acknowledged
// when (b0, b1) is (1,1), (1,0), (0,1) for (N - 1) mod 3 = 0, 1, 2.
TEST_F(PucchResult, TddAckCounting)
{
    make_tdd(0, 2);
    for (int n = 1; n <= 4; n++)
        for (int b = 0; b < 4; b++) {
            LteUeCtx *u = ue();
            UeServCell *sc = u->c.serv_cells[0];
            for (int h = 0; h < n; h++)
                book(sc, h, 12, 1, h, (12 - (8 - h) + 10) % 10);
            const int want_code = 3 - ((n - 1) % 3);
            ue_apply_harq_ack_count(u, 12 % UE_ACK_RING, b >> 1, b & 1);
            for (int h = 0; h < n; h++)
                EXPECT_EQ(sc->dl_harq[h].state, b == want_code ? DL_DT_FREE : DL_DT_WAIT_RETX)
                        << "n=" << n << " b=" << b;
            ue_free(u);
        }
}

// The prepared format-1b entry of an FDD block with two codewords; the
// result (ACK, NACK) releases codeword 0 and keeps codeword 1 with rv 2.
TEST_F(PucchResult, FddFormat1bAckNack)
{
    LteUeCtx *u = ue(UE_STATE_CONNECTED, 4);
    UeServCell *sc = u->c.serv_cells[0];
    DlDataTransfer *p = book(sc, 3, 2004, 2, 5);
    LteUlSubframeData *d = prepare(2004);
    ASSERT_EQ(d->n_pucch, 1);
    LteUlPucchEntry *e = &d->pucch[0];
    EXPECT_EQ(e->kind, PUCCH_KIND_F1);
    ASSERT_EQ(e->n_res1, 1);
    EXPECT_EQ(e->n_pucch1[0], 5 + 10);
    EXPECT_EQ(e->res1_kind[0], 2);
    f1(e, 0, 1, 0);
    capture_log();
    finish();
    EXPECT_EQ(p->state, DL_DT_WAIT_RETX);
    EXPECT_EQ(p->tb[0].len, 0);
    EXPECT_EQ(p->tb[1].len, 100);
    EXPECT_EQ(p->tb[1].rv_idx, 2);
    EXPECT_EQ(logged("format=1B n=15 ack=10 snr=10.0 epre=-20.0"), 1);
    // The UE statistics keep the last format 1 SNR.
    const UeCellStats *ucs = ue_cell_stats_of(&u->c, 0);
    EXPECT_EQ(ucs->pucch1_snr_valid, 1);
    EXPECT_FLOAT_EQ(ucs->pucch1_snr, 10.0f);
    // The slot is released.
    EXPECT_EQ(sc->ack_slot[2004 % UE_ACK_RING].count, 0);
}

TEST_F(PucchResult, NothingDetectedIsDtxForEveryBlock)
{
    LteUeCtx *u = ue();
    UeServCell *sc = u->c.serv_cells[0];
    DlDataTransfer *p = book(sc, 1, 3004);
    p->tb[0].rv_idx = 3;
    prepare(3004);
    finish(); // detected_res stays -1
    EXPECT_EQ(p->state, DL_DT_WAIT_RETX);
    EXPECT_EQ(p->tb[0].rv_idx, 3);
    // A list that never came back counts the same.
    p->state = DL_DT_WAIT_ACK;
    p->ack_tti = 3014;
    book(sc, 1, 3014);
    prepare(3014);
    f1(&sd.pucch[0], 0, 1, 1);
    finish(0);
    EXPECT_EQ(p->state, DL_DT_WAIT_RETX);
}

// TDD bundling: four blocks of the window, the pair found on the resource of
// the last one applies to all.
TEST_F(PucchResult, TddBundlingFourBlocks)
{
    make_tdd(0, 2); // UL subframe 2: K = {8, 7, 4, 6}
    for (int ack : {1, 0}) {
        LteUeCtx *u = ue();
        UeServCell *sc = u->c.serv_cells[0];
        const int t = 1002; // subframe 2
        const int dl_sf[4] = {4, 5, 8, 6};
        for (int h = 0; h < 4; h++)
            book(sc, h, t, 1, 2 * h, dl_sf[h]);
        LteUlSubframeData *d = prepare(t);
        ASSERT_EQ(d->n_pucch, 1);
        ASSERT_EQ(d->pucch[0].n_res1, 4);
        // The candidate of the PDSCH in subframe 8 (k = 4, m = 2).
        int np[5];
        tdd_n_p_table(np, 25);
        int res8 = -1;
        for (int i = 0; i < 4; i++)
            if (d->pucch[0].n_pucch1[i] == tdd_get_n_pucch(np, 4, 4, 2, 10))
                res8 = i;
        ASSERT_GE(res8, 0);
        f1(&d->pucch[0], res8, ack, ack);
        finish();
        for (int h = 0; h < 4; h++)
            EXPECT_EQ(sc->dl_harq[h].state, ack ? DL_DT_FREE : DL_DT_WAIT_RETX) << h;
        ue_free(u);
    }
}

// Two FDD serving cells with channel selection: resource 1 (the secondary
// cell's) with (1,1) acknowledges both blocks; with (0,0), only the
// secondary cell's block.
TEST_F(PucchResult, FddChannelSelectionTwoCells)
{
    for (int b : {1, 0}) {
        LteUeCtx *u = ue();
        u->res.ack_nack_fmt = ACK_NACK_FMT_CS;
        u->res.n_cs_lists = 1;
        for (int i = 0; i < 4; i++)
            u->res.cs_list[0][i] = 10 * i;
        UeServCell *pc = u->c.serv_cells[0];
        UeServCell *scell = add_scell(u, 1);
        const int t = 504;
        book(pc, 0, t, 1, 3);
        book(scell, 0, t, 1, 0);
        u->ack_ring[t % UE_ACK_RING].an_index = 2;
        LteUlSubframeData *d = prepare(t);
        ASSERT_EQ(d->n_pucch, 1);
        ASSERT_EQ(d->pucch[0].n_res1, 2);
        EXPECT_EQ(d->pucch[0].n_pucch1[0], 3 + 10);
        EXPECT_EQ(d->pucch[0].n_pucch1[1], 200 + 10);
        f1(&d->pucch[0], 1, b, b);
        finish();
        EXPECT_EQ(pc->dl_harq[0].state, b ? DL_DT_FREE : DL_DT_WAIT_RETX);
        EXPECT_EQ(scell->dl_harq[0].state, DL_DT_FREE);
        ue_free(u);
    }
}

// FDD channel selection with two blocks on each of two cells (four
// resources) and an SR occasion: the SR resource is the fifth candidate. On
// it, b(0) and b(1) are the bundled HARQ-ACK of the primary and secondary
// cell and the SR is positive; on a channel-selection resource there is no SR.
TEST_F(PucchResult, FddChannelSelectionFourResourcesAndSr)
{
    for (int on_sr : {1, 0}) {
        LteUeCtx *u = ue(UE_STATE_CONNECTED, 4);
        u->res.ack_nack_fmt = ACK_NACK_FMT_CS;
        u->res.n_cs_lists = 1;
        for (int i = 0; i < 4; i++)
            u->res.cs_list[0][i] = 10 * i;
        u->res.sr_period = 10;
        u->res.sr_offset = 4;
        u->res.n1_pucch_sr = 7;
        UeServCell *pc = u->c.serv_cells[0];
        ue_sc_set_uci_occasions(pc, 4, 10, UCI_KIND_SR, 1);
        UeServCell *scell = add_scell(u, 1, 4);
        const int t = 504;
        book(pc, 0, t, 2, 3);
        book(scell, 0, t, 2, 0);
        u->ack_ring[t % UE_ACK_RING].an_index = 2;
        LteUlSubframeData *d = prepare(t);
        ASSERT_EQ(d->n_pucch, 1);
        ASSERT_EQ(d->pucch[0].n_res1, 5);
        EXPECT_EQ(d->pucch[0].n_pucch1[4], 7);
        u->drx.sr_received = 0;
        if (on_sr)
            f1(&d->pucch[0], 4, 1, 0); // primary cell ACK, secondary NACK
        else
            f1(&d->pucch[0], 3, 1, 1);
        finish();
        EXPECT_EQ(u->drx.sr_received, on_sr) << on_sr;
        if (on_sr) {
            EXPECT_EQ(pc->dl_harq[0].state, DL_DT_FREE);
            EXPECT_EQ(scell->dl_harq[0].state, DL_DT_WAIT_RETX);
        }
        ue_free(u);
    }
}

// A secondary cell being deactivated leaves the scheduler with its HARQ
// processes emptied: its blocks can no longer go out there.
TEST_F(PucchResult, DeactivatedSecondaryCellDropsItsBlocks)
{
    LteUeCtx *u = ue();
    UeServCell *pc = u->c.serv_cells[0];
    UeServCell *scell = add_scell(u, 1);
    book(pc, 0, 504);
    DlDataTransfer *p = book(scell, 1, 504);
    scell->ul_harq[2].state = UL_DT_WAIT_RETX;
    scell->ul_harq[2].tb_len = 50;
    ue_scells_set_active(u, 0);
    EXPECT_EQ(scell->active, 2);
    EXPECT_EQ(p->state, DL_DT_FREE);
    EXPECT_EQ(p->tb[0].len, 0);
    EXPECT_EQ(scell->ul_harq[2].state, UL_DT_NONE);
    EXPECT_EQ(pc->dl_harq[0].state, DL_DT_WAIT_ACK); // the primary cell keeps its own
    ue_free(u);
}

// TDD, two serving cells, format 1b with channel selection and a window of
// M = 2, 3 or 4 subframes (TS 36.213 10.1.3.2.1). For every combination of
// ACK, NACK and DTX of the blocks, the UE's choice of resource and b(0)b(1)
// is made here from the standard's tables (M = 2: Table 10.1.3.2-3 with
// HARQ-ACK(j) per window position; M = 3, 4: each cell's blocks in DAI order
// mapped to two bits, then the joint table), on the resources the clause
// defines (the primary cell's from its PDCCHs' first CCEs, the secondary
// cell's pair from its configured lists by the ACK/NACK resource indicator).
// The base station must find the resource among those it prepared and free
// exactly the blocks the mapping reports acknowledged.
TEST_F(PucchResult, TddChannelSelectionTwoCellsLongWindows)
{
    // Per-cell two-bit codes of M = 3 and M = 4 (A = ACK, N = NACK, D = DTX).
    auto code_of = [](int m, const int *s) {
        auto all = [&](int from, int to, int st) {
            for (int j = from; j < to; j++)
                if (s[j] != st)
                    return false;
            return true;
        };
        if (m == 3) {
            if (all(0, 3, kA))
                return 3;
            if (all(0, 2, kA))
                return 2;
            return s[0] == kA ? 1 : 0;
        }
        if (all(0, 4, kA) || (s[0] == kA && all(1, 4, kD)))
            return 1;
        if (all(0, 3, kA))
            return 3;
        if (all(0, 2, kA))
            return 2;
        return 0;
    };
    // Joint table of M = 3 and 4: (primary code, secondary code) -> resource, b0, b1.
    const int joint[4][4][3] = {
            // secondary 00        01         10         11
            {{0, 0, 0}, {2, 0, 0}, {3, 0, 0}, {3, 0, 1}}, // primary 00
            {{0, 1, 1}, {2, 1, 0}, {0, 0, 1}, {3, 1, 1}}, // primary 01
            {{1, 0, 1}, {2, 0, 1}, {3, 1, 0}, {1, 0, 0}}, // primary 10
            {{1, 1, 0}, {2, 1, 1}, {0, 1, 0}, {1, 1, 1}}, // primary 11
    };
    const struct {
        int cfg, m;
        std::vector<int> k; // TS 36.213 Table 10.1.3.1-1, UL subframe 2
    } windows[] = {{1, 2, {7, 6}}, {3, 3, {7, 6, 11}}, {2, 4, {8, 7, 4, 6}}};
    const int t = 1002;
    const int st3[3] = {kA, kN, kD};
    for (const auto &w : windows) {
        make_tdd(0, w.cfg);
        make_tdd(1, w.cfg);
        const int m = w.m;
        // Window positions in downlink order (the largest k first).
        std::vector<int> dl_order(m);
        for (int i = 0; i < m; i++)
            dl_order[i] = i;
        std::sort(dl_order.begin(), dl_order.end(),
                  [&](int a, int b) { return w.k[a] > w.k[b]; });
        int n_combos = 1;
        for (int i = 0; i < 2 * m; i++)
            n_combos *= 3;
        const int stride = m == 4 ? 7 : 1;
        for (int v = 0; v < n_combos; v += stride) {
            // True states, per cell in downlink (DAI) order.
            int s[2][4], x = v;
            for (int c = 0; c < 2; c++)
                for (int i = 0; i < m; i++, x /= 3)
                    s[c][i] = st3[x % 3];
            LteUeCtx *u = ue();
            u->res.ack_nack_fmt = ACK_NACK_FMT_CS;
            u->res.n_cs_lists = 2;
            for (int i = 0; i < 4; i++) {
                u->res.cs_list[0][i] = 10 * i;
                u->res.cs_list[1][i] = 10 * i + 5;
            }
            UeServCell *cells2[2] = {u->c.serv_cells[0], add_scell(u, 1)};
            DlDataTransfer *blk[2][4];
            for (int c = 0; c < 2; c++)
                for (int i = 0; i < m; i++) {
                    const int pos = dl_order[i];
                    const int cce = 3 * i + 2 + 9 * c;
                    blk[c][i] = book(cells2[c], i, t, 1, cce, (t - w.k[pos] + 10240) % 10);
                }
            u->ack_ring[t % UE_ACK_RING].an_index = 2;
            LteUlSubframeData *d = prepare(t);
            ASSERT_EQ(d->n_pucch, 1);
            LteUlPucchEntry *e = &d->pucch[0];
            ASSERT_EQ(e->n_res1, 4) << "M=" << m;
            // The UE's resource n_PUCCH,j (clause 10.1.3: N_p = max(0,
            // floor(N_RB (12 p - 4) / 36)), (M - i - 1) N_c + i N_c+1 +
            // n_CCE + N1 with N_c <= n_CCE < N_c+1).
            const int n_rb = cells[0]->dl_mod_cfg.n_rb_dl;
            auto n_p = [&](int p) { return std::max(0, n_rb * (12 * p - 4) / 36); };
            auto implicit = [&](int cce, int pos) {
                int c = 0;
                while (!(n_p(c) <= cce && cce < n_p(c + 1)))
                    c++;
                return (m - pos - 1) * n_p(c) + pos * n_p(c + 1) + cce + cells[0]->n1_pucch_an;
            };
            int res_of[4];
            for (int j = 0; j < 2; j++) {
                // M = 2: window position j; M = 3, 4: the j-th in DAI order.
                int i = j;
                if (m == 2)
                    for (int q = 0; q < m; q++)
                        if (dl_order[q] == j)
                            i = q;
                res_of[j] = implicit(3 * i + 2, dl_order[i]);
                res_of[2 + j] = cells[0]->n1_cs_start + u->res.cs_list[j][1];
            }
            // The UE's choice.
            int res = -1, b0 = 0, b1 = 0;
            if (m == 2) {
                int hs[4];
                for (int c = 0; c < 2; c++)
                    for (int i = 0; i < m; i++)
                        hs[2 * c + dl_order[i]] = s[c][i];
                for (const FwdRow &r : kTdd4) {
                    bool match = true;
                    for (int j = 0; j < 4; j++)
                        match = match && (r.s[j] & hs[j]);
                    if (match) {
                        res = r.res, b0 = r.b0, b1 = r.b1;
                        break;
                    }
                }
            } else {
                const int cp = code_of(m, s[0]), cs = code_of(m, s[1]);
                if (!(cp == 0 && cs == 0 && s[0][0] == kD)) {
                    res = joint[cp][cs][0], b0 = joint[cp][cs][1], b1 = joint[cp][cs][2];
                }
            }
            int found = -1;
            if (res >= 0) {
                for (int i = 0; i < e->n_res1; i++)
                    if (e->n_pucch1[i] == res_of[res])
                        found = i;
                ASSERT_GE(found, 0) << "M=" << m << " combo " << v << " resource " << res;
            }
            f1(e, found, b0, b1);
            finish();
            // What the mapping reports acknowledged.
            for (int c = 0; c < 2; c++) {
                int acked = 0;
                if (res >= 0 && m == 2) {
                    for (int i = 0; i < m; i++)
                        acked |= (s[c][i] == kA) << i;
                } else if (res >= 0) {
                    const int code = code_of(m, s[c]);
                    const int n = code == 3 ? 3 : code == 2 ? 2 : code == 1 ? (m == 4 ? 4 : 1) : 0;
                    acked = (1 << n) - 1;
                }
                for (int i = 0; i < m; i++) {
                    const bool ack = (acked >> i) & 1;
                    SCOPED_TRACE("M=" + std::to_string(m) + " combo " + std::to_string(v) +
                                 " cell " + std::to_string(c) + " block " + std::to_string(i));
                    EXPECT_EQ(blk[c][i]->state, ack ? DL_DT_FREE : DL_DT_WAIT_RETX);
                    // Nothing is acknowledged that the UE did not acknowledge,
                    // but for the code of M = 4 shared by four ACKs and one
                    // ACK followed by three missed assignments.
                    if (ack && !(m == 4 && s[c][0] == kA && s[c][1] == kD && s[c][2] == kD &&
                                 s[c][3] == kD)) {
                        EXPECT_EQ(s[c][i], kA);
                    }
                }
            }
            ue_free(u);
        }
    }
}

// Two serving cells, channel selection, M = 2, only the primary cell
// scheduled: the UE still selects from the two-cell table (TS 36.213 Table
// 10.1.3.2-3 with HARQ-ACK(2), (3) DTX): (ACK, ACK) goes on n_PUCCH,1 with
// b(0)b(1) = 10, which the one-cell multiplexing table would read as NACK.
TEST_F(PucchResult, TddChannelSelectionPrimaryOnly)
{
    make_tdd(0, 1); // UL subframe 2: K = {7, 6}
    make_tdd(1, 1);
    for (int both : {1, 0}) {
        LteUeCtx *u = ue();
        u->res.ack_nack_fmt = ACK_NACK_FMT_CS;
        u->res.n_cs_lists = 2;
        add_scell(u, 1);
        UeServCell *pc = u->c.serv_cells[0];
        const int t = 1002;
        DlDataTransfer *p0 = book(pc, 0, t, 1, 2, 5); // k 7: position 0
        DlDataTransfer *p1 = book(pc, 1, t, 1, 7, 6); // k 6: position 1
        LteUlSubframeData *d = prepare(t);
        ASSERT_EQ(d->n_pucch, 1);
        LteUlPucchEntry *e = &d->pucch[0];
        ASSERT_EQ(e->n_res1, 2);
        // n_PUCCH,1: (M - 1 - 1) N_c + 1 N_c+1 + n_CCE + N1, n_CCE 7 in [5, 13).
        const int n1 = 0 * 5 + 1 * 13 + 7 + cells[0]->n1_pucch_an;
        const int n0 = 1 * 0 + 0 * 5 + 2 + cells[0]->n1_pucch_an;
        int i1 = -1, i0 = -1;
        for (int i = 0; i < 2; i++) {
            if (e->n_pucch1[i] == n1)
                i1 = i;
            if (e->n_pucch1[i] == n0)
                i0 = i;
        }
        ASSERT_GE(i1, 0);
        ASSERT_GE(i0, 0);
        // (ACK, ACK, DTX, DTX): n_PUCCH,1, 10; (ACK, NACK, DTX, DTX): n_PUCCH,0, 11.
        if (both)
            f1(e, i1, 1, 0);
        else
            f1(e, i0, 1, 1);
        finish();
        EXPECT_EQ(p0->state, DL_DT_FREE);
        EXPECT_EQ(p1->state, both ? DL_DT_FREE : DL_DT_WAIT_RETX);
        ue_free(u);
    }
}

// Channel selection with M = 3 and an SPS block on the primary cell
// (TS 36.213 10.1.3.2.1): the SPS block is HARQ-ACK(0) with the SPS
// resource as n_PUCCH,0, the DAI 1 block HARQ-ACK(1) with its implicit
// resource as n_PUCCH,1, whatever their downlink order. Primary (ACK, ACK,
// NACK) is code 10, the secondary cell's lone ACK code 01: n_PUCCH,2 with
// b(0)b(1) = 01 acknowledges the SPS block and the first dynamic one.
TEST_F(PucchResult, TddChannelSelectionSpsBlockCountsFirst)
{
    make_tdd(0, 3); // UL subframe 2: K = {7, 6, 11}
    make_tdd(1, 3);
    cells[0]->res.sps_n1_pucch_an[1] = 77;
    LteUeCtx *u = ue();
    u->res.ack_nack_fmt = ACK_NACK_FMT_CS;
    u->res.n_cs_lists = 2;
    for (int i = 0; i < 4; i++) {
        u->res.cs_list[0][i] = 10 * i;
        u->res.cs_list[1][i] = 10 * i + 5;
    }
    UeServCell *pc = u->c.serv_cells[0];
    UeServCell *scell = add_scell(u, 1);
    const int t = 1002;
    DlDataTransfer *d1 = book(pc, 0, t, 1, 2, 1);  // k 11: DAI 1
    DlDataTransfer *d2 = book(pc, 1, t, 1, 5, 5);  // k 7: DAI 2
    DlDataTransfer *sps = book(pc, 2, t, 1, 1, 6); // k 6: SPS, no PDCCH
    sps->sps_kind = DL_DT_SPS_TX;
    DlDataTransfer *s1 = book(scell, 0, t, 1, 0, 1);
    u->ack_ring[t % UE_ACK_RING].an_index = 3;
    LteUlSubframeData *d = prepare(t);
    ASSERT_EQ(d->n_pucch, 1);
    LteUlPucchEntry *e = &d->pucch[0];
    ASSERT_EQ(e->n_res1, 4);
    // n_PUCCH,1 of the DAI 1 block (window position 2 of 3, n_CCE 2, 25 RBs:
    // N_0 = 0, N_1 = 5): (3 - 2 - 1) 0 + 2 x 5 + 2 + N1.
    const int want[4] = {77, 2 * 5 + 2 + cells[0]->n1_pucch_an, cells[0]->n1_cs_start + 20,
                         cells[0]->n1_cs_start + 25};
    int found[4] = {-1, -1, -1, -1};
    for (int j = 0; j < 4; j++)
        for (int i = 0; i < 4; i++)
            if (e->n_pucch1[i] == want[j])
                found[j] = i;
    for (int j = 0; j < 4; j++)
        ASSERT_GE(found[j], 0) << "n_PUCCH," << j << " = " << want[j];
    f1(e, found[2], 0, 1);
    finish();
    EXPECT_EQ(sps->state, DL_DT_FREE);
    EXPECT_EQ(d1->state, DL_DT_FREE);
    EXPECT_EQ(d2->state, DL_DT_WAIT_RETX);
    EXPECT_EQ(s1->state, DL_DT_FREE);
    ue_free(u);
}

// Format 3: the HARQ-ACK bits per serving cell and block, or, with the DAI
// codebook, per DL subframe and then serving cell; then the SR bit.
TEST_F(PucchResult, Format3PayloadOrder)
{
    make_tdd(0, 2);
    make_tdd(1, 2);
    for (int by_sf : {0, 1}) {
        LteUeCtx *u = ue();
        u->res.ack_nack_fmt = ACK_NACK_FMT_PUCCH_3;
        u->res.dai_codebook = (uint8_t)by_sf;
        u->dl_multi_bit_ack = 1;
        for (int i = 0; i < 4; i++)
            u->res.n3_pucch[i] = i;
        UeServCell *pc = u->c.serv_cells[0];
        UeServCell *scell = add_scell(u, 1);
        const int t = 1002;
        // Window positions 8 - k: subframe 4 (k 8) at 0, subframe 5 (k 7) at 1.
        for (UeServCell *sc : {pc, scell}) {
            book(sc, 0, t, 1, 0, 4);
            book(sc, 1, t, 1, 1, 5);
            sc->ack_slot[t % UE_ACK_RING].proc[0] = 0;
            sc->ack_slot[t % UE_ACK_RING].proc[1] = 1;
        }
        LteUlSubframeData *d = prepare(t);
        ASSERT_EQ(d->n_pucch, 1);
        EXPECT_EQ(d->pucch[0].kind, PUCCH_KIND_F3);
        EXPECT_EQ(d->pucch[0].n_ack_bits, 4);
        EXPECT_EQ(d->pucch[0].n_pucch23, 100);
        // The same payload: by serving cell it reads pc0 pc1 sc0 sc1, by
        // subframe pc0 sc0 pc1 sc1.
        const uint8_t bits[4] = {1, 1, 0, 0};
        memcpy(d->pucch[0].bits, bits, 4);
        finish();
        EXPECT_EQ(pc->dl_harq[0].state, DL_DT_FREE);
        EXPECT_EQ(pc->dl_harq[1].state, by_sf ? DL_DT_WAIT_RETX : DL_DT_FREE);
        EXPECT_EQ(scell->dl_harq[0].state, by_sf ? DL_DT_FREE : DL_DT_WAIT_RETX);
        EXPECT_EQ(scell->dl_harq[1].state, DL_DT_WAIT_RETX);
        ue_free(u);
    }
}

TEST_F(PucchResult, SrIgnoreCount)
{
    LteUeCtx *u = ue();
    u->res.sr_period = 10;
    u->res.sr_offset = 3;
    u->res.n1_pucch_sr = 7;
    UeServCell *sc = u->c.serv_cells[0];
    ue_sc_set_uci_occasions(sc, 3, 10, UCI_KIND_SR, 1);
    cells[0]->ueo.sr_ignore_count = 3;
    capture_log();
    for (int i = 0; i < 4; i++) {
        const int t = 13 + 10 * i;
        LteUlSubframeData *d = prepare(t);
        ASSERT_EQ(d->n_pucch, 1);
        EXPECT_EQ(d->pucch[0].kind, PUCCH_KIND_F1);
        ASSERT_EQ(d->pucch[0].n_res1, 1);
        EXPECT_EQ(d->pucch[0].n_pucch1[0], 7);
        EXPECT_EQ(d->pucch[0].res1_kind[0], 0);
        f1(&d->pucch[0], 0);
        finish();
        EXPECT_EQ(u->drx.sr_received, i == 3 ? 1 : 0) << i;
    }
    EXPECT_EQ(logged("format=1 n=7 sr=1 (ignored due to sr_ignore_count) snr=10.0 epre=-20.0"), 3);
    EXPECT_EQ(logged("format=1 n=7 sr=1 snr=10.0 epre=-20.0"), 1);
    EXPECT_EQ(u->sched.ul_req_value, 1);
    EXPECT_EQ(cells[0]->ueo.sr_ignore_count, 0);
}

TEST_F(PucchResult, PucchReconfigurationAcknowledgesEverything)
{
    LteUeCtx *u = ue();
    UeServCell *sc = u->c.serv_cells[0];
    DlDataTransfer *p = book(sc, 4, 704);
    LteUlSubframeData *d = prepare(704);
    u->ulp.pucch_gen++;
    f1(&d->pucch[0], -1);
    finish();
    EXPECT_EQ(p->state, DL_DT_FREE);
    EXPECT_EQ(cells[0]->ulp.dl_ack, 1);
}

// A set-up UE whose block is dropped is released through the deferred
// free: a later entry of the same TTI naming it is passed over, and the
// context goes only after the walk (run under ASan).
TEST_F(PucchResult, DroppedSetupFreesTheUeAfterTheWalk)
{
    LteUeCtx *a = ue(UE_STATE_CONN_SETUP);
    LteUeCtx *b = ue(UE_STATE_CONNECTED);
    const int id_a = a->c.enb_ue_id;
    DlDataTransfer *pa = book(a->c.serv_cells[0], 0, 904);
    pa->tb[0].n_tx = 4;
    book(b->c.serv_cells[0], 0, 904);
    LteUlSubframeData *d = prepare(904);
    ASSERT_EQ(d->n_pucch, 2);
    // A second entry for the released UE, as a stale copy would have.
    LteCell *cell = cells[0];
    PucchState *st = cell->ulp.pucch_st[904 % UL_PREP_SLOTS];
    ASSERT_NE(st, nullptr);
    const int ia = st[0].ue == a ? 0 : 1;
    st[1 - ia] = st[ia];
    d->pucch[1 - ia] = d->pucch[ia];
    rx_pucch_results(cell, 904, d, 1);
    EXPECT_EQ(a->free_deferred, 1);
    EXPECT_EQ(enb_find_ue_by_id(enb, id_a, true, true), &a->c);
    lte_ul_work_list_clear(d);
    sd_tti = -1;
    enb_ue_free_deferred_run(enb);
    EXPECT_EQ(enb_find_ue_by_id(enb, id_a, true, true), nullptr);
    ue_free(b);
}

TEST_F(PucchResult, ResultOfAFreedUeIsDiscarded)
{
    LteUeCtx *u = ue();
    book(u->c.serv_cells[0], 0, 804);
    LteUlSubframeData *d = prepare(804);
    ASSERT_EQ(d->n_pucch, 1);
    ue_free(u);
    f1(&d->pucch[0], 0, 1, 1);
    finish();
    EXPECT_EQ(cells[0]->ulp.pucch_lost_ue, 1);
}

// Wideband CQI: 4 bits in transmission mode 1; mode 4 with two ports at
// rank 2: CQI, the 3-bit spatial differential CQI, then the 1-bit PMI.
TEST_F(PucchResult, WidebandCqiReports)
{
    LteUeCtx *u = ue(UE_STATE_CONNECTED, 1);
    UeServCell *sc = u->c.serv_cells[0];
    const uint8_t cqi9[4] = {1, 0, 0, 1};
    ue_set_wideband_cqi(u, sc, cqi9, 4);
    EXPECT_EQ(sc->wb_cqi, 9);
    EXPECT_NEAR(sc->dl_bits_per_re, sc_dl_link_efficiency(sc), 1e-6);

    cells[0]->csi.n_antenna_dl = 2;
    sc->tm = 4;
    sc->ri = 2;
    // CQI 12, differential 5 (-3), PMI 1.
    const uint8_t r2[8] = {1, 1, 0, 0, 1, 0, 1, 1};
    ue_set_wideband_cqi(u, sc, r2, 8);
    EXPECT_EQ(sc->wb_cqi, 12);
    EXPECT_EQ(sc->res.wb_cqi_cw1, 9);
    EXPECT_EQ(sc->pmi, 1);
    EXPECT_NEAR(sc->dl_bits_per_re, 2 * sc_dl_link_efficiency(sc), 1e-5);
    // Forced values replace the report.
    sc->forced_cqi = 3;
    sc->forced_pmi = 0;
    ue_set_wideband_cqi(u, sc, r2, 8);
    EXPECT_EQ(sc->wb_cqi, 3);
    EXPECT_EQ(sc->pmi, 0);
}

// HARQ-ACK carried on a PUSCH: per serving cell in order (FDD), or one
// bundled value for the whole TDD window; a lost value is DTX.
TEST_F(PucchResult, HarqAckOnPusch)
{
    LteUeCtx *u = ue();
    UeServCell *pc = u->c.serv_cells[0];
    UeServCell *scell = add_scell(u, 1);
    book(pc, 0, 204);
    book(scell, 0, 204);
    const uint8_t fdd[2] = {1, 0};
    EXPECT_EQ(ue_apply_pusch_harq_ack(u, pc, fdd, 2, 0, 0, 204), 0);
    EXPECT_EQ(pc->dl_harq[0].state, DL_DT_FREE);
    EXPECT_EQ(scell->dl_harq[0].state, DL_DT_WAIT_RETX);
    EXPECT_EQ(scell->dl_harq[0].tb[0].rv_idx, 2);
    EXPECT_EQ(pc->ack_slot[204 % UE_ACK_RING].count, 0);
    ue_free(u);

    make_tdd(0, 2);
    for (uint8_t bit : {(uint8_t)1, (uint8_t)LTE_UCI_DTX}) {
        LteUeCtx *v = ue();
        UeServCell *sc = v->c.serv_cells[0];
        for (int h = 0; h < 3; h++)
            book(sc, h, 1002, 1, h, (4 + h) % 10);
        EXPECT_EQ(ue_apply_pusch_harq_ack(v, sc, &bit, 1, 3, 3, 1002), 0);
        for (int h = 0; h < 3; h++) {
            EXPECT_EQ(sc->dl_harq[h].state, bit == 1 ? DL_DT_FREE : DL_DT_WAIT_RETX);
            if (bit != 1) {
                EXPECT_EQ(sc->dl_harq[h].tb[0].rv_idx, 0); // DTX keeps the rv
            }
        }
        ue_free(v);
    }
}

// The SCell Activation/Deactivation element takes effect when the block that
// carried it is acknowledged: the UE's applied and target bitmaps become the
// element's, a deactivated SCell leaves the scheduler, and the SCell timer is
// armed. A NACK or nothing received leaves everything for the retransmission;
// a dropped block makes the element pending again.
TEST_F(PucchResult, ScellActivationTakesEffectOnAck)
{
    struct Case {
        const char *name;
        int scell_active;  ///< SCell state before
        bool bit;          ///< the element activates the SCell
        int res;           ///< detected resource, -1 none
        int b;             ///< bit reported on it
        int n_tx;          ///< transmissions of the block
        bool applied;      ///< the bitmap took effect
        int scell_after;   ///< SCell state after
        int pending_after; ///< the element is pending again
    } cases[] = {
            {"ack activates", 0, true, 0, 1, 1, true, 0, 0},
            {"ack deactivates", 1, false, 0, 1, 1, true, 2, 0},
            {"nack leaves", 1, false, 0, 0, 1, false, 1, 0},
            {"nothing received leaves", 0, true, -1, 0, 1, false, 0, 0},
            {"dropped re-queues", 1, false, 0, 0, 4, false, 1, 1},
    };
    int tti = 4004;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LteUeCtx *u = ue();
        UeServCell *pc = u->c.serv_cells[0];
        UeServCell *scell = add_scell(u, 1);
        scell->active = (uint8_t)c.scell_active;
        if (c.scell_active == 1)
            ue_add_sched_elem(scell);
        const uint32_t bit = 1u << scell->serv_cell_index;
        const uint32_t before = c.scell_active == 1 ? bit : 0;
        u->scell_act_applied = before;
        u->scell_act_mask = c.bit ? bit : 0;
        DlDataTransfer *p = book(pc, 0, tti);
        p->tb[0].n_tx = c.n_tx;
        p->tb[0].scell_act_sent = 1;
        p->tb[0].scell_act_bits = (int32_t)(c.bit ? bit : 0);
        LteUlSubframeData *d = prepare(tti);
        ASSERT_EQ(d->n_pucch, 1);
        if (c.res >= 0)
            f1(&d->pucch[0], c.res, c.b, c.b);
        finish();
        const uint32_t want = c.applied ? (c.bit ? bit : 0) : before;
        EXPECT_EQ(u->scell_act_applied, want);
        EXPECT_EQ(lte_timer_is_active(&u->scell_act_timer), c.applied);
        if (c.applied) {
            EXPECT_EQ(u->scell_act_mask, want);
            EXPECT_EQ(u->scell_act_timer.expiry, enb->tti + 26);
        }
        EXPECT_EQ(scell->active, c.scell_after);
        if (c.scell_after == 2) {
            EXPECT_LT(scell->sched_elem_idx, 0);
        }
        EXPECT_EQ(u->sched.scell_ce_pending, c.pending_after);
        // The block stays only for a retransmission.
        EXPECT_EQ(p->tb[0].scell_act_sent, c.applied || c.pending_after ? 0 : 1);
        ue_free(u);
        tti += 10;
    }
}
