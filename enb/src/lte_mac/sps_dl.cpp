// DL semi-persistent scheduling at an SPS occasion (see sps_dl.h): the SPS
// transmission, the activation and release DCIs (TS 36.213 9.2) and the
// implicit release.
#include "enb/lte_mac/sps_dl.h"

#include "enb/engine/tti.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/dl_data.h"
#include "enb/lte_mac/mac_sched.h"
#include "enb/lte_mac/pdcch_alloc.h"
#include "enb/lte_mac/ul_prep.h"
#include "enb/lte_mac/ul_rx.h"
#include "enb/lte_mac/ul_sched.h"
#include "l2/mac_pdu.h"
#include "libcutils/alloc.h"
#include "libltephy/lte_tbs.h"

#include <math.h>

namespace
{

enum {
    SPS_LC_FILTER = 2, ///< rbs_select_lc(): only the SPS logical channels
};

int
fb_tti_of(const LteCell *cell, const LteUeCtx *ue, int tti)
{
    int k;
    if (cell->is_tdd)
        k = dl_tdd_ack_k(cell->uldl_config, tti % 10);
    else
        k = ue->fdd_ack_delay ? ue->fdd_ack_delay : 4;
    return (tti + (k > 0 ? k : 4)) % 10240;
}

uint8_t
sps_an_flags_at(const LteCell *cell, int fb)
{
    const int i = fb % 80;
    return cell->sps_an_tti[i] == fb ? cell->sps_an_flags[i] : 0;
}

void
sps_an_flag_set(LteCell *cell, int fb, int res)
{
    const int i = fb % 80;
    if (cell->sps_an_tti[i] != fb) {
        cell->sps_an_tti[i] = (uint16_t)fb;
        cell->sps_an_flags[i] = 0;
    }
    cell->sps_an_flags[i] |= (uint8_t)(1u << (res & 3));
}

/// Drops both blocks of a process; a lost SCell activation element is
/// queued again.
void
proc_drop(LteUeCtx *ue, DlDataTransfer *p)
{
    for (DlTbRecord &tb : p->tb) {
        if (tb.scell_act_sent)
            ue->sched.scell_ce_pending = 1;
        tvk_ref_clear(reinterpret_cast<void **>(&tb.buf));
        tb.len = 0;
        tb.scell_act_sent = 0;
    }
    p->state = DL_DT_FREE;
}

int
pdcch_1a(LteCell *cell, UeServCell *sc, LteUeCtx *ue, int *l_log2, int *dci_size)
{
    PdcchUe pu;
    PdcchServCell ps;
    pdcch_dl_params(&pu, &ps, ue, sc, sc->dci_size_0_1a, sc->tm > 0 ? sc->tm : 1);
    return pdcch_alloc_ue(cell, l_log2, dci_size, &pu, &ps, 0, DCI_FMT_1A);
}

/// The activation or release DCI record (format 1A on the SPS C-RNTI).
void
add_sps_dci(LteCell *cell, LteUeCtx *ue, int cce, int l_log2, int dci_size, int sps, int mcs,
            uint32_t riv, int an_res)
{
    LteDciRecord *r = lte_cell_add_dci(&cell->tti);
    r->cce_index = (uint8_t)cce;
    r->log2_aggr = (uint8_t)l_log2;
    r->rnti = ue->sps_crnti ? ue->sps_crnti : ue->c.rnti;
    r->power = (int32_t)lrintf(cell->pdcch_power * 1000.0f);
    r->dci_size = dci_size;
    r->format = LTE_DCI_FORMAT_1A;
    r->sps = (uint8_t)sps;
    r->p.format = LTE_DCI_FORMAT_1A;
    r->p.tdd = cell->is_tdd ? 1 : 0;
    r->p.not_order = 1;
    r->p.alloc_flag = 0; // localized
    r->p.rb_assign = riv;
    // Validation fields of TS 36.213 Table 9.2-1/9.2-1A: HARQ process 0,
    // RV 0, NDI 0; the release also has MCS 11111 and every RIV bit set.
    r->p.harq_id = 0;
    r->p.harq_extra_bits = cell->is_tdd ? 1 : 0;
    r->p.mcs[0] = (uint8_t)mcs;
    r->p.ndi[0] = 0;
    r->p.rv[0] = 0;
    // The PUCCH TPC field of an activation picks the SPS HARQ-ACK resource
    // (TS 36.213 Table 9.2-2); the release sends 00.
    r->p.tpc = (uint32_t)(sps == 1 ? (an_res & 3) : 0);
    r->ue_id = ue->c.enb_ue_id;
    r->tti = cell->tti.dl_tti;
}

} // namespace

int
dl_sps_code_rate(int tbs, int qm, int re)
{
    if (qm < 1 || re < 1)
        return 0;
    int crc = 3;
    if (tbs + 3 > 768)
        crc += 3 * ((tbs + 767) / 765);
    return (int)(((int64_t)(tbs + crc) * 2048) / ((int64_t)qm * re * 2));
}

int
dl_schedule_ue_sps(LteCell *cell, UeServCell *sc, SchedElem *e)
{
    LteUeCtx *ue = sc->ue;
    const LteSpsDir *cfg = &cell->sps.dl;
    const int tti = cell->tti.dl_tti;
    const int interval = e->dl_sps_interval ? e->dl_sps_interval : cfg->sched_interval;
    const int n_proc = cfg->n_proc > 0 ? cfg->n_proc : 1;
    if (interval <= 0 || cfg->l_crb < 1)
        return SCHED_R_DAT;

    // 1-2. The SPS process of the occasion.
    const int h = (tti / interval) % n_proc;
    DlDataTransfer *p = &sc->dl_harq[h];
    if (p->state != DL_DT_FREE && p->state != DL_DT_WAIT_RETX)
        return SCHED_R_HRQ;
    if (p->state == DL_DT_WAIT_RETX)
        proc_drop(ue, p);

    // 3. Data on an SPS logical channel.
    const bool data = rbs_select_lc(e->rbs ? e->rbs : &ue->c.rbs, 0, SPS_LC_FILTER) >= 0;

    const bool tdd = cell->is_tdd != 0;
    const int fb = fb_tti_of(cell, ue, tti);
    int activation = 0, release = 0, fallback = 0;
    int state = ue->sched.dl_sps_state;
    if (state == 3) {
        // 4. Active.
        if (data) {
            ue->dl_sps_empty_count = 0;
        } else if (++ue->dl_sps_empty_count > DL_SPS_IMPLICIT_RELEASE) {
            release = 1;
            fallback = 1;
        }
    } else {
        // 5. Configured or activation to send.
        if (ue->dl_sps_empty_count > DL_SPS_IMPLICIT_RELEASE) {
            release = 1;
        } else if ((!data && state != 2) || (data && state != 1 && state != 2)) {
            return SCHED_R_DAT;
        } else {
            activation = 1;
        }
    }

    int cce = -1, l_log2 = -1, dci_size = 0;
    const int n_rb_dl = cell->dl_mod_cfg.n_rb_dl;
    if (activation) {
        cce = pdcch_1a(cell, sc, ue, &l_log2, &dci_size);
        if (cce < 0)
            return SCHED_R_DAT;
        int res = 0;
        if (tdd) {
            const uint8_t f = sps_an_flags_at(cell, fb);
            res = -1;
            for (int i = 0; i < DL_SPS_AN_RESOURCES && res < 0; i++)
                if (!(f & (1u << i)))
                    res = i;
            if (res < 0) {
                pdcch_free(&cell->da, cce, l_log2);
                return SCHED_R_DAT;
            }
        }
        ue->dl_sps_an_idx = (uint8_t)res;
        ue->dl_sps_empty_count = 0;
    } else if (release) {
        // 6. Release.
        cce = pdcch_1a(cell, sc, ue, &l_log2, &dci_size);
        if (cce >= 0) {
            int dai = 0;
            pdsch_schedule_ack_nack(sc, ue, h, &dai);
            ue_resolve_scells_pusch_uci(ue->c.serv_cells[0], nullptr, p->ack_tti, 1);
            ue_ack_rx_register(sc, p->ack_tti);
            p->n_codeword = 1;
            p->sf = (uint8_t)(tti % 10);
            p->sps_kind = DL_DT_SPS_RELEASE;
            p->first_cce = (uint8_t)cce;
            p->state = DL_DT_WAIT_ACK;
            const int width = cell->rb_map.bw.riv_bits;
            add_sps_dci(cell, ue, cce, l_log2, dci_size, 2, 31,
                        width >= 32 ? ~0u : (1u << width) - 1u, 0);
            return SCHED_R_DAT;
        }
        if (!fallback)
            return SCHED_R_DAT;
        // The PDCCH is full: this occasion is served as a transmission.
    }

    // 7. The block on the configured RBs.
    const int sf = tti % 10;
    const int cfi = cell->rb_params.cfi < 1 ? 1 : cell->rb_params.cfi > 4 ? 4 : cell->rb_params.cfi;
    int re = 0;
    for (int rb = cfg->rb_start; rb < cfg->rb_start + cfg->l_crb && rb < LTE_RB_MAX; rb++)
        re += cell->rb_tables.re[sf][rb] - cell->rb_tables.cch_re[cfi - 1];
    const int col = dl_mcs_tbs_column(0, cfg->mcs);
    const int qm = dl_mcs_qm(0, cfg->mcs);
    DlTbRecord *tb = &p->tb[0];
    tb->len = get_transport_block_size_reg_nl(cfg->l_crb, col, 1);
    tb->code_rate = (int16_t)dl_sps_code_rate(tb->len, qm, re);
    tb->mcs = (uint8_t)cfg->mcs;
    tb->n_layer = 1;
    p->tb[1].len = 0;
    p->n_rb = (uint8_t)cfg->l_crb;
    p->sps_kind = DL_DT_SPS_TX;
    p->first_cce = ue->dl_sps_an_idx;
    ue_build_dl_mac_pdu(cell, ue, tb);
    tb->ndi = 0;
    tb->n_tx = 0;

    // 8. Sent without a DCI.
    LteDlRbAlloc alloc = {};
    alloc.type = 2;
    alloc.start = (uint8_t)cfg->rb_start;
    alloc.length = (uint8_t)cfg->l_crb;
    pdsch_tx(sc, ue, h, 0, -1, DCI_FMT_1A, 1, &alloc, 0, 0);
    if (tdd)
        sps_an_flag_set(cell, p->ack_tti, ue->dl_sps_an_idx);
    ue_resolve_scells_pusch_uci(ue->c.serv_cells[0], nullptr, p->ack_tti, 1);
    if (!(ue->sched.test_ue && cell->test_mode_type == 2))
        ue_ack_rx_register(sc, p->ack_tti);
    const int sl = sc->slice_idx;
    if (sl >= 0 && sl < cell->ran_slice_count && sl < DL_SLICE_MAX) {
        if (cell->dl_slice_tti != tti + 1) {
            for (int16_t &u : cell->dl_slice_used)
                u = 0;
            cell->dl_slice_tti = tti + 1;
        }
        cell->dl_slice_used[sl] = (int16_t)(cell->dl_slice_used[sl] + cfg->l_crb);
    }
    ue_update_ul_dl_harq(sc);
    if (!activation)
        return SCHED_OK;

    // 9. The activation DCI.
    add_sps_dci(cell, ue, cce, l_log2, dci_size, 1, cfg->mcs,
                (uint32_t)lte_riv_encode(cfg->rb_start, cfg->l_crb, n_rb_dl), ue->dl_sps_an_idx);
    return SCHED_OK;
}
