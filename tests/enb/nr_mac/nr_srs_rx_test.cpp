// SRS reception and uplink measurements of NR UEs on an in-process TDD cell
// (DDDSU at 30 kHz): the periodic SRS of a UE prepared, slot start after
// slot start, in exactly the slots and symbols with the frequency positions
// that an independent python model of TS 38.214 6.2.1 and TS 38.211
// 6.4.1.4 gives (nr_srs_model.py); the aperiodic request of a UL grant with
// its occupancy; the SRS results in the UE's UL carrier state; the uplink
// SNR filter against hand-computed steps; the SUL/NUL choice thresholds;
// the next repetition of a UL HARQ process; the UL Tx switching map.
#include "enb/nr_mac/nr_srs_rx.h"

#include "../nr_cell/nr_cell_fixture.h"
#include "test_util.h"

#include "enb/engine/tti.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/ul_harq.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_mac/nr_pucch_rx.h"
#include "enb/nr_mac/nr_pusch_rx.h"
#include "enb/nr_mac/nr_ul_alloc.h"
#include "enb/nr_mac/nr_ul_rx.h"
#include "enb/nr_rrc/nr_link_eff.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/nr_rrc/nr_ue_srs.h"
#include "libcutils/alloc.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace
{

using nr_cell_test::nr_cell_keys;
using nr_cell_test::NrCellEnb;

std::string
cell_text(const std::string &srs)
{
    return "{cell_id: 1, rf_port: 0, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " +
           nr_cell_keys + ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]" +
           (srs.empty() ? "" : ", srs: {" + srs + "}") + "}";
}

// What one SRS record asks the demodulator for.
struct Rec {
    int64_t slot;
    int l0, n_symb, first_rb, n_rb;
    bool operator<(const Rec &o) const
    {
        return std::tie(slot, l0, first_rb) < std::tie(o.slot, o.l0, o.first_rb);
    }
    bool operator==(const Rec &o) const
    {
        return slot == o.slot && l0 == o.l0 && n_symb == o.n_symb && first_rb == o.first_rb &&
               n_rb == o.n_rb;
    }
};

std::ostream &
operator<<(std::ostream &os, const Rec &r)
{
    return os << "{slot " << r.slot << " l0 " << r.l0 << " n " << r.n_symb << " rb " << r.first_rb
              << ":" << r.n_rb << "}";
}

class NrSrsRxTest : public NrCellEnb
{
  protected:
    void TearDown() override
    {
        for (NrUeCtx *u : ues)
            nr_ue_free(u);
        NrCellEnb::TearDown();
    }
    NrCell *cell()
    {
        return nr_cell(0);
    }
    NrUeCtx *new_ue(bool with_srs = true)
    {
        NrUeCtx *u = nr_ue_alloc1(cell(), -1, nullptr, 0, 0);
        EXPECT_NE(u, nullptr);
        if (!u)
            return nullptr;
        ues.push_back(u);
        // A new context is disconnected: nothing is received from it.
        enb_set_ue_state(&u->c, UE_STATE_CONNECTED);
        if (with_srs) {
            EXPECT_EQ(nr_ue_allocate_srs(u, u->serv_cells[0]), 0);
        }
        return u;
    }
    static NrUeUlBwp *ub(NrUeCtx *u)
    {
        return u->serv_cells[0]->ul.cur_ul_bwp;
    }
    static NrUeSrsResource *res(NrUeCtx *u)
    {
        return static_cast<NrUeSrsResource *>(ub(u)->srs_resources);
    }
    static NrUeSrsResourceSet *sets(NrUeCtx *u)
    {
        return static_cast<NrUeSrsResourceSet *>(ub(u)->srs_sets);
    }
    // Runs the slot start of @p n UL slots from UL slot @p first on; each
    // SRS record prepared goes to @p fn with its slot (which may keep it by
    // clearing the record), then the receive side's share is freed.
    void run_slots(int first, int n, const std::function<void(int64_t, NrSrsRx &)> &fn = {})
    {
        NrCell *c = cell();
        const int uspf = 10 << c->ul_mu;
        RfPort *port = c->cell_common.rf_port;
        for (int step = 0; step < n; step++) {
            const int ul = first + step;
            nr_cell_slot_event(c, (ul / uspf) % 1024, ul % uspf, (int64_t)(pos_++) * 23040);
            nr_cell_slot_start(c);
            int idx = 0;
            while (dsu_ring_read_wait(c->demod_ring, &idx, 0) > 0) {
                NrUlRxSlot *r = &c->ul_rx_slots[idx];
                if (r->slot >= 0)
                    prepared_.insert(r->slot);
                for (int i = 0; i < r->n_pusch; i++)
                    nr_pusch_rx_free(&r->pusch[i]);
                for (int i = 0; i < r->n_pucch; i++)
                    nr_pucch_rx_free(&r->pucch[i]);
                for (int i = 0; i < r->n_srs; i++) {
                    if (fn)
                        fn(r->slot, r->srs[i]);
                    nr_srs_rx_free(&r->srs[i]);
                }
                tvk_free(r->pusch);
                tvk_free(r->pucch);
                tvk_free(r->srs);
                r->pusch = nullptr;
                r->pucch = nullptr;
                r->srs = nullptr;
                r->n_pusch = r->pusch_cap = r->n_pucch = r->pucch_cap = r->n_srs = r->srs_cap = 0;
                dsu_ring_read_done(c->demod_ring, 1);
            }
            nr_prepare_dl_tx(c);
            EnbDlPortList *h = port->dl_list;
            port->dl_list = nullptr;
            if (h) {
                nr_dl_port_desc_free(&h->nr);
                tvk_free(h);
            }
        }
    }
    // The UE whose SRS a record asks for.
    static NrUeCtx *owner(const NrSrsRx &d)
    {
        const NrSrsReq *q = static_cast<const NrSrsReq *>(d.owner_ref);
        return q && q->ul ? q->ul->sc->ue_state : nullptr;
    }
    // Hands @p d back as the demodulator's kind-9 result.
    void deliver(const NrSrsRx &d)
    {
        EnbRxPayload p = {};
        p.sub_kind = NR_DEMOD_EV_SRS;
        p.count = 1;
        p.ptr = tvk_memdup(&d, sizeof(d));
        nr_handle_rx_event(cell(), &p, 0);
    }

    std::vector<NrUeCtx *> ues;
    std::set<int64_t> prepared_;
    int64_t pos_ = 1;
};

/* ---- Periodic SRS against the standard's model ---- */

struct PeriodicCase {
    const char *name;
    int period, n_symb, rep, c_srs, b_srs, b_hop, srs_symbols;
};

class NrSrsPeriodic : public NrSrsRxTest, public testing::WithParamInterface<PeriodicCase>
{
};

// The SRS of one UE over two periods: its records, slot by slot, are the
// groups of symbols and frequency positions of the model; each carries the
// resource's comb, comb offset, cyclic shift, ports and sequence identity.
TEST_P(NrSrsPeriodic, SlotsAndPositions)
{
    const PeriodicCase &k = GetParam();
    if (access("/usr/bin/python3", X_OK) != 0)
        NORVEX_SKIP("/usr/bin/python3 is missing");
    NORVEX_REQUIRE_DATA(table, "3gpp/nr/nr_srs_bandwidth_config.txt");
    char keys[512];
    snprintf(keys, sizeof(keys),
             "srs_symbols: [0, 0, 0, 0, %d], srs_resource: [{srs_resource_id: 0,"
             " resource_type: 'periodic', period: %d, n_symb: %d, repetition_factor: %d,"
             " c_srs: %d, b_srs: %d, b_hop: %d}], srs_resource_set: [{srs_resource_id_list: [0]}]",
             k.srs_symbols, k.period, k.n_symb, k.rep, k.c_srs, k.b_srs, k.b_hop);
    build(cell_text(keys));
    ASSERT_NE(enb, nullptr);
    NrUeCtx *u = new_ue();
    ASSERT_NE(u, nullptr);
    ASSERT_EQ(ub(u)->ue_srs_resource_count, 1);
    const NrUeSrsResource r = res(u)[0];
    const NrSrsResourceCfg *t = nr_ue_srs_rsc_cfg(ub(u), &res(u)[0]);
    ASSERT_GE(r.srs_bitmap_index, 0);

    // The occupancy map of the UE's periodic SRS names its place.
    std::vector<uint8_t> map((size_t)cell()->ul_bwp[0].srs.alloc.n_srs, 0);
    mark_srs_slots(sets(u), ub(u)->ue_srs_resource_set_count, res(u), map.data());
    for (size_t i = 0; i < map.size(); i++)
        EXPECT_EQ(map[i], (int)i == r.srs_bitmap_index ? 1 : 0);

    const int uspf = 10 << cell()->ul_mu;
    std::vector<Rec> got;
    run_slots(5 * uspf, 2 * k.period + 4, [&](int64_t slot, NrSrsRx &d) {
        if (owner(d) != u)
            return;
        got.push_back({slot, d.start_symb, d.n_symb, d.start_prb, d.l_crb});
        EXPECT_EQ(d.n_ports, 1 << r.ports);
        EXPECT_EQ(d.comb, t->comb_size);
        EXPECT_EQ(d.comb_offset, r.comb_offset);
        EXPECT_EQ(d.cyclic_shift, r.cyclic_shift);
        EXPECT_EQ(d.seq_id, t->n_id);
        EXPECT_EQ(d.hopping_mode, t->hopping);
        EXPECT_EQ(d.n_resources, 0); // codebook usage
    });
    ASSERT_FALSE(prepared_.empty());
    const int64_t first = *prepared_.begin(), last = *prepared_.rbegin();
    ASSERT_EQ((int64_t)prepared_.size(), last - first + 1) << "prepared slots not contiguous";

    std::ostringstream in;
    in << first << " " << (last - first + 1) << " " << t->period << " " << r.slot_offset << " "
       << k.n_symb << " " << k.rep << " " << (int)r.start_symb << " " << (int)t->c_srs << " "
       << (int)t->b_srs << " " << (int)t->b_hop << " " << r.freq_pos << " "
       << t->freq_base + t->n_shift << "\n";
    const std::string in_path = "/tmp/nr_srs_model_" + std::to_string(getpid()) + ".txt";
    std::ofstream(in_path) << in.str();
    int st = 0;
    const std::string out = norvex_test::run_command(
            "/usr/bin/python3 " + std::string(NORVEX_SOURCE_DIR) +
                    "/tests/enb/nr_mac/nr_srs_model.py " + table + " < " + in_path,
            &st);
    unlink(in_path.c_str());
    ASSERT_EQ(st, 0) << out;
    std::vector<Rec> want;
    std::istringstream ss(out);
    Rec w;
    while (ss >> w.slot >> w.l0 >> w.n_symb >> w.first_rb >> w.n_rb)
        want.push_back(w);
    ASSERT_GE(want.size(), 2u) << "the model expects too little: " << in.str();
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << in.str();
}

INSTANTIATE_TEST_SUITE_P(
        Cases, NrSrsPeriodic,
        testing::Values(PeriodicCase{"wideband_p5", 5, 1, 1, 13, 0, 0, 1},
                        PeriodicCase{"hop_symbols_p10", 10, 2, 1, 13, 2, 0, 2},
                        PeriodicCase{"repetition_p20", 20, 2, 2, 13, 1, 0, 2},
                        PeriodicCase{"partial_hop_p5", 5, 1, 1, 13, 3, 1, 2},
                        PeriodicCase{"hop_four_symbols_p10", 10, 4, 2, 9, 3, 0, 4}),
        [](const testing::TestParamInfo<PeriodicCase> &i) { return std::string(i.param.name); });

/* ---- Aperiodic SRS ---- */

// A grant's SRS request takes a free comb offset in the set's target slot:
// a second UE on the same place is refused, one on the other comb offset
// is not, a target without SRS symbols is refused; the triggered SRS is
// received in its target slot, once, and the sets become idle again.
TEST_F(NrSrsRxTest, AperiodicRequestAndReception)
{
    build(cell_text("srs_symbols: [0, 0, 0, 0, 1], srs_resource: [{srs_resource_id: 0}],"
                    " srs_resource_set: [{srs_resource_id_list: [0], slot_offset: 7}]"));
    ASSERT_NE(enb, nullptr);
    NrUeCtx *u1 = new_ue(), *u2 = new_ue(), *u3 = new_ue(), *u4 = new_ue();
    ASSERT_TRUE(u1 && u2 && u3 && u4);
    for (NrUeCtx *u : {u1, u2, u3, u4}) {
        ASSERT_EQ(ub(u)->ue_srs_resource_set_count, 1);
        res(u)[0].comb_offset = 0;
        res(u)[0].freq_pos = 0;
    }
    res(u3)[0].comb_offset = 1;
    sets(u4)[0].slot_offset = 6; // its target is no SRS slot

    const int uspf = 10 << cell()->ul_mu;
    run_slots(5 * uspf, 3); // the UL slot 5 uspf + 2: its slot + 7 is the U slot
    const int64_t now = cell()->ul_cur_slot;
    ASSERT_EQ(now % 5, 2);
    EXPECT_EQ(nr_ue_aperiodic_srs_request(u1->serv_cells[0]), 0) << "nothing requested yet";
    for (NrUeCtx *u : {u1, u2, u3, u4})
        sets(u)[0].ap_state = NR_SRS_AP_REQUESTED;
    EXPECT_EQ(nr_ue_aperiodic_srs_request(u1->serv_cells[0]), 1);
    EXPECT_EQ(nr_ue_aperiodic_srs_request(u2->serv_cells[0]), 0);
    EXPECT_EQ(nr_ue_aperiodic_srs_request(u3->serv_cells[0]), 1);
    EXPECT_EQ(nr_ue_aperiodic_srs_request(u4->serv_cells[0]), 0);
    EXPECT_EQ(sets(u1)[0].ap_state, NR_SRS_AP_TRIGGERED);
    EXPECT_EQ(sets(u1)[0].ap_slot, now + 7);
    EXPECT_EQ(sets(u2)[0].ap_state, NR_SRS_AP_REQUESTED);

    std::vector<std::pair<NrUeCtx *, int64_t>> got;
    run_slots((int)now + 1, 12, [&](int64_t slot, NrSrsRx &d) {
        got.push_back({owner(d), slot});
        EXPECT_EQ(d.start_symb, 13);
        EXPECT_EQ(d.n_symb, 1);
        EXPECT_EQ(d.comb_offset, owner(d) == u3 ? 1 : 0);
    });
    ASSERT_EQ(got.size(), 2u);
    for (const auto &g : got) {
        EXPECT_TRUE(g.first == u1 || g.first == u3);
        EXPECT_EQ(g.second, now + 7);
    }
    EXPECT_EQ(sets(u1)[0].ap_state, NR_SRS_AP_IDLE);
    EXPECT_EQ(sets(u3)[0].ap_state, NR_SRS_AP_IDLE);
}

/* ---- SRS results ---- */

struct ResultCase {
    const char *name;
    const char *usage;
    bool stored;
};

class NrSrsResult : public NrSrsRxTest, public testing::WithParamInterface<ResultCase>
{
};

// A received SRS of the set that gives the PUSCH its precoding sets the
// rank, TPMI and uplink CQI of the UE's UL carrier state; any SRS feeds the
// UE's timing advance; a result of an older SRS placement, or of a UE gone
// since, changes nothing.
TEST_P(NrSrsResult, UpdatesCarrierState)
{
    const ResultCase &k = GetParam();
    build(cell_text(std::string("srs_symbols: [0, 0, 0, 0, 1], srs_resource: [{srs_resource_id:"
                                " 0, resource_type: 'periodic', period: 5}], srs_resource_set:"
                                " [{srs_resource_id_list: [0], usage: '") +
                    k.usage + "'}]"));
    ASSERT_NE(enb, nullptr);
    NrUeCtx *u = new_ue();
    ASSERT_NE(u, nullptr);
    // The records kept: their requests go with them.
    struct Kept {
        std::vector<NrSrsRx> v;
        NrSrsRx take(size_t i)
        {
            NrSrsRx d = v[i];
            v[i].owner_ref = nullptr;
            return d;
        }
        ~Kept()
        {
            for (NrSrsRx &d : v)
                nr_srs_rx_free(&d);
        }
    } kept;
    run_slots(50, 17, [&](int64_t, NrSrsRx &d) {
        if (owner(d) == u) {
            kept.v.push_back(d);
            d.owner_ref = nullptr;
        }
    });
    ASSERT_GE(kept.v.size(), 3u);
    NrUeUlCarrier *ul = &u->serv_cells[0]->ul;
    EXPECT_EQ(ul->srs_csi.valid, 0);

    NrSrsRx d = kept.take(0);
    d.valid = 1;
    d.rank = 1;
    d.precoder = 0;
    d.cqi = 11;
    d.snr_db = 21;
    d.timing_offset = 2.5f;
    const int n_ta = u->ta_accum.count;
    deliver(d);
    EXPECT_EQ(cell()->srs_rx, 1);
    EXPECT_EQ(u->ta_accum.count, n_ta + 1);
    EXPECT_FLOAT_EQ(u->ta_accum.sum, 2.5f);
    EXPECT_EQ(ul->srs_csi.valid, k.stored ? 1 : 0);
    if (k.stored) {
        EXPECT_EQ(ul->srs_csi.rank, 1);
        EXPECT_EQ(ul->srs_csi.cqi, 11);
        EXPECT_EQ(ul->srs_tpmi, 0);
    }

    // The placement changes: the next result is of the older one.
    ul->srs_csi.valid = 0;
    ul->srs_gen++;
    d = kept.take(1);
    d.valid = 1;
    d.rank = 1;
    d.cqi = 4;
    deliver(d);
    EXPECT_EQ(ul->srs_csi.valid, 0);

    // The UE goes before its last result comes back.
    d = kept.take(2);
    d.valid = 1;
    d.rank = 1;
    ues.erase(std::find(ues.begin(), ues.end(), u));
    nr_ue_free(u);
    deliver(d);
    EXPECT_EQ(cell()->srs_rx, 2);
}

INSTANTIATE_TEST_SUITE_P(
        Cases, NrSrsResult,
        testing::Values(ResultCase{"codebook", "codebook", true},
                        ResultCase{"antenna_switching", "antenna_switching", false}),
        [](const testing::TestParamInfo<ResultCase> &i) { return std::string(i.param.name); });

/* ---- Uplink SNR ---- */

// The filters over hand-computed steps (factor 0.5, power offset 10 dB):
// the first PUSCH starts them 3 dB low, clamped; then each step moves them
// half way to the clamped value.
TEST_F(NrSrsRxTest, SnrFilterSteps)
{
    build(cell_text(""));
    ASSERT_NE(enb, nullptr);
    NrUeCtx *u = new_ue(false);
    ASSERT_NE(u, nullptr);
    NrUeUlCarrier *ul = &u->serv_cells[0]->ul;
    struct Step {
        float snr, epre, filt, epre_filt;
    };
    const Step steps[] = {
            {40, -90, 27.0f, -80.0f},   // start: 30 - 3
            {40, -86, 28.5f, -78.0f},   // 27 + (30 - 27) / 2; -80 + (-76 + 80) / 2
            {0, -90, 14.25f, -79.0f},   // 28.5 + (0 - 28.5) / 2
            {-20, -90, 4.625f, -79.5f}, // 14.25 + (-5 - 14.25) / 2
    };
    float avg = 0;
    for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); i++) {
        const Step &s = steps[i];
        nr_ul_update_snr(0.5f, ul, 4, 10.0f, s.snr, s.epre);
        EXPECT_FLOAT_EQ(ul->snr, s.filt) << i;
        EXPECT_FLOAT_EQ(ul->snr_avg2, s.filt) << i;
        EXPECT_FLOAT_EQ(ul->epre_filt, s.epre_filt) << i;
        EXPECT_FLOAT_EQ(ul->snr_last, s.snr) << i;
        EXPECT_FLOAT_EQ(ul->epre_last, s.epre + 10.0f) << i;
        EXPECT_FLOAT_EQ(ul->epre_raw, s.epre) << i;
        // The efficiency follows the filtered SNR; its average by 0.1.
        EXPECT_FLOAT_EQ(ul->ul_eff, nr_ul_estimate_efficiency(ul, 0)) << i;
        avg = i == 0 ? ul->ul_eff : 0.1f * ul->ul_eff + 0.9f * avg;
        EXPECT_NEAR(ul->ul_eff_avg, avg, 1e-5) << i;
    }
    const NrSchedElem *e = &cell()->sched_elems[u->serv_cells[0]->sched_elem_index];
    EXPECT_FLOAT_EQ(e->ul_efficiency, ul->ul_eff);
}

// A UE short of power headroom for its PRBs: its SNR counts what it lacked
// (8 PRBs, 3 dB headroom: 10 log10(8) - 3 dB more).
TEST_F(NrSrsRxTest, SnrPowerHeadroomCorrection)
{
    build(cell_text(""));
    ASSERT_NE(enb, nullptr);
    ASSERT_EQ(cell()->pusch.phr_link_adaptation, 1);
    NrUeCtx *u = new_ue(false);
    ASSERT_NE(u, nullptr);
    NrUeUlCarrier *ul = &u->serv_cells[0]->ul;
    ul->cur_ul_bwp->phr_received = 1;
    ul->cur_ul_bwp->ph_db = 3;
    nr_ul_update_snr(0.5f, ul, 8, 0, 10, -90);
    EXPECT_NEAR(ul->snr, 10 + 10 * std::log10(8.0) - 3 - 3, 0.01);
    EXPECT_FLOAT_EQ(ul->snr_last, 10);
    // Enough headroom: no correction.
    NrUeCtx *v = new_ue(false);
    ASSERT_NE(v, nullptr);
    NrUeUlCarrier *vl = &v->serv_cells[0]->ul;
    vl->cur_ul_bwp->phr_received = 1;
    vl->cur_ul_bwp->ph_db = 20;
    nr_ul_update_snr(0.5f, vl, 8, 0, 10, -90);
    EXPECT_FLOAT_EQ(vl->snr, 7);
}

// The table-driven decibels stay within 0.27 dB of 10 log10(n).
TEST(NrSrsDb10, WithinTable)
{
    for (int n = 1; n <= 275; n++)
        EXPECT_NEAR(nr_srs_db10(n), 10 * std::log10((double)n), 0.27) << n;
    EXPECT_NEAR(nr_srs_db10(8), 9.0309, 1e-4);
}

// The SUL/NUL choice of a connected UE with threshold 0 dB and hysteresis
// 9 dB: below -4.5 dB on the NUL it moves to the SUL, above 4.5 dB on the
// SUL back to the NUL (factor 1: the filtered SNR is the last one).
TEST_F(NrSrsRxTest, SulNulThresholds)
{
    build(cell_text(""));
    ASSERT_NE(enb, nullptr);
    NrCell *c = cell();
    NrUeCtx *u = new_ue(false);
    ASSERT_NE(u, nullptr);
    NrUeServCell *sc = u->serv_cells[0];
    // The cell as the source of a supplementary uplink on itself.
    c->sul_config.type = NR_SUL_SOURCE;
    c->sul.pusch_switch_snr_threshold = 0;
    c->sul.pusch_switch_hysteresis = 9;
    sc->sul.cell = c;
    sc->sul.sc = sc;
    sc->sul.enabled = 1;
    sc->pusch_ul = &sc->ul;
    struct Row {
        bool on_sul; // the PUSCH's carrier
        float snr;
        bool sul_after;
    };
    const Row rows[] = {
            {false, 10, false}, // first PUSCH: 7 dB
            {false, -4.4f, false}, {false, -4.6f, true},
            {false, -30, true}, // the NUL is no longer the current carrier
            {true, 1, true},    // first SUL PUSCH: -2 dB
            {true, 4.4f, true},    {true, 4.6f, false},
            {true, -30, false},
    };
    for (const Row &r : rows) {
        nr_ul_update_snr(1.0f, r.on_sul ? &sc->sul : &sc->ul, 4, 0, r.snr, -90);
        EXPECT_EQ(sc->pusch_ul == &sc->sul, r.sul_after) << r.snr;
        EXPECT_EQ(sc->ul_carrier_switch_pending, 0);
    }
    // Not while the UE is being set up.
    enb_set_ue_state(&u->c, UE_STATE_CONN_SETUP);
    nr_ul_update_snr(1.0f, &sc->ul, 4, 0, -20, -90);
    EXPECT_EQ(sc->pusch_ul, &sc->ul);
    sc->sul.enabled = 0;
    c->sul_config.type = 0;
}

/* ---- Repetitions and UL Tx switching map ---- */

struct RepCase {
    const char *name;
    int start_symb, avail_only, msg3, rv, n_rep, cur_rep;
    int rx_slot, want_slot, want_cur, want_rv;
};

class NrUlNextRep : public NrSrsRxTest, public testing::WithParamInterface<RepCase>
{
};

// DDDSU: from the U slot a PUSCH of 14 symbols next fits in the next U
// slot, one of the last 2 symbols already in the S slot; the slots passed
// count as repetitions unless only available slots count or it is msg3.
TEST_P(NrUlNextRep, Step)
{
    const RepCase &k = GetParam();
    build(cell_text(""));
    ASSERT_NE(enb, nullptr);
    NrUlDataTransfer dt = {};
    dt.start_symb = (uint8_t)k.start_symb;
    dt.msg3 = (uint8_t)k.msg3;
    dt.rv = (uint8_t)k.rv;
    dt.n_rep = (uint8_t)k.n_rep;
    dt.cur_rep = (uint8_t)k.cur_rep;
    dt.rx_slot = k.rx_slot;
    dt.new_data = 1;
    nr_ul_harq_next_rep(cell(), &dt, 0, k.avail_only);
    EXPECT_EQ(dt.rx_slot, k.want_slot);
    EXPECT_EQ(dt.cur_rep, k.want_cur);
    EXPECT_EQ(dt.rv, k.want_rv);
    EXPECT_EQ(dt.new_data, k.cur_rep < k.n_rep ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
        Cases, NrUlNextRep,
        testing::Values(RepCase{"avail_only", 0, 1, 0, 0, 8, 1, 44, 49, 1, 2},
                        RepCase{"counted", 0, 0, 0, 0, 8, 1, 44, 49, 5, 2},
                        RepCase{"msg3_not_counted", 0, 0, 1, 2, 4, 1, 44, 49, 1, 3},
                        RepCase{"s_slot_fits", 12, 0, 0, 0, 8, 1, 44, 48, 4, 0},
                        RepCase{"done", 0, 0, 0, 0, 4, 4, 44, 44, 4, 0}),
        [](const testing::TestParamInfo<RepCase> &i) { return std::string(i.param.name); });

// A PUSCH off the UE's reference carrier (here its SUL) is recorded in the
// UL Tx switching map of the reference carrier's entry of the slot; one on
// the reference carrier of a single-cell UE is not.
TEST_F(NrSrsRxTest, TxSwitchMap)
{
    build(cell_text(""));
    ASSERT_NE(enb, nullptr);
    NrCell *c = cell();
    NrUeCtx *u = new_ue(false);
    ASSERT_NE(u, nullptr);
    NrUeServCell *sc = u->serv_cells[0];
    sc->pusch_ul = &sc->ul;
    NrUeUlSched *e = nr_ue_mark_ul_sched(&sc->ul, 104, &sc->ul_harq[0], NR_UL_SCHED_PUSCH);
    EXPECT_EQ(e->tx_map, nullptr);
    sc->sul.cell = c;
    sc->sul.sc = sc;
    sc->sul.enabled = 1;
    nr_ue_mark_ul_sched(&sc->sul, 104, &sc->ul_harq[1], NR_UL_SCHED_PUSCH);
    ASSERT_NE(e->tx_map, nullptr);
    EXPECT_EQ(e->tx_map->n_tx, 1);
    EXPECT_EQ(e->tx_map->slot[0], NR_UL_TX_MAP_SUL | 0);
    for (int i = 1; i < NR_UL_TX_MAP_SLOTS; i++)
        EXPECT_EQ(e->tx_map->slot[i], -1);
    nr_ue_mark_ul_sched(&sc->sul, 104, &sc->ul_harq[1], NR_UL_SCHED_PUSCH);
    EXPECT_EQ(e->tx_map->n_tx, 2);
    nr_ue_free_ul_carrier_sched(&sc->sul);
    nr_ue_free_ul_carrier_sched(&sc->ul);
    tvk_free(sc->sul.sched);
    tvk_free(sc->sul.sched_index);
    sc->sul.sched = nullptr;
    sc->sul.sched_index = nullptr;
    sc->sul.enabled = 0;
}

} // namespace
