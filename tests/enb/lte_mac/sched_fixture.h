// A scheduler test cell (MacCell with a rate-average window on a test clock)
// and hand-made LTE UE contexts whose serving cell is entered in the cell's
// element array, without the RRC or bearer set-up of a real UE.
#pragma once

#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/mac_sched.h"
#include "mac_cell_fixture.h"

#include <cstdlib>
#include <memory>
#include <vector>

struct SchedCell : MacCell {
    int64_t now = 0; ///< the rate averages' clock
    std::vector<LteUeCtx *> ues;
    std::vector<Rb *> rbs_made;

    static int64_t clock_fn(void *opaque) { return static_cast<SchedCell *>(opaque)->now; }

    explicit SchedCell(int n_rb = 50, int ue_count_max = 50, int window = 50, int metric = 0)
        : MacCell(n_rb)
    {
        const RateAvgClock clk = {clock_fn, this, 0};
        rate_avg_window_init(&enb->sched_rate_window, &clk, window);
        enb->sched_metric = metric;
        cell->cell_common.ue_count_max = ue_count_max;
        cell->da.n_cce = 20;
        cell->n_cce[1] = 8;
        cell->n_cce[2] = 20;
        cell->n_cce[3] = 30;
    }
    ~SchedCell()
    {
        while (!ues.empty())
            del_ue(ues.front());
        for (Rb *rb : rbs_made)
            std::free(rb);
        lte_cell_sched_end(cell);
        rate_avg_window_free(&enb->sched_rate_window);
    }

    /// A connected UE with one serving cell (its element added).
    LteUeCtx *add_ue(int state = UE_STATE_CONNECTED, float dl_eff = 2.0f, float ul_eff = 1.0f)
    {
        auto *ue = static_cast<LteUeCtx *>(std::calloc(1, sizeof(LteUeCtx)));
        auto *sc = static_cast<UeServCell *>(std::calloc(1, sizeof(UeServCell)));
        ue->c.type = UE_TYPE_LTE;
        ue->c.state = state;
        ue->c.enb = enb;
        ue->c.rnti = (uint16_t)(100 + ues.size());
        ue->c.enb_ue_id = (int)ues.size() + 1;
        ue->c.cell_common = &cell->cell_common;
        ue->c.rbs.lc_ambr_exempt = ~0u;
        for (int k = 0; k < 10; k++)
            ue->y_k[k] = 39827u * (k + 1) * ue->c.rnti % 65537u;
        sc->cell = cell;
        sc->ue = ue;
        sc->sched_elem_idx = -1;
        sc->dl_bits_per_re = dl_eff;
        sc->ul_bits_per_re = ul_eff;
        sc->dci_size_0_1a = 27;
        sc->active = 1;
        ue->c.serv_cells[0] = sc;
        ue->c.serv_cell_count = 1;
        timer_entry_copy(&ue->sched.dl_rate, &enb->sched_rate_window);
        timer_entry_copy(&ue->sched.ul_rate, &enb->sched_rate_window);
        ue->sched.ul_req_prio = 254;
        ue->sched.gap_offset[0] = ue->sched.gap_offset[1] = -1;
        ue_add_sched_elem(sc);
        ues.push_back(ue);
        return ue;
    }
    void del_ue(LteUeCtx *ue)
    {
        UeServCell *sc = ue->c.serv_cells[0];
        ue_delete_sched_elem(cell, &sc->sched_elem_idx);
        std::free(sc);
        std::free(ue);
        for (size_t i = 0; i < ues.size(); i++)
            if (ues[i] == ue) {
                ues.erase(ues.begin() + (long)i);
                break;
            }
    }
    /// Gives the UE a DL logical channel with data at @p prio (lc index
    /// @p idx, LCID 3 + idx), in the SPS set when @p sps.
    void give_dl_data(LteUeCtx *ue, int prio, int idx = 0, bool sps = false)
    {
        auto *rb = static_cast<Rb *>(std::calloc(1, sizeof(Rb)));
        rbs_made.push_back(rb);
        rb->lc_index = (uint8_t)idx;
        rb->lcid = (uint8_t)(3 + idx);
        rb->next = ue->c.rbs.rb_list;
        ue->c.rbs.rb_list = rb;
        ue->c.rbs.lc_has_data |= 1u << (31 - idx);
        ue->c.rbs.lc_priority[idx] = (uint8_t)prio;
        if (sps)
            ue->c.rbs.lc_activity |= 1u << (31 - idx);
    }
    SchedElem *elem(LteUeCtx *ue) { return &cell->sched_elem[ue->c.serv_cells[0]->sched_elem_idx]; }
    UeServCell *sc(LteUeCtx *ue) { return ue->c.serv_cells[0]; }
};
