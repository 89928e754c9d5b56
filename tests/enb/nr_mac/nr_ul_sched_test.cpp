// Dynamic UL grants of the NR UL scheduler on an in-process cell: the UL
// HARQ process, the UL ring, the UL schedule entry and the DCI fields of a
// new transmission and its retransmissions, the refusals that leave nothing
// taken, the msg3 retransmission grant with its removal guard, and the TB
// size against a model of TS 38.214 6.1.4.2 / 5.1.3.2.
#include "enb/nr_mac/nr_ul_sched.h"

#include "../nr_cell/nr_cell_fixture.h"

#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/ul_harq.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_cell_svc.h"
#include "enb/nr_mac/nr_pdcch.h"
#include "enb/nr_mac/nr_sched.h"
#include "enb/nr_mac/nr_ul_alloc.h"
#include "enb/nr_mac/nr_ul_rx.h"
#include "enb/nr_rrc/nr_ue.h"
#include "libcutils/alloc.h"

#include <gtest/gtest.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <string>

using nr_cell_test::NrCellEnb;

namespace
{

// TS 38.214 6.1.2.2.2: RIV = N(L - 1) + S when L - 1 <= floor(N / 2), else
// N(N - L + 1) + (N - 1 - S). The decode of the standard's rule.
void
riv_decode(int riv, int n, int *start, int *len)
{
    for (int l = 1; l <= n; l++)
        for (int s = 0; s + l <= n; s++) {
            const int v = l - 1 <= n / 2 ? n * (l - 1) + s : n * (n - l + 1) + (n - 1 - s);
            if (v == riv) {
                *start = s;
                *len = l;
                return;
            }
        }
    *start = *len = -1;
}

// TS 38.214 5.1.3.2 (used by 6.1.4.2 for the PUSCH) written out in python:
// the TBS of N_RE x R x Qm x v, in bytes.
int
python_tbs(int n_re, int rate_x2048, int qm, int v)
{
    char cmd[1024];
    snprintf(cmd, sizeof(cmd),
             "/usr/bin/python3 -c \"\n"
             "import math\n"
             "T=[24,32,40,48,56,64,72,80,88,96,104,112,120,128,136,144,152,160,168,176,184,192,"
             "208,224,240,256,272,288,304,320,336,352,368,384,408,432,456,480,504,528,552,576,"
             "608,640,672,704,736,768,808,848,888,928,984,1032,1064,1128,1160,1192,1224,1256,"
             "1288,1320,1352,1416,1480,1544,1608,1672,1736,1800,1864,1928,2024,2088,2152,2216,"
             "2280,2408,2472,2536,2600,2664,2728,2792,2856,2976,3104,3240,3368,3496,3624,3752,"
             "3824]\n"
             "R=%d/2048.0; ni=%d*R*%d*%d\n"
             "if ni<=3824:\n"
             "  n=max(3,int(math.floor(math.log2(ni)))-6); nip=max(24,(2**n)*math.floor(ni/2**n))\n"
             "  t=min(x for x in T if x>=nip)\n"
             "else:\n"
             "  n=int(math.floor(math.log2(ni-24)))-5; nip=max(3840,(2**n)*round((ni-24)/2**n))\n"
             "  if R<=0.25:\n"
             "    C=math.ceil((nip+24)/3816); t=8*C*math.ceil((nip+24)/(8*C))-24\n"
             "  elif nip>8424:\n"
             "    C=math.ceil((nip+24)/8424); t=8*C*math.ceil((nip+24)/(8*C))-24\n"
             "  else:\n"
             "    t=8*math.ceil((nip+24)/8)-24\n"
             "print(t//8)\"",
             rate_x2048, n_re, qm, v);
    FILE *p = popen(cmd, "r");
    if (!p)
        return -1;
    int v_out = -1;
    if (fscanf(p, "%d", &v_out) != 1)
        v_out = -1;
    pclose(p);
    return v_out;
}

class NrUlSched : public NrCellEnb
{
  protected:
    void start()
    {
        build("{cell_id: 1, subcarrier_spacing: 30, ssb_pos_bitmap: '10000000', " +
              nr_cell_test::nr_cell_keys +
              ", plmn_list: [{plmn: '00101', reserved: false, tac: 1}]}");
        ASSERT_NE(enb, nullptr);
        NrCell *c = cell();
        // A DL slot that schedules a PUSCH, with the UL ring prepared from
        // the UL slot it starts.
        const int n = 20 << c->mu;
        int dl = -1;
        for (int i = 0; i < n && dl < 0; i++)
            if (c->harq.slot[i].n_pusch > 0 && c->harq.slot[i].pusch_tdra[0] != NR_TDRA_NONE)
                dl = i;
        ASSERT_GE(dl, 0);
        c->cur_slot = 200 * n + dl;
        c->ul_cur_slot = c->cur_slot >> (c->mu - c->ul_mu);
        c->ul_maps_ready = 0;
        nr_cell_ul_slot_maps_step(c);
        c->ul_dir = 0;
        tdra = c->harq.slot[dl].pusch_tdra[0];
        target = (c->ul_cur_slot + c->harq.pusch_tdra[tdra].k2) % nr_cell_ul_wrap(c);
        nr_pdcch_reset(c);
    }
    NrCell *cell()
    {
        return nr_cell(0);
    }
    NrUeCtx *new_ue(int state)
    {
        NrUeCtx *u = nr_ue_alloc1(cell(), -1, nullptr, 0, 0);
        EXPECT_NE(u, nullptr);
        if (u)
            enb_set_ue_state(&u->c, state);
        return u;
    }
    // The one UL DCI of the slot (the CORESET lists hold nothing else).
    NrPdcchAlloc *ul_dci()
    {
        NrPdcchAlloc *found = nullptr;
        int n = 0;
        for (NrPdcchAlloc *a : cell()->pdcch_list)
            for (; a; a = a->next)
                if (a->format == NR_DCI_FMT_0_0 || a->format == NR_DCI_FMT_0_1) {
                    found = a;
                    n++;
                }
        EXPECT_LE(n, 1);
        return found;
    }
    int used_prbs(int64_t slot)
    {
        int n = 0;
        const NrUlAllocSlot *e = nr_ul_alloc_slot(cell(), slot);
        for (int rb = 0; rb < cell()->n_rb_ul; rb++)
            n += (e->prb[rb >> 6] >> (rb & 63)) & 1;
        return n;
    }
    bool has_entry(NrUeServCell *sc, const NrUlDataTransfer *dt)
    {
        NrUeUlSched *e;
        list_for_each_entry(e, nr_ul_sched_list(cell(), target), link)
        {
            if (e->carrier == &sc->ul && e->pusch && e->pusch_dt == dt)
                return true;
        }
        return false;
    }
    int tdra = 0;
    int64_t target = 0;
};

} // namespace

// A UE with 100 pending bytes: one process waits for its PUSCH in the k2
// slot, its PRBs (inside the UE's BWP) are marked in that slot's ring
// entry, the UL schedule entry of the slot names the process, and the DCI
// carries the PRBs (RIV), MCS, NDI, HARQ id and TPC 0 dB; the TB carries
// the bytes and matches TS 38.214 5.1.3.2.
TEST_F(NrUlSched, NewTransmissionGrant)
{
    start();
    NrUeCtx *u = new_ue(UE_STATE_CONNECTED);
    ASSERT_NE(u, nullptr);
    NrUeServCell *sc = u->serv_cells[0];
    u->ul_req_state = 100;
    const int used0 = used_prbs(target);
    ASSERT_EQ(nr_ul_schedule_ue(cell(), sc, cell(), tdra, 275), NR_SCHED_OK);
    NrUlDataTransfer *dt = nullptr;
    int id = -1;
    for (int i = 0; i < sc->n_ul_harq_process; i++)
        if (sc->ul_harq[i].state == UL_DT_WAIT_RX) {
            EXPECT_EQ(dt, nullptr);
            dt = &sc->ul_harq[i];
            id = i;
        }
    ASSERT_NE(dt, nullptr);
    EXPECT_EQ(id, 0);
    EXPECT_EQ(dt->rx_slot, target);
    EXPECT_EQ(dt->n_tx, 1);
    EXPECT_EQ(dt->rv, 0);
    EXPECT_EQ(dt->ndi, 1);
    ASSERT_EQ(dt->rb_alloc.n_ranges, 1);
    const int first = dt->rb_alloc.ranges[0].start, n_prb = dt->rb_alloc.n_prb;
    EXPECT_EQ(used_prbs(target), used0 + n_prb);
    const NrUlBwp *bwp = dt->serv_ul->ul_bwp;
    EXPECT_GE(first, bwp->rb_start);
    EXPECT_LE(first + n_prb, bwp->rb_start + bwp->rb_count);
    EXPECT_TRUE(has_entry(sc, dt));
    EXPECT_GE(dt->tb_len, 100);

    NrPdcchAlloc *a = ul_dci();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->rnti, u->c.rnti);
    int s = 0, l = 0;
    riv_decode((int)a->value[NR_DCI_F_FREQ], bwp->rb_count, &s, &l);
    EXPECT_EQ(s, first - bwp->rb_start);
    EXPECT_EQ(l, n_prb);
    EXPECT_EQ(a->value[NR_DCI_F_MCS], dt->mcs);
    EXPECT_EQ(a->value[NR_DCI_F_NDI], 1u);
    EXPECT_EQ(a->value[NR_DCI_F_HARQ], 0u);
    EXPECT_EQ(a->value[NR_DCI_F_TPC], 1u);
    EXPECT_EQ(a->value[NR_DCI_F_TDRA], (uint32_t)tdra);
    EXPECT_EQ(a->k2, cell()->harq.pusch_tdra[tdra].k2);

    // The reception prepared two slots ahead of the PUSCH's slot is that
    // PUSCH.
    {
        NrCell *c = cell();
        c->ul_cur_slot = target - NR_UL_RX_AHEAD;
        nr_ul_prepare_ue(c);
        int idx = 0, seen = 0;
        bool found = false;
        while (dsu_ring_read_wait(c->demod_ring, &idx, 0) > 0) {
            NrUlRxSlot *r = &c->ul_rx_slots[idx];
            seen++;
            for (int i = 0; i < r->n_pusch; i++) {
                NrPuschDesc *d = &r->pusch[i];
                if (r->slot == target && d->rnti == u->c.rnti) {
                    found = true;
                    ASSERT_EQ(d->n_ranges, 1);
                    EXPECT_EQ(d->rb_alloc[0].start, first);
                    EXPECT_EQ(d->n_prb, n_prb);
                    EXPECT_EQ(d->start_symb, dt->start_symb);
                    EXPECT_EQ(d->n_symb, dt->n_symb);
                    EXPECT_EQ(d->cw[0].tb_len, dt->tb_len);
                    EXPECT_EQ(d->cw[0].mod, dt->mod);
                    EXPECT_EQ(d->cw[0].rv_idx, 0);
                    EXPECT_EQ(d->n_layer, 1);
                }
                nr_pusch_rx_free(d);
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
        EXPECT_TRUE(found) << seen << " records read";
    }

    // TB size: the REs of the PUSCH at the MCS of its table.
    const int qm = dt->mod * 2;
    int re = nr_get_n_re_per_prb(dt->start_symb, dt->n_symb, dt->mapping_type,
                                 cell()->dmrs_type_a_pos, dt->dmrs_add_pos, dt->dmrs_max_len,
                                 dt->dmrs_type, dt->dmrs_cdm_groups, 1, 0, 0) -
             cell()->pusch.x_overhead;
    if (re > 156)
        re = 156;
    const int py = python_tbs(re * n_prb, dt->code_rate, qm, dt->n_layer);
    if (py < 0)
        GTEST_SKIP() << "python3 not available: TB size not checked";
    EXPECT_EQ(dt->tb_len, py);
    nr_ue_free(u);
}

// A failed PUSCH retransmitted three times keeps its PRB count and MCS,
// NDI stays, the RV goes 2, 3, 1; a second UE's new grant toggles its own
// NDI only.
TEST_F(NrUlSched, RetransmissionKeepsSizeAndCyclesRv)
{
    start();
    NrUeCtx *u = new_ue(UE_STATE_CONNECTED);
    ASSERT_NE(u, nullptr);
    NrUeServCell *sc = u->serv_cells[0];
    u->ul_req_state = 300;
    ASSERT_EQ(nr_ul_schedule_ue(cell(), sc, cell(), tdra, 275), NR_SCHED_OK);
    NrUlDataTransfer *dt = &sc->ul_harq[0];
    const int n_prb = dt->rb_alloc.n_prb, mcs = dt->mcs, tb = dt->tb_len, ndi = dt->ndi;
    const int rvs[3] = {2, 3, 1};
    for (int k = 0; k < 3; k++) {
        SCOPED_TRACE(k);
        dt->state = UL_DT_WAIT_RETX;
        nr_ue_free_ul_carrier_sched(&sc->ul);
        nr_pdcch_reset(cell());
        nr_cell_ul_slot_map_init(cell(), target);
        ASSERT_EQ(nr_ul_schedule_ue(cell(), sc, cell(), tdra, 275), NR_SCHED_OK);
        EXPECT_EQ(dt->state, (uint32_t)UL_DT_WAIT_RX);
        EXPECT_EQ(dt->rb_alloc.n_prb, n_prb);
        EXPECT_EQ(dt->mcs, mcs);
        EXPECT_EQ(dt->tb_len, tb);
        EXPECT_EQ(dt->ndi, ndi);
        EXPECT_EQ(dt->rv, rvs[k]);
        EXPECT_EQ(dt->n_tx, k + 2);
        NrPdcchAlloc *a = ul_dci();
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(a->value[NR_DCI_F_RV], (uint32_t)rvs[k]);
        EXPECT_EQ(a->value[NR_DCI_F_NDI], (uint32_t)ndi);
        EXPECT_EQ(a->value[NR_DCI_F_MCS], (uint32_t)mcs);
    }
    nr_ue_free(u);
}

// Refusals leave nothing taken: a full ring gives "rb" (8), a PDCCH
// occupancy with no free candidate gives "cce" (2), all processes busy
// "hrq" (7), a time-domain index outside the list 0.
TEST_F(NrUlSched, RefusalsLeaveNothingTaken)
{
    start();
    NrUeCtx *u = new_ue(UE_STATE_CONNECTED);
    ASSERT_NE(u, nullptr);
    NrUeServCell *sc = u->serv_cells[0];
    u->ul_req_state = 100;
    NrCell *c = cell();
    struct Case {
        const char *what;
        int expect;
    };
    const Case cases[] = {{"full ring", NR_SCHED_RB},
                          {"no pdcch", NR_SCHED_CCE},
                          {"harq busy", NR_SCHED_HRQ},
                          {"bad tdra", NR_SCHED_OTR}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        nr_pdcch_reset(c);
        nr_cell_ul_slot_map_init(c, target);
        int idx = tdra;
        const std::string w = k.what;
        if (w == "full ring")
            memset(nr_ul_alloc_slot(c, target)->prb, 0xff, sizeof(uint64_t) * NR_PRB_BITMAP_WORDS);
        if (w == "no pdcch")
            for (uint16_t &m : c->pdcch_rb_symb)
                m = 0x3fff;
        if (w == "harq busy")
            for (int i = 0; i < sc->n_ul_harq_process; i++)
                sc->ul_harq[i].state = UL_DT_WAIT_RX;
        if (w == "bad tdra")
            idx = c->harq.n_pusch_tdra;
        uint64_t before[NR_PRB_BITMAP_WORDS];
        memcpy(before, nr_ul_alloc_slot(c, target)->prb, sizeof(before));
        EXPECT_EQ(nr_ul_schedule_ue(c, sc, c, idx, 275), k.expect);
        EXPECT_EQ(memcmp(before, nr_ul_alloc_slot(c, target)->prb, sizeof(before)), 0);
        EXPECT_EQ(ul_dci(), nullptr);
        EXPECT_FALSE(has_entry(sc, &sc->ul_harq[0]));
        EXPECT_EQ(u->ul_req_state, 100);
        for (int i = 0; i < sc->n_ul_harq_process; i++) {
            if (w != "harq busy") {
                EXPECT_EQ(sc->ul_harq[i].state, (uint32_t)UL_DT_NONE);
            }
            sc->ul_harq[i].state = UL_DT_NONE;
        }
        memset(c->pdcch_rb_symb, 0, sizeof(c->pdcch_rb_symb));
    }
    nr_ue_free(u);
}

// The msg3 retransmission: a UE waiting for its msg3 again gets DCI 0_0
// with its TC-RNTI in the common search space, process 0 keeps its TB and
// MCS and is awaited once more, and the removal guard is re-armed for the
// contention-resolution time from now. Without a retransmission pending
// there is nothing to grant.
TEST_F(NrUlSched, Msg3RetransmissionGrant)
{
    start();
    NrUeCtx *u = new_ue(UE_STATE_RECV_MSG3);
    ASSERT_NE(u, nullptr);
    NrUeServCell *sc = u->serv_cells[0];
    EXPECT_EQ(nr_ul_schedule_ue(cell(), sc, cell(), tdra, 275), NR_SCHED_OTR);
    NrUlDataTransfer *dt = &sc->ul_harq[0];
    dt->state = UL_DT_WAIT_RETX;
    dt->serv_ul = &sc->ul.ul_bwps[0];
    dt->msg3 = 1;
    dt->tb_len = 11;
    dt->mcs = 4;
    dt->mod = 1;
    dt->code_rate = 616;
    dt->n_tx = 1;
    dt->rb_alloc.n_prb = 3;
    enb->tti += 5;
    ASSERT_EQ(nr_ul_schedule_ue(cell(), sc, cell(), tdra, 275), NR_SCHED_OK);
    EXPECT_EQ(dt->state, (uint32_t)UL_DT_WAIT_RX);
    EXPECT_EQ(dt->rb_alloc.n_prb, 3);
    EXPECT_EQ(dt->tb_len, 11);
    EXPECT_EQ(dt->n_tx, 2);
    EXPECT_EQ(dt->rv, 2);
    NrPdcchAlloc *a = ul_dci();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->format, NR_DCI_FMT_0_0);
    EXPECT_EQ(a->rnti, u->c.rnti);
    EXPECT_TRUE(a->common);
    ASSERT_TRUE(lte_timer_is_active(&u->c.removal_timer));
    EXPECT_EQ(u->c.removal_timer.expiry, enb->tti + cell()->prach.cr_timer);
    nr_ue_free(u);
}
