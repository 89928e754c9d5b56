// Scheduling elements: the array's growth and removal, the DL and UL
// classes, eligibility (gaps, SPS, UL delay), rate-average decay, the
// metrics, and the candidate order against an independent python sort.
#include "sched_fixture.h"
#include "test_util.h"

#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <random>
#include <sstream>
#include <string>

namespace
{

TEST(SchedElem, ArrayGrowsByDoublingAndRemovesBySwap)
{
    SchedCell t(50, 50);
    std::vector<LteUeCtx *> u;
    for (int i = 0; i < 10; i++)
        u.push_back(t.add_ue());
    EXPECT_EQ(t.cell->sched_elem_capacity, 10);
    u.push_back(t.add_ue()); // the 11th element
    EXPECT_EQ(t.cell->sched_elem_capacity, 20);
    EXPECT_EQ(t.cell->sched_elem_count, 11);
    for (int i = 0; i < 11; i++) {
        EXPECT_EQ(t.sc(u[i])->sched_elem_idx, i);
        EXPECT_EQ(t.cell->sched_elem[i].sc, t.sc(u[i]));
    }
    // Removing the last only decrements the count.
    t.del_ue(u[10]);
    EXPECT_EQ(t.cell->sched_elem_count, 10);
    // Removing element 0 moves the last one into its slot.
    t.del_ue(u[0]);
    EXPECT_EQ(t.cell->sched_elem_count, 9);
    EXPECT_EQ(t.sc(u[9])->sched_elem_idx, 0);
    EXPECT_EQ(t.cell->sched_elem[0].sc, t.sc(u[9]));
    for (int i = 0; i < t.cell->sched_elem_count; i++)
        EXPECT_EQ(t.cell->sched_elem[i].sc->sched_elem_idx, i);
    // A negative index does nothing.
    int32_t none = -1;
    ue_delete_sched_elem(t.cell, &none);
    EXPECT_EQ(t.cell->sched_elem_count, 9);
}

TEST(SchedElem, InitialCapacityFollowsUeLimit)
{
    for (auto [max, cap] : {std::pair{50, 10}, {99, 10}, {100, 10}, {500, 50}, {1500, 150}}) {
        SchedCell t(50, max);
        t.add_ue();
        EXPECT_EQ(t.cell->sched_elem_capacity, cap) << max;
    }
}

TEST(SchedElemDeath, RemovingFromEmptyArrayAborts)
{
    SchedCell t;
    LteUeCtx *ue = t.add_ue();
    int32_t idx = t.sc(ue)->sched_elem_idx;
    t.cell->sched_elem_count = 0;
    EXPECT_DEATH(ue_delete_sched_elem(t.cell, &idx), "sched_elem_count > 0");
    t.cell->sched_elem_count = 1;
}

TEST(SchedElem, ElementFilledFromUe)
{
    SchedCell t;
    LteUeCtx *ue = t.add_ue(UE_STATE_CONNECTED, 3.5f, 1.25f);
    const SchedElem *e = t.elem(ue);
    EXPECT_EQ(e->dl_sps_offset, -1);
    EXPECT_EQ(e->ul_sps_offset, -1);
    EXPECT_EQ(e->ul_always, 0);
    EXPECT_FLOAT_EQ(e->dl_eff, 3.5f);
    EXPECT_FLOAT_EQ(e->ul_eff, 1.25f);
    EXPECT_EQ(e->gap[0].len, 6);
    EXPECT_EQ(e->gap[0].offset, -1);
    EXPECT_EQ(e->gap[1].offset, -1);
    EXPECT_EQ(e->ul_req_prio, 254);
    EXPECT_EQ(e->rbs, &ue->c.rbs);
    EXPECT_EQ(e->dl_rate, &ue->sched.dl_rate);
    EXPECT_EQ(e->ul_rate, &ue->sched.ul_rate);
}

struct ClassCase {
    const char *name;
    int state;
    void (*setup)(LteCell *, LteUeCtx *);
    int dl, ul;
};

TEST(SchedElem, ClassesFirstMatchWins)
{
    const ClassCase cases[] = {
            {"idle connected", UE_STATE_CONNECTED, [](LteCell *, LteUeCtx *) {}, 1, 0},
            {"RA state", UE_STATE_RA, [](LteCell *, LteUeCtx *) {}, 0, 0},
            {"stopped", UE_STATE_STOPPED, [](LteCell *, LteUeCtx *) {}, 0, 0},
            {"msg3", UE_STATE_RECV_MSG3, [](LteCell *, LteUeCtx *) {}, 0, 0},
            {"msg3 retx", UE_STATE_RECV_MSG3,
             [](LteCell *, LteUeCtx *u) { u->sched.ul_retx_mask = 1; }, 0, 2},
            {"setup", UE_STATE_CONN_SETUP, [](LteCell *, LteUeCtx *) {}, 5, 0},
            {"setup with TA", UE_STATE_CONN_SETUP, [](LteCell *, LteUeCtx *u) { u->c.ta_due = 1; },
             2, 0},
            {"crnti CR", UE_STATE_CONNECTED,
             [](LteCell *, LteUeCtx *u) {
                 u->sched.crnti_cr_pending = 1;
                 u->sched.dl_retx_mask = 1;
                 u->sched.lcg_mask = 1;
             },
             0, 1},
            {"DL retx", UE_STATE_CONNECTED, [](LteCell *, LteUeCtx *u) { u->sched.dl_retx_mask = 1; },
             2, 0},
            {"PDCCH order", UE_STATE_CONNECTED,
             [](LteCell *, LteUeCtx *u) {
                 u->c.stop_pending = 1;
                 u->sched.ul_retx_mask = 1;
             },
             2, 0},
            {"console PDCCH order", UE_STATE_CONNECTED,
             [](LteCell *, LteUeCtx *u) { u->pdcch_order_pending = 1; }, 2, 0},
            {"SCell CE", UE_STATE_CONNECTED, [](LteCell *, LteUeCtx *u) { u->sched.scell_ce_pending = 1; },
             2, 0},
            {"forced", UE_STATE_CONNECTED,
             [](LteCell *c, LteUeCtx *) {
                 c->ueo.force_dl_schedule = 1;
                 c->ueo.force_full_bsr = 1;
             },
             3, 3},
            {"test UE", UE_STATE_CONNECTED,
             [](LteCell *c, LteUeCtx *u) {
                 c->sched.test_traffic = 1;
                 u->sched.test_ue = 1;
             },
             1, 3},
            {"test UE, traffic off", UE_STATE_CONNECTED, [](LteCell *, LteUeCtx *u) { u->sched.test_ue = 1; },
             1, 0},
            {"UL retx over forced", UE_STATE_CONNECTED,
             [](LteCell *c, LteUeCtx *u) {
                 c->ueo.force_full_bsr = 1;
                 u->sched.ul_retx_mask = 1;
             },
             1, 2},
            {"SR, no active HARQ", UE_STATE_CONNECTED, [](LteCell *, LteUeCtx *u) { u->sched.ul_req_value = 1; },
             1, 1},
            {"SR with active HARQ", UE_STATE_CONNECTED,
             [](LteCell *, LteUeCtx *u) {
                 u->sched.ul_req_value = 1;
                 u->n_ul_active = 1;
                 u->sched.lcg_mask = 1;
             },
             1, 0},
            {"BSR with active HARQ", UE_STATE_CONNECTED,
             [](LteCell *, LteUeCtx *u) {
                 u->sched.ul_req_value = 7;
                 u->n_ul_active = 1;
             },
             1, 1},
            {"aperiodic CQI", UE_STATE_CONNECTED, [](LteCell *, LteUeCtx *u) { u->sched.ap_cqi_due = 1; },
             1, 1},
            {"LCG data", UE_STATE_CONNECTED, [](LteCell *, LteUeCtx *u) { u->sched.lcg_mask = 4; }, 1, 1},
            {"no uplink", UE_STATE_CONNECTED,
             [](LteCell *, LteUeCtx *u) {
                 u->sched.no_ul_mask = 1;
                 u->sched.ul_retx_mask = 1;
             },
             1, 0},
    };
    for (const ClassCase &c : cases) {
        SchedCell t;
        LteUeCtx *ue = t.add_ue(c.state);
        c.setup(t.cell, ue);
        ue_update_sched_elem(t.sc(ue));
        EXPECT_EQ(t.elem(ue)->dl_class, c.dl) << c.name;
        EXPECT_EQ(t.elem(ue)->ul_class, c.ul) << c.name;
    }
}

TEST(SchedElem, SchedulingRequestSetsEveryElement)
{
    SchedCell t;
    LteUeCtx *ue = t.add_ue();
    ue_set_ul_sched_request(ue, 1, 1);
    EXPECT_EQ(t.elem(ue)->ul_req_prio, 1);
    EXPECT_EQ(t.elem(ue)->ul_class, SCHED_UL_REQUEST);
    EXPECT_EQ(sched_elem_ul_prio(t.elem(ue), 0, 4), 1);
    // With a UL HARQ process active the SR waits.
    ue->n_ul_active = 1;
    ue_set_ul_sched_request(ue, 1, 1);
    EXPECT_EQ(t.elem(ue)->ul_class, SCHED_UL_NONE);
    ue->n_ul_active = 0;
    ue_set_ul_sched_request(ue, 0, 254);
    EXPECT_EQ(t.elem(ue)->ul_class, SCHED_UL_NONE);
    EXPECT_EQ(sched_elem_ul_prio(t.elem(ue), 0, 4), -1);
}

TEST(SchedElem, DlPriorityFromDataAndSps)
{
    SchedCell t;
    LteUeCtx *ue = t.add_ue();
    SchedElem *e = t.elem(ue);
    EXPECT_EQ(sched_elem_dl_prio(e, 0), -1); // no data
    t.give_dl_data(ue, 9, 3, /*sps=*/true);
    EXPECT_EQ(sched_elem_dl_prio(e, 0), 9);
    e->dl_sps_offset = 2;
    e->dl_sps_interval = 20;
    // Only the SPS channel has data: eligible at its occasions only.
    EXPECT_EQ(sched_elem_dl_prio(e, 22), 0);
    EXPECT_EQ(sched_elem_dl_prio(e, 23), -1);
    t.give_dl_data(ue, 6, 5);
    EXPECT_EQ(sched_elem_dl_prio(e, 23), 6);
    // Urgent and forced classes ignore data; class 0 and values above 5 never.
    for (auto [cls, prio] : {std::pair{2, 0}, {3, 1}, {0, -1}, {6, -1}, {200, -1}}) {
        e->dl_class = (uint8_t)cls;
        EXPECT_EQ(sched_elem_dl_prio(e, 23), prio) << cls;
    }
    // Contention resolution and connection setup: 0 with a queued CCCH message.
    e->dl_class = SCHED_DL_CONN_SETUP;
    EXPECT_EQ(sched_elem_dl_prio(e, 23), 6);
    ue->c.rbs.ccch.count = 1;
    EXPECT_EQ(sched_elem_dl_prio(e, 23), 0);
    ue->c.rbs.ccch.count = 0;
    e->dl_class = SCHED_DL_CONT_RES;
    ue->c.rbs.uecri_pending = 1;
    EXPECT_EQ(sched_elem_dl_prio(e, 23), 0);
}

TEST(SchedElem, GapsBlockBothListsAndTheSubframeAfter)
{
    SchedCell t;
    LteUeCtx *ue = t.add_ue();
    SchedElem *e = t.elem(ue);
    e->dl_class = SCHED_DL_FORCED;
    e->ul_class = SCHED_UL_FORCED;
    e->gap[1] = {6, 40, 10};
    for (int tti = 0; tti < 80; tti++) {
        const int in_gap = (tti % 40) >= 10 && (tti % 40) < 16;
        EXPECT_EQ(sched_elem_dl_prio(e, tti), in_gap ? -1 : 1) << tti;
        // PUSCH at tti + 4 inside the gap or right after it.
        const int p = (tti + 4) % 40;
        const int ul_blocked = in_gap || (p >= 10 && p < 17);
        EXPECT_EQ(sched_elem_ul_prio(e, tti, 4), ul_blocked ? -1 : 1) << tti;
    }
    // ul_always skips the gap test at the PUSCH subframe.
    e->ul_always = 1;
    EXPECT_EQ(sched_elem_ul_prio(e, 4, 4), 1);
}

TEST(SchedElem, UlDelayNoneAndSps)
{
    SchedCell t;
    LteUeCtx *ue = t.add_ue();
    SchedElem *e = t.elem(ue);
    e->ul_class = SCHED_UL_FORCED;
    EXPECT_EQ(sched_elem_ul_prio(e, 5, -1), -1);
    e->is_br = 1;
    EXPECT_EQ(sched_elem_ul_prio(e, 5, -1), 1);
    e->is_br = 0;
    e->ul_always = 1;
    EXPECT_EQ(sched_elem_ul_prio(e, 5, -1), 1);
    e->ul_always = 0;
    e->ul_class = SCHED_UL_NONE;
    e->ul_sps_offset = 3;
    e->ul_sps_interval = 10;
    EXPECT_EQ(sched_elem_ul_prio(e, 9, 4), 0);  // PUSCH in 13: an occasion
    EXPECT_EQ(sched_elem_ul_prio(e, 10, 4), -1);
    e->ul_class = 7; // acts as a request
    e->ul_req_prio = 42;
    EXPECT_EQ(sched_elem_ul_prio(e, 10, 4), 42);
}

TEST(SchedElem, RateAverageDecaysByAlphaPowers)
{
    const int n = 50;
    SchedCell t(50, 50, n);
    LteUeCtx *ue = t.add_ue();
    RateAvg *a = &ue->sched.dl_rate;
    const double alpha = std::exp(std::log(0.01) / (n + 1));
    t.now = 0;
    rate_avg_add(a, 1000);
    EXPECT_NEAR(a->avg, 1000 * (1 - alpha), 1e-3);
    const double start = a->avg;
    for (int d : {1, 7, 49}) {
        a->avg = start;
        a->last = 100;
        t.now = 100 + d;
        EXPECT_NEAR(rate_avg_read(a), start * std::pow(alpha, d), start * 1e-5) << d;
        EXPECT_EQ(a->last, 100 + d);
    }
    // After N ticks and beyond the average is 0.
    for (int d : {50, 51, 5000}) {
        a->avg = start;
        a->last = 0;
        t.now = d;
        EXPECT_EQ(rate_avg_read(a), 0.0f) << d;
    }
}

TEST(SchedElem, MetricsUseTheApproximateReciprocal)
{
    EXPECT_EQ(sched_metric_value(1, 0.0f, 2.0f), 1e30f);
    EXPECT_EQ(sched_metric_value(0, 0.0f, 2.0f), 2.0f * 1e30f);
    EXPECT_EQ(sched_metric_value(2, 0.0f, 2.5f), 2.5f);
    EXPECT_EQ(sched_metric_value(2, 1234.0f, 2.5f), 2.5f);
    const double tol = 1.5 * std::ldexp(1.0, -12);
    for (float a : {1e-3f, 0.7f, 1.0f, 3.0f, 1234.5f, 6.1e6f}) {
        EXPECT_NEAR(sched_metric_value(1, a, 9.0f) * a, 1.0, tol) << a;
        EXPECT_NEAR(sched_metric_value(0, a, 3.0f) * a / 3.0, 1.0, tol) << a;
    }
}

TEST(SchedCandSort, OrderAndTies)
{
    // Equal metrics: the entries come out in reverse order of the source,
    // which, collected from the last element, is ascending element order.
    for (int n = 1; n <= 33; n++) {
        std::vector<SchedCandidate> v((size_t)n), s((size_t)n);
        for (int i = 0; i < n; i++)
            v[(size_t)i] = {reinterpret_cast<UeServCell *>((uintptr_t)(n - i) * 16), 3, 1.0f};
        sched_cand_sort(v.data(), v.data(), n, s.data());
        for (int i = 0; i < n; i++)
            EXPECT_EQ((uintptr_t)v[(size_t)i].sc, (uintptr_t)(i + 1) * 16) << n;
    }
    // Class ascending, then metric descending; out of place equals in place.
    std::mt19937 g(7);
    for (int n : {2, 3, 10, 101}) {
        std::vector<SchedCandidate> v((size_t)n), w, s((size_t)n), d((size_t)n);
        for (int i = 0; i < n; i++)
            v[(size_t)i] = {reinterpret_cast<UeServCell *>((uintptr_t)(i + 1) * 16),
                            (uint8_t)(g() % 4), (float)(g() % 5)};
        w = v;
        sched_cand_sort(v.data(), v.data(), n, s.data());
        sched_cand_sort(d.data(), w.data(), n, s.data());
        for (int i = 0; i + 1 < n; i++) {
            const SchedCandidate &a = v[(size_t)i], &b = v[(size_t)i + 1];
            EXPECT_TRUE(a.prio < b.prio || (a.prio == b.prio && a.metric > b.metric) ||
                        (a.prio == b.prio && a.metric == b.metric && a.sc > b.sc));
            EXPECT_EQ(v[(size_t)i].sc, d[(size_t)i].sc);
        }
    }
}

// The DL list of a random snapshot against the python reference sort. The
// approximate reciprocal's relative error (at most 1.5 x 2^-12) is the
// metric tolerance; snapshots with two metrics of one class closer than
// 1e-3 (relative) are redrawn, so that the order is defined, except exact
// ties that involve no reciprocal (zero averages, "mt"): those must come out
// in element order.
TEST(SchedBuildList, OrderAndMetricsMatchPythonReference)
{
    if (access("/usr/bin/python3", X_OK) != 0)
        NORVEX_SKIP("/usr/bin/python3 not available");
    const std::string script = norvex_test::data_path("sched_order_ref.py");
    if (script.empty())
        NORVEX_SKIP(norvex_test::data_missing("sched_order_ref.py"));
    const char *names[] = {"pf", "rr", "mt"};
    std::mt19937 g(42);
    for (int metric = 0; metric < 3; metric++) {
        for (int round = 0; round < 4; round++) {
            SchedCell t(50, 200, 50, metric);
            const int n = 5 + (int)(g() % 60);
            struct Row {
                int prio;
                float avg, eff;
            };
            std::vector<Row> rows;
            for (bool ok = false; !ok;) {
                rows.clear();
                for (int i = 0; i < n; i++) {
                    const int k = (int)(g() % 30);
                    rows.push_back({(int)(g() % 5) - 1, k < 4 ? 0.0f : (float)(k * 97),
                                    0.25f * (float)(1 + g() % 24)});
                }
                ok = true;
                for (int i = 0; i < n && ok; i++)
                    for (int j = i + 1; j < n && ok; j++) {
                        const Row &a = rows[(size_t)i], &b = rows[(size_t)j];
                        if (a.prio != b.prio || a.prio < 0)
                            continue;
                        auto m = [&](const Row &r) {
                            const double u = r.avg <= 0 ? 1e30 : 1.0 / r.avg;
                            return metric == 1 ? u : metric == 2 ? (double)r.eff : r.eff * u;
                        };
                        const double ma = m(a), mb = m(b);
                        const bool exact = (a.avg <= 0 && b.avg <= 0) || metric == 2;
                        if (!(exact && ma == mb) && std::fabs(ma - mb) < 1e-3 * std::max(ma, mb))
                            ok = false;
                    }
            }
            std::ostringstream in;
            for (int i = 0; i < n; i++) {
                const Row &r = rows[(size_t)i];
                LteUeCtx *ue = t.add_ue(UE_STATE_CONNECTED, r.eff, r.eff);
                SchedElem *e = t.elem(ue);
                e->dl_class = SCHED_DL_NORMAL;
                if (r.prio >= 0)
                    t.give_dl_data(ue, r.prio);
                ue->sched.dl_rate.avg = r.avg;
                ue->sched.dl_rate.last = t.now;
                in << i << ' ' << r.prio << ' ' << r.avg << ' ' << r.eff << '\n';
            }
            // Private to this process: both program variants run this at once.
            std::string tmp = ::testing::TempDir() + "sched_snapshot_XXXXXX";
            {
                const int fd = mkstemp(tmp.data());
                ASSERT_GE(fd, 0);
                FILE *f = fdopen(fd, "w");
                ASSERT_TRUE(f);
                fputs(in.str().c_str(), f);
                fclose(f);
            }
            int status = 0;
            const std::string out = norvex_test::run_command(
                    "/usr/bin/python3 " + script + " " + names[metric] + " < " + tmp, &status);
            unlink(tmp.c_str());
            ASSERT_EQ(status, 0);
            SchedCandidate *dl, *ul;
            int nd, nu, cc[2];
            uint64_t edge[2];
            ue_build_sched_list(t.cell, true, false, 4, &dl, &nd, &ul, &nu, cc, edge);
            EXPECT_EQ(ul, nullptr);
            EXPECT_EQ(nu, 0);
            EXPECT_EQ(cc[0], nd); // no cell-edge UE
            std::istringstream ref(out);
            int idx, k = 0;
            double m;
            while (ref >> idx >> m) {
                ASSERT_LT(k, nd);
                EXPECT_EQ(dl[k].sc, t.sc(t.ues[(size_t)idx]))
                        << names[metric] << " pos " << k << " ref " << idx << " m " << m
                        << " got m " << dl[k].metric << " prio " << (int)dl[k].prio << " eff "
                        << rows[(size_t)idx].eff << " avg " << rows[(size_t)idx].avg;
                EXPECT_NEAR(dl[k].metric / m, 1.0, 1.5 * std::ldexp(1.0, -12) + 1e-7)
                        << names[metric];
                EXPECT_EQ(dl[k].prio, rows[(size_t)idx].prio);
                k++;
            }
            EXPECT_EQ(k, nd);
        }
    }
}

TEST(SchedBuildList, UlListAndEdgeMasks)
{
    SchedCell t;
    LteUeCtx *a = t.add_ue(), *b = t.add_ue(), *c = t.add_ue();
    t.sc(b)->icic_edge_mask = 0x10;
    t.sc(c)->icic_edge_mask = 0x3;
    for (LteUeCtx *u : {a, b, c})
        ue_set_ul_sched_request(u, 5, 3);
    ue_set_ul_sched_request(b, 5, 2);
    SchedCandidate *dl, *ul;
    int nd, nu, cc[2];
    uint64_t edge[2];
    ue_build_sched_list(t.cell, false, true, 4, &dl, &nd, &ul, &nu, cc, edge);
    EXPECT_EQ(dl, nullptr);
    ASSERT_EQ(nu, 3);
    EXPECT_EQ(ul[0].sc, t.sc(b)); // class 2 first, then a before c (equal metrics)
    EXPECT_EQ(ul[1].sc, t.sc(a));
    EXPECT_EQ(ul[2].sc, t.sc(c));
    EXPECT_EQ(cc[1], 1);
    EXPECT_EQ(edge[1], 0x13u);
    // No UL grant in the TTI: no UL candidate.
    ue_build_sched_list(t.cell, false, true, -1, &dl, &nd, &ul, &nu, cc, edge);
    EXPECT_EQ(nu, 0);
}

} // namespace
