// SIB1 and the SystemInformation messages of a subframe (TS 36.331 5.2.1.2,
// TS 36.321 5.3.1: redundancy versions of the SI-RNTI).
#include "common_pdsch_priv.h"

#include "common/asn1/lte_rrc.h"
#include "enb/engine/tti.h"
#include "enb/lte_cell/bcch.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_mac/common_pdsch.h"
#include "enb/lte_mac/pdcch_alloc.h"
#include "nas/rrc_log.h"

#include <string.h>

namespace
{

// rv index of the k-th transmission (TS 36.321 5.3.1).
constexpr int k_rv_seq[4] = {0, 2, 3, 1};

LteRrc_SystemInformationBlockType1 *
sib1_of(LteCell *cell)
{
    return &cell->bcch.msg->message.u.c1.u.systemInformationBlockType1;
}

// Rewrites the 10-bit hyperSFN-r13 of SIB1 with @p hfn and re-encodes SIB1.
void
sib1_set_hyper_sfn(LteCell *cell, int hfn)
{
    auto *s = sib1_of(cell);
    auto *v1310 = &s->nonCriticalExtension.nonCriticalExtension.nonCriticalExtension
                           .nonCriticalExtension.nonCriticalExtension;
    if (!v1310->hyperSFN_r13_present || !v1310->hyperSFN_r13.buf || v1310->hyperSFN_r13.len != 10)
        return;
    uint8_t *b = v1310->hyperSFN_r13.buf;
    const uint8_t hi = (uint8_t)(hfn >> 2), lo = (uint8_t)((hfn & 3) << 6);
    if (b[0] == hi && b[1] == lo && cell->bcch.nb_segments > 0)
        return;
    b[0] = hi;
    b[1] = lo;
    bcch_update_msg(cell->cell_common.enb, &cell->bcch);
}

// One SIB1 or SI transmission: log, observe hook, PDCCH, common PDSCH. A
// message that is too long or finds no PDCCH is skipped and counted.
void
send_si(LteCell *cell, const uint8_t *data, int len, int rv, const char *what)
{
    EnbCtx *enb = cell->cell_common.enb;
    if (len > SI_MAX_LEN || len < 0) {
        cell->si_skipped++;
        common_ch_log(cell, LOG_LAYER_PHY, LOG_LEVEL_ERROR,
                      "%s not sent: %d bytes exceed the %d bytes of the common PDSCH\n", what, len,
                      SI_MAX_LEN);
        return;
    }
    LogCtx *log = cell->cell_common.log;
    if (rv == 0 && log)
        rrc_log_msg(log, 0, -1, cell->cell_common.cell_id, asn1_type_lte_rrc_BCCH_DL_SCH_Message,
                    data, len);
    uint8_t buf[SI_MAX_LEN];
    if (enb && enb->data_hook && enb->data_hook->observe) {
        memcpy(buf, data, (size_t)len);
        tvk_hook_rrc_tx(enb->data_hook, cell, -1, 1, buf, &len, SI_MAX_LEN);
        data = buf;
    }
    int l = cell->si_pdcch_format;
    if (l > cell->max_common_aggr_index)
        l = cell->max_common_aggr_index;
    const int cce = pdcch_alloc_common(&cell->da, l);
    if (cce < 0) {
        cell->si_skipped++;
        common_ch_log(cell, LOG_LAYER_PHY, LOG_LEVEL_ERROR, "%s not sent: cannot allocate PDCCH\n",
                      what);
        return;
    }
    if (lte_common_pdsch_tx(cell, LTE_SI_RNTI, data, len, rv, cell->si_coderate, cce, l) < 0)
        pdcch_free(&cell->da, cce, l);
}

} // namespace

void
enb_add_sibs(LteCell *cell)
{
    BcchSched *b = &cell->bcch;
    if (!b->msg || b->nb_segments < 1)
        return;
    const int sfn = cell->clk.sfn, sf = cell->clk.sf;
    const int tti = cell->tti.dl_tti;

    // SIB1: subframe 5 of even frames, rv by (SFN / 2) mod 4.
    if (sf == 5 && (sfn & 1) == 0) {
        if (cell->cell_common.edrx || b->mod_period >= 1024)
            sib1_set_hyper_sfn(cell, cell->clk.hfn);
        send_si(cell, b->segments[0].data, (int)b->segments[0].len, k_rv_seq[(sfn / 2) % 4],
                "SIB1");
    }

    // SI messages at their window offsets.
    const int window_ms = si_window_length_ms((int)sib1_of(cell)->si_WindowLength);
    if (window_ms <= 0 || b->n_sched_sibs == 0)
        return;
    int tx_index = 0;
    SchedSib *s = bcch_get_due_sib(cell, b, tti, window_ms, cell->sib_sfn_offset,
                                   cell->sib_sfn_offset_count, &tx_index);
    if (!s || s->nb_segments < 1)
        return;
    const BcchSegment *seg = &s->segments[s->cur_segment < s->nb_segments ? s->cur_segment : 0];
    send_si(cell, seg->data, (int)seg->len, k_rv_seq[tx_index % 4], "SI message");
}
