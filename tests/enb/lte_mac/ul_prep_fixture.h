// A MAC-level harness of the uplink reception: registry cells and real UE
// contexts (ue_alloc()), DL blocks booked for HARQ-ACK in an uplink TTI, the
// work list of that TTI prepared as the engine does, and its PUCCH results
// filled by the test before the result handler runs.
#pragma once

#include "../lte_cell/ue_fixture.h"
#include "enb/engine/subframe.h"
#include "enb/lte_mac/dl_data.h"
#include "enb/lte_mac/ue_res.h"
#include "enb/lte_mac/ul_prep.h"
#include "libcutils/cutils.h"

#include <gtest/gtest.h>

namespace norvex_test
{

struct UlPrepFixture : UeRegistryFixture {
    LteUlSubframeData sd = {};
    int sd_tti = -1;

    void SetUp() override
    {
        UeRegistryFixture::SetUp();
        lte_log_set_level(enb->log, LOG_LAYER_PHY, LOG_LEVEL_DEBUG);
        for (LteCell *cell : cells) {
            for (ListHead &h : cell->uci_lists)
                init_list_head(&h);
            for (ListHead &h : cell->phich_sched_list_per_sf)
                init_list_head(&h);
            cell->n1_pucch_an = 10;
            cell->delta_pucch_shift = 1;
            cell->n_rb_cqi = 2;
            cell->mac.dl_max_harq_tx = 4;
            cell->csi.n_antenna_dl = 1;
            cell->csi.forced_cqi = -1;
            cell->csi.forced_pmi = -1;
            cell->n3_pucch_an_count = 8;
            cell->n3_start = 100;
            cell->n1_cs_start = 200;
        }
    }
    void TearDown() override
    {
        if (sd_tti >= 0)
            finish();
        for (LteCell *cell : cells)
            rx_pucch_states_free(cell);
        UeRegistryFixture::TearDown();
    }

    void make_tdd(int i, int uldl_config)
    {
        static const char *kPattern[7] = {"DSUUUDSUUU", "DSUUDDSUUD", "DSUDDDSUDD",
                                          "DSUUUDDDDD", "DSUUDDDDDD", "DSUDDDDDDD",
                                          "DSUUUDSUUD"};
        LteCell *cell = cells[i];
        cell->is_tdd = 1;
        cell->uldl_config = uldl_config;
        for (int k = 0; k < 10; k++) {
            const char c = kPattern[uldl_config][k];
            cell->sf_type[k] = (uint8_t)(c == 'U' ? 1 : c == 'S' ? 2 : 0);
        }
    }

    /// A UE in @p state on cell @p ci with one serving cell of @p tm.
    LteUeCtx *ue(int state = UE_STATE_CONNECTED, int tm = 1, int ci = 0)
    {
        LteUeCtx *u = ue_alloc(cells[ci], -1);
        EXPECT_NE(u, nullptr);
        enb_set_ue_state(&u->c, state);
        UeServCell *sc = u->c.serv_cells[0];
        sc->n_dl_harq_process = 8;
        sc->tm = (int8_t)tm;
        return u;
    }
    /// Adds a secondary serving cell on cell @p ci.
    UeServCell *add_scell(LteUeCtx *u, int ci, int tm = 1)
    {
        const int idx = ue_alloc_scell_idx(u, 0);
        UeServCell *sc = ue_scell_new(u, cells[ci], idx);
        EXPECT_NE(sc, nullptr);
        sc->active = 1;
        sc->n_dl_harq_process = 8;
        sc->tm = (int8_t)tm;
        return sc;
    }

    /// Books DL process @p h of serving cell @p sc for HARQ-ACK at @p ul_tti:
    /// @p n_cw blocks (100 bytes, first transmission; no payload kept), first CCE @p cce,
    /// sent in DL subframe @p dl_sf (default: 4 before).
    DlDataTransfer *book(UeServCell *sc, int h, int ul_tti, int n_cw = 1, int cce = 0,
                         int dl_sf = -1)
    {
        DlDataTransfer *p = &sc->dl_harq[h];
        p->state = DL_DT_WAIT_ACK;
        p->ack_tti = (uint16_t)ul_tti;
        p->n_codeword = (uint8_t)n_cw;
        p->cw_to_tb[0] = 0;
        p->cw_to_tb[1] = 1;
        p->first_cce = (uint8_t)cce;
        p->sf = (uint8_t)(dl_sf >= 0 ? dl_sf : (ul_tti + 10236) % 10);
        for (int b = 0; b < n_cw; b++) {
            p->tb[b].len = 100;
            p->tb[b].n_tx = 1;
            p->tb[b].rv_idx = 0;
            p->tb[b].buf = nullptr;
        }
        DlAckSlot *s = &sc->ack_slot[ul_tti % UE_ACK_RING];
        if (s->count < UE_ACK_SLOT_PROCS)
            s->proc[s->count++] = (uint8_t)h;
        ue_ack_rx_register(sc, ul_tti);
        return p;
    }

    /// Prepares the work list of @p tti on cell @p ci.
    LteUlSubframeData *prepare(int tti, int ci = 0)
    {
        if (sd_tti >= 0)
            finish();
        rx_pucch_pusch_prepare(cells[ci], tti, &sd);
        sd_tti = tti;
        cur = ci;
        return &sd;
    }
    /// The results of the prepared list go to the handlers; the UEs released
    /// meanwhile are freed afterwards, as the engine does.
    void finish(int received = 1)
    {
        rx_pucch_results(cells[cur], sd_tti, &sd, received);
        lte_ul_work_list_clear(&sd);
        sd_tti = -1;
        enb_ue_free_deferred_run(enb);
    }
    /// Fills a format-1 result: resource @p res found with bits @p b0, @p b1.
    static void f1(LteUlPucchEntry *e, int res, int b0 = 0, int b1 = 0)
    {
        e->detected_res = (int8_t)res;
        e->ack[0] = (uint8_t)b0;
        e->ack[1] = (uint8_t)b1;
        e->snr = 10;
        e->power = -20;
    }
    int cur = 0;
};

} // namespace norvex_test
