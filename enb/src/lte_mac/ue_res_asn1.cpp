/// The RRC writing of a UE's dedicated resources: CQI-ReportConfig,
/// DRX-Config, PHR, measGapConfig, and the HARQ-ACK feedback format (PUCCH
/// format 3, channel selection, TDD feedback mode, ACK/NACK repetition).
#include "enb/lte_mac/ue_res.h"

#include "common/asn1.h"
#include "common/asn1/lte_rrc.h"
#include "common/log.h"
#include "common/rnd.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/dl_data.h"
#include "libcutils/assert.h"

#include <string.h>

namespace
{

// Keeps the highest extension level that a written field has asked for. The level can go up but
// not down, so the fill functions may run in any order: a level of 5 from the DRX part survives a
// later request for 2 from the PHR part.
inline void
raise_level(LteUeCtx *ue, int level)
{
    if (ue->res.ext_level < level)
        ue->res.ext_level = (uint8_t)level;
}

// Serving cell 0 is the primary cell. The entry and its cell pointer are followed unchecked, so
// the UE must already have its first serving cell when the functions below run.
inline LteCell *
pcell(const LteUeCtx *ue)
{
    return ue->c.serv_cells[0]->cell;
}

// A SEQUENCE OF INTEGER value of @p n entries.
template <typename L>
void
u32_list(L *l, const int *v, int n, int add)
{
    // The old array is handed to asn1_free first, so elems must be null or come from an earlier
    // asn1 allocation; uninitialised memory here would corrupt the heap.
    asn1_free(l->elems);
    l->elems = static_cast<uint32_t *>(asn1_mallocz(sizeof(uint32_t) * (size_t)n));
    TVK_ASSERT(l->elems);
    // The add argument turns an index counted from the start of the cell's own range into the
    // signalled one: index 3 with a first index of 20 is written as 23.
    for (int i = 0; i < n; i++)
        l->elems[i] = (uint32_t)(v[i] + add);
    l->count = l->capacity = (uint64_t)n;
}

// Transmission mode of a serving cell: the cell's configured mode, else 1
// or 2 by its antenna count.
int
sc_tm(const UeServCell *sc)
{
    const LteCell *c = sc->cell;
    // A mode set on the serving cell itself wins over the cell's configuration; zero or a negative
    // value means none is set.
    if (sc->tm > 0)
        return sc->tm;
    if (c->csi.transmission_mode)
        return c->csi.transmission_mode;
    // Both fallback modes carry a single codeword, so tm_two_cw answers false for them.
    return c->csi.n_antenna_dl > 1 ? 2 : 1;
}

// True for the transmission modes that can send two transport blocks in one subframe. Each block
// needs its own ACK/NACK, which is why cs_rule asks for a second resource list in these modes.
inline bool
tm_two_cw(int tm)
{
    return tm == 3 || tm == 4 || tm == 8 || tm == 9 || tm == 10;
}

} // namespace

/* ---- CQI-ReportConfig ---- */

void
ue_fill_cqi_report_config(LteUeCtx *ue, LteRrc_CQI_ReportConfig *c, int simultaneous_an_cqi, int ri)
{
    const UeServCell *sc = ue->c.serv_cells[0];
    const LteCell *cell = sc->cell;
    const UeScRes *r = &sc->res;
    // A negative mode means no aperiodic reporting and leaves the field out. Zero is a valid
    // value, as the number is written directly as the ASN.1 enumeration index.
    if (r->ap_cqi_mode >= 0) {
        c->cqi_ReportModeAperiodic_present = 1;
        c->cqi_ReportModeAperiodic = (uint32_t)r->ap_cqi_mode;
    }
    c->nomPDSCH_RS_EPRE_Offset = 0;
    c->cqi_ReportPeriodic_present = 1;
    // Without a period or a reserved resource the UE is told to release periodic reporting. The
    // presence flag is already set at this point, so the release is sent explicitly instead of
    // leaving an older setup active.
    if (r->cqi_period <= 0 || r->cqi_res < 0) {
        c->cqi_ReportPeriodic.choice = 0; // release
        return;
    }
    c->cqi_ReportPeriodic.choice = 1;
    LteRrc_CQI_ReportPeriodic_setup *s = &c->cqi_ReportPeriodic.u.setup;
    memset(s, 0, sizeof(*s));
    s->cqi_PUCCH_ResourceIndex = (uint32_t)r->n2_pucch;
    // The index combines the UE's subframe offset with the first index of its period: a base of 17
    // and an offset of 5 give 22. Offset and base must therefore belong to the same period.
    s->cqi_pmi_ConfigIndex = (uint32_t)(r->cqi_offset + r->cqi_index_base);
    // Subband reports need a positive K in the cell and a UE without the br flag; the others get
    // the wideband format.
    if (cell->csi.subband_cqi_k > 0 && !ue->br) {
        s->cqi_FormatIndicatorPeriodic.choice = 1;
        s->cqi_FormatIndicatorPeriodic.u.subbandCQI.k = (uint32_t)cell->csi.subband_cqi_k;
    } else {
        s->cqi_FormatIndicatorPeriodic.choice = 0;
    }
    // The rank index is sent when the caller asks for it and the cell has an RI period multiple.
    // It is the cell's base value, with no offset per UE.
    if (ri && cell->csi.m_ri > 0) {
        s->ri_ConfigIndex_present = 1;
        s->ri_ConfigIndex = (uint32_t)cell->csi.ri_index_base;
    }
    s->simultaneousAckNackAndCQI = (uint32_t)(simultaneous_an_cqi != 0);
}

/* ---- DRX-Config ---- */

void
ue_fill_drx_config(LteUeCtx *ue, LteRrc_MAC_MainConfig *m)
{
    const LteCellDrxConfig *d = &pcell(ue)->mac.drx;
    UeRes *r = &ue->res;
    m->drx_Config_present = 1;
    m->drx_Config.choice = 1;
    LteRrc_DRX_Config_setup *s = &m->drx_Config.u.setup;
    // Clearing the setup first makes the short cycle absent by default, so the code below has to
    // set its presence flag only when the cycle is wanted.
    memset(s, 0, sizeof(*s));
    s->onDurationTimer = (uint32_t)d->on_duration_timer;
    s->drx_InactivityTimer = (uint32_t)d->inactivity_timer;
    s->drx_RetransmissionTimer = (uint32_t)d->retx_timer;
    // The cell's cycle index selects the alternative directly, so its numbering must follow the
    // order of the ASN.1 choice.
    s->longDRX_CycleStartOffset.choice = (uint32_t)d->long_cycle_index;
    // Every alternative of the choice is one 32-bit value at the same place.
    s->longDRX_CycleStartOffset.u.sf10 = (uint32_t)(r->drx_start_offset % 2560);
    // The short cycle needs both the cell's configuration and the UE's own flag; one of them alone
    // leaves it out.
    if (d->short_cycle_present && r->short_drx) {
        s->shortDRX_present = 1;
        s->shortDRX.shortDRX_Cycle = (uint32_t)d->short_cycle_index;
        s->shortDRX.drxShortCycleTimer = (uint32_t)d->short_cycle_timer;
    }
    // A negative uplink retransmission timer means not configured, while 0 is a usable enumeration
    // index. The timer is sent to br UEs alone.
    const bool ul_retx = ue->br && d->ul_retx_timer >= 0;
    // The Release 13 part is added when at least one of its three timers is needed. Leaving it out
    // otherwise keeps the extension level from being raised without cause.
    if (d->on_duration_ext || d->retx_ext || ul_retx) {
        m->drx_Config_r13_present = 1;
        m->drx_Config_r13.choice = 1;
        LteRrc_DRX_Config_r13 *x = &m->drx_Config_r13.u.setup;
        memset(x, 0, sizeof(*x));
        if (d->on_duration_ext) {
            x->onDurationTimer_v1310_present = 1;
            x->onDurationTimer_v1310 = (uint32_t)d->on_duration_timer_v1310;
        }
        if (d->retx_ext) {
            x->drx_RetransmissionTimer_v1310_present = 1;
            x->drx_RetransmissionTimer_v1310 = (uint32_t)d->retx_timer_v1310;
        }
        if (ul_retx) {
            x->drx_ULRetransmissionTimer_r13_present = 1;
            x->drx_ULRetransmissionTimer_r13 = (uint32_t)d->ul_retx_timer;
        }
        raise_level(ue, 5);
    }
    // Cycles above 2560 subframes do not fit the basic field, so the start offset is split in two.
    // An offset of 5130 is sent as 5130 % 2560 = 10 in the basic setup and 5130 / 2560 = 2 here;
    // the UE needs both parts to find its on-duration.
    if (r->drx_cycle > 2560 && d->long_cycle_ext > 0) {
        m->eDRX_Config_CycleStartOffset_r13_present = 1;
        m->eDRX_Config_CycleStartOffset_r13.choice = 1;
        LteRrc_MAC_MainConfig_eDRX_Config_CycleStartOffset_r13_setup *e =
                &m->eDRX_Config_CycleStartOffset_r13.u.setup;
        // The cell value counts from 1, with 0 meaning no extended cycle, whereas the choice
        // counts from 0: 1 selects sf5120 and 2 selects sf10240.
        e->choice = (uint32_t)(d->long_cycle_ext - 1); // sf5120, sf10240
        e->u.sf5120 = (uint32_t)(r->drx_start_offset / 2560);
        raise_level(ue, 5);
    }
    // From now on the UE's activity decides its active time.
    ue->drx.configured = 1;
    // The eNB side keeps the whole offset, not the two signalled parts, so its idea of the UE's
    // active time must stay derived from the same drx_start_offset as the message.
    ue->drx.long_offset = r->drx_start_offset;
    // The short cycle repeats inside the long one, so its offset is the remainder: 5130 with a
    // short cycle of 80 gives 10. The test for a positive cycle prevents a division by zero.
    ue->drx.short_offset = d->short_cycle > 0 ? r->drx_start_offset % d->short_cycle : 0;
    if (!ue->drx.hist_len)
        ue->drx.hist_len = DRX_HISTORY_MAX;
}

/* ---- PHR ---- */

void
ue_fill_phr_config(LteUeCtx *ue, LteRrc_MAC_MainConfig *m, int type, int cur_type)
{
    // The two timers and the path loss threshold are written for each report type, since the types
    // differ only in the format of the report. The type argument is the wanted format and cur_type
    // the one the UE uses now.
    const LteCellMacConfig *c = &pcell(ue)->mac;
    m->phr_Config_present = 1;
    m->phr_Config.choice = 1;
    m->phr_Config.u.setup.periodicPHR_Timer = (uint32_t)c->periodic_phr_timer;
    m->phr_Config.u.setup.prohibitPHR_Timer = (uint32_t)c->prohibit_phr_timer;
    m->phr_Config.u.setup.dl_PathlossChange = (uint32_t)c->dl_path_loss_change;
    // Types 1, 2 and 3 each use a separate message field. Another value, such as 0, adds none of
    // them and leaves the UE with the plain single-entry report.
    switch (type) {
    case 1:
        m->mac_MainConfig_v1020_present = 1;
        m->mac_MainConfig_v1020.extendedPHR_r10_present = 1;
        m->mac_MainConfig_v1020.extendedPHR_r10 = 0; // setup
        raise_level(ue, 2);
        break;
    case 2:
        m->extendedPHR2_r13_present = 1;
        m->extendedPHR2_r13 = 1;
        raise_level(ue, 5);
        break;
    case 3:
        m->dualConnectivityPHR_present = 1;
        m->dualConnectivityPHR.choice = 1;
        m->dualConnectivityPHR.u.setup.phr_ModeOtherCG_r12 = 0; // real
        raise_level(ue, 4);
        break;
    default:
        break;
    }
    // With an unchanged format there is nothing to withdraw. Past this point the two types differ,
    // so the release written below cannot overwrite the setup written above.
    if (cur_type == type)
        return;
    // Withdraw the format the UE has now.
    switch (cur_type) {
    case 1:
        // This format has no release value; the UE drops it when the container arrives without the
        // extendedPHR field. A container that is already present does that by itself, so it is
        // added only when missing.
        if (!m->mac_MainConfig_v1020_present) {
            m->mac_MainConfig_v1020_present = 1;
            raise_level(ue, 2);
        }
        break;
    case 2:
        // Here the format is a boolean that is sent as false. Leaving the field out would instead
        // let the UE keep the format.
        m->extendedPHR2_r13_present = 1;
        m->extendedPHR2_r13 = 0;
        raise_level(ue, 5);
        break;
    case 3:
        m->dualConnectivityPHR_present = 1;
        m->dualConnectivityPHR.choice = 0; // release
        raise_level(ue, 4);
        break;
    default:
        break;
    }
}

/* ---- measGapConfig ---- */

void
ue_fill_meas_gap_config(LteUeCtx *ue, LteRrc_MeasConfig *m)
{
    UeRes *r = &ue->res;
    const LteCell *cell = pcell(ue);
    int setup, offset, period;
    // The positioning (RSTD) gap, the second per-UE gap option, takes the
    // place of the measurement gap while the UE measures; once it ends it
    // is released unless the measurement gap comes back in its place.
    const int pos_state = ue->c.feature[1].current;
    // The positioning gap counts as usable only with a positive period and an offset that is not
    // negative.
    const bool pos_pattern = ue->sched.gap_period[1] > 0 && ue->sched.gap_offset[1] >= 0;
    // True when a measurement gap is in force or a change to it is waiting, including a waiting
    // release.
    const bool regular = r->pending_gap || r->gap_offset != MEAS_GAP_NONE;
    // State 2 sets the positioning gap up. State 1 writes a release, but only if there is no
    // measurement gap business; otherwise the branches below write that gap, and a setup replaces
    // the positioning gap without a separate release.
    if (pos_pattern && (pos_state == 2 || (pos_state == 1 && !regular))) {
        setup = pos_state == 2;
        offset = ue->sched.gap_offset[1];
        period = ue->sched.gap_period[1];
    } else if (r->pending_gap) {
        // A pending value of 1 is a setup and another nonzero value a release. Offset and period
        // are filled in both cases but used just for the setup.
        setup = r->pending_gap == 1;
        offset = r->pending_gap_offset;
        // A UE without a period of its own yet takes the cell's default.
        period = r->gap_period ? r->gap_period : cell->meas.meas_gap_period;
    } else {
        // No gap in force and none waiting: the message is left untouched, so the UE keeps its
        // current state.
        if (r->gap_offset == MEAS_GAP_NONE)
            return;
        setup = 1;
        offset = r->gap_offset;
        period = r->gap_period;
    }
    m->measGapConfig_present = 1;
    if (setup) {
        m->measGapConfig.choice = 1;
        // A period of 80 selects gp1 and other values fall to gp0, the 40 ms pattern. The offset
        // is stored through the gp0 member for both, which relies on the alternatives sharing
        // storage.
        m->measGapConfig.u.setup.gapOffset.choice = period == 80 ? 1 : 0; // gp1, gp0
        m->measGapConfig.u.setup.gapOffset.u.gp0 = (uint32_t)offset;
    } else {
        m->measGapConfig.choice = 0;
    }
    // Gap sharing follows the gap itself: it is set up and released together with it, and is sent
    // when the UE has the br flag and the cell has a sharing scheme configured.
    if (ue->br && cell->meas.br_meas_gap_sharing_config >= 0 &&
        cell->meas.br_meas_gap_sharing_config != LTE_MEAS_ABSENT) {
        m->measGapSharingConfig_r14_present = 1;
        if (setup) {
            m->measGapSharingConfig_r14.choice = 1;
            m->measGapSharingConfig_r14.u.setup.measGapSharingScheme_r14 =
                    (uint32_t)cell->meas.br_meas_gap_sharing_config;
        } else {
            m->measGapSharingConfig_r14.choice = 0;
        }
    }
}

/* ---- HARQ-ACK feedback format ---- */

// Whether ACK/NACK repetition is wanted for the UE now.
static bool
an_rep_wanted(const LteUeCtx *ue)
{
    // Repetition needs resources in the cell, a single serving cell, the bundling format and an
    // uplink SNR strictly below the threshold. With a threshold of 2, an SNR of 1 asks for
    // repetition and an SNR of 2 does not. The format is read from the UE, so callers must store a
    // new format before asking.
    const LteCell *c = pcell(ue);
    return c->n1_pucch_an_rep_count > 0 && ue->c.serv_cell_count == 1 &&
           ue->res.ack_nack_fmt == ACK_NACK_FMT_BUNDLING &&
           c->an_rep_ul_snr_threshold > ue->c.serv_cells[0]->ul_snr;
}

// repetitionFactor (n2, n4, n6) of a factor of 2, 4 or 6.
static uint32_t
rep_factor_index(int factor)
{
    // Values between the steps round down: 5 gives index 1, the same as 4, and values below 4 give
    // index 0.
    return factor >= 6 ? 2 : factor >= 4 ? 1 : 0;
}

// The Release-13 structure written with the given feedback mode, no
// HARQ timing and no spatial bundling.
static void
r13_base(LteRrc_PUCCH_ConfigDedicated_r13 *p, bool tdd, int tdd_mode)
{
    // The feedback mode is written for TDD alone. With tdd false its presence flag is left as it
    // was, so the caller must have started from a cleared structure if the field is to be absent.
    if (tdd) {
        p->tdd_AckNackFeedbackMode_r13_present = 1;
        p->tdd_AckNackFeedbackMode_r13 = (uint32_t)tdd_mode;
    }
    p->harq_TimingTDD_r13 = 0;
    p->spatialBundlingPUCCH_r13 = 0;
    p->spatialBundlingPUSCH_r13 = 0;
    p->codebooksizeDetermination_r13_present = 0;
}

// Compares the wanted repetition state with the one the UE has and writes a setup or release only
// on a change. It then stores the new state in the UE, so a second call under the same conditions
// adds nothing. It must follow the choice of the HARQ-ACK format, because that choice can switch
// repetition off.
void
ue_fill_ack_nack_repetition(LteUeCtx *ue, LteRrc_RadioResourceConfigDedicated *rr)
{
    LteCell *c = pcell(ue);
    UeRes *r = &ue->res;
    const bool want = an_rep_wanted(ue);
    if (want == (r->an_rep != 0))
        return;
    // Picks one of the cell's repetition resources at random; a random number of 10 with 4
    // resources gives index 2. The count cannot be zero here, since an_rep_wanted requires a
    // positive one.
    if (want)
        r->an_rep_idx = (int)(rnd_next_u32(ue->c.enb->rnd) % (uint32_t)c->n1_pucch_an_rep_count);
    LteRrc_PhysicalConfigDedicated *pc = &rr->physicalConfigDedicated;
    rr->physicalConfigDedicated_present = 1;
    // The older structure is used only if the UE has not been moved to the Release 13 one and this
    // message does not contain that one either. This keeps a message from configuring PUCCH
    // through both.
    if (!r->r13_pucch && !pc->pucch_ConfigDedicated_r13_present) {
        pc->pucch_ConfigDedicated_present = 1;
        LteRrc_PUCCH_ConfigDedicated *p = &pc->pucch_ConfigDedicated;
        if (want) {
            p->ackNackRepetition.choice = 1;
            p->ackNackRepetition.u.setup.repetitionFactor = rep_factor_index(c->an_rep_factor);
            p->ackNackRepetition.u.setup.n1PUCCH_AN_Rep = (uint32_t)(r->an_rep_idx + c->n1_rep_start);
        } else {
            p->ackNackRepetition.choice = 0;
        }
        // Only the presence flag is set, so a mode that the caller has already put into the same
        // message, such as multiplexing from pucch3_res_alloc, is kept.
        if (c->is_tdd)
            p->tdd_AckNackFeedbackMode_present = 1;
    } else {
        LteRrc_PUCCH_ConfigDedicated_r13 *p = &pc->pucch_ConfigDedicated_r13;
        // A structure already in the message carries the format written by
        // pucch_ack_nack_reconf_r10_r13; clearing it again would erase that, so the reset is
        // limited to a new one.
        if (!pc->pucch_ConfigDedicated_r13_present) {
            // The structure in use, not yet in the message: added with the
            // bundling mode and no spatial bundling.
            memset(p, 0, sizeof(*p));
            r13_base(p, c->is_tdd, 0);
            raise_level(ue, 5);
        }
        pc->pucch_ConfigDedicated_r13_present = 1;
        if (want) {
            p->ackNackRepetition_r13.choice = 1;
            p->ackNackRepetition_r13.u.setup.repetitionFactor_r13 = rep_factor_index(c->an_rep_factor);
            p->ackNackRepetition_r13.u.setup.n1PUCCH_AN_Rep_r13 =
                    (uint32_t)(r->an_rep_idx + c->n1_rep_start);
            raise_level(ue, 5);
        } else {
            p->ackNackRepetition_r13.choice = 0;
        }
    }
    r->an_rep = want;
    // The DL HARQ-ACK handling reads the repetition from these.
    ue->an_rep_factor = (uint8_t)(want ? c->an_rep_factor : 0);
    // The signalled resource includes the cell's first index, while an_rep_idx stays relative to
    // it. Both sides then use the same number; without repetition the factor and the resource are
    // 0.
    ue->an_rep_res = (uint16_t)(want ? r->an_rep_idx + c->n1_rep_start : 0);
}

// Moves a TDD UE from bundling to multiplexing when the cell asks for it, then brings repetition
// in line. The rec argument may be null; when given, both of its PUCCH flags record the change. A
// UE in another format goes straight to the repetition step.
void
pucch3_res_alloc(LteUeCtx *ue, LteRrc_RadioResourceConfigDedicated *rr, PucchReconfRecord *rec)
{
    LteCell *c = pcell(ue);
    UeRes *r = &ue->res;
    if (c->is_tdd && r->ack_nack_fmt == ACK_NACK_FMT_BUNDLING && c->tdd_ack_nack_mode == 1) {
        rr->physicalConfigDedicated_present = 1;
        LteRrc_PhysicalConfigDedicated *pc = &rr->physicalConfigDedicated;
        pc->pucch_ConfigDedicated_present = 1;
        pc->pucch_ConfigDedicated.tdd_AckNackFeedbackMode_present = 1;
        pc->pucch_ConfigDedicated.tdd_AckNackFeedbackMode = 1; // multiplexing
        // The format has to change before the repetition call at the end: repetition is tied to
        // bundling, so a UE that was repeating gets its release in this same message.
        r->ack_nack_fmt = ACK_NACK_FMT_MULTIPLEXING;
        ue->dl_ack_mode = DL_ACK_MODE_PUCCH1;
        if (rec)
            rec->pucch_reconf[0] = rec->pucch_reconf[1] = 1;
    }
    ue_fill_ack_nack_repetition(ue, rr);
}

// The format 3 list: four indices drawn anew, plus the cell's first index.
template <typename L>
static void
write_n3_list(LteUeCtx *ue, L *list)
{
    LteCell *c = pcell(ue);
    // The allocation fills the UE's n3_pucch with indices relative to the cell's range. A failure
    // stops the program, so the cell must have format 3 resources before this format is chosen.
    // The absolute index appears only in the message.
    const int ret = ue_alloc_pucch3_resources(ue);
    TVK_ASSERT(ret == 0);
    for (int n : ue->res.n3_pucch)
        TVK_ASSERT(n >= 0 && n < c->n3_pucch_an_count);
    u32_list(list, ue->res.n3_pucch, UE_N3_PUCCH_COUNT, c->n3_start);
}

// The channel-selection lists (t lists of four, plus the cell's first index).
template <typename L>
static void
write_cs_lists(LteUeCtx *ue, L *list, int t)
{
    // The allocation fills t lists of four relative indices in the UE. As with format 3, a failure
    // is fatal rather than reported to the caller.
    const int ret = ue_alloc_n1_an_cs_lists(ue, t);
    TVK_ASSERT(ret == 0);
    const int first = pcell(ue)->n1_cs_start;
    // Zeroed memory matters here: u32_list passes the previous elems pointer of each inner list to
    // asn1_free before it allocates a new one.
    list->elems = static_cast<LteRrc_N1PUCCH_AN_CS_r10 *>(
            asn1_mallocz(sizeof(LteRrc_N1PUCCH_AN_CS_r10) * (size_t)t));
    TVK_ASSERT(list->elems);
    list->count = list->capacity = (uint64_t)t;
    for (int i = 0; i < t; i++)
        u32_list(&list->elems[i], ue->res.cs_list[i], 4, first);
}

// Channel-selection rule: 0 absent, 1 release, 2 setup with @p t lists.
static int
cs_rule(const LteUeCtx *ue, int g, int *t)
{
    const LteCell *c = pcell(ue);
    const int n = ue->c.serv_cell_count;
    // With one cell, or a second cell scheduled from another carrier, no explicit list is needed
    // because the resources follow from the control channel. An old list is then released if the
    // new format is the cell's basic mode or TDD channel selection, and otherwise not mentioned.
    if (n == 1 || (n > 1 && ue->c.serv_cells[1]->cross_carrier)) {
        const int r8 = c->is_tdd ? c->tdd_ack_nack_mode : 0;
        return g == r8 || (c->is_tdd && g == ACK_NACK_FMT_CS) ? 1 : 0;
    }
    *t = c->is_tdd || tm_two_cw(sc_tm(ue->c.serv_cells[1])) ? 2 : 1;
    return 2;
}

// Selects the HARQ-ACK format for the UE's current set of cells, stores it and writes the change.
// It returns 0 on success, also when only repetition had to be looked at, and -1 when the set of
// cells is refused. The refusal comes before the first write to the UE or the message, so both are
// unchanged then.
int
pucch_ack_nack_reconf_r10_r13(LteUeCtx *ue, LteRrc_RadioResourceConfigDedicated *rr,
                              PucchReconfRecord *rec)
{
    LteCell *c = pcell(ue);
    UeRes *r = &ue->res;
    const int n = ue->c.serv_cell_count;
    // The new format is collected in g. A set w means the change is a plain bundling or
    // multiplexing switch, and a set h means that the Release 13 codebook settings are wanted.
    // Together with r13_pucch, w and h select the structure in step 5.
    int g = 0, w = 0, h = 0;

    // 1. The new format and the switches.
    if (n == 1 && c->is_tdd) {
        g = c->tdd_ack_nack_mode_r10;
        // A br UE with a nonzero cell mode is given channel selection internally, yet w makes step
        // 5 signal it as the multiplexing feedback mode.
        if (ue->br && g != 0) {
            g = ACK_NACK_FMT_CS;
            w = 1;
        } else if (g == ACK_NACK_FMT_CS || g == ACK_NACK_FMT_PUCCH_3) {
            // These two formats have no value in the feedback mode field, so w stays 0 and step 5
            // writes a format structure instead.
            w = 0;
        } else if (g == r->ack_nack_fmt && !r->r13_pucch) {
            ue_fill_ack_nack_repetition(ue, rr);
            return 0;
        } else {
            w = g != r->ack_nack_fmt;
        }
    } else if (n == 1) {
        // An FDD UE already in bundling has no format to change. If it comes back from carrier
        // aggregation, g stays 0 and step 5 writes channel selection with its lists released.
        if (r->ack_nack_fmt == ACK_NACK_FMT_BUNDLING && !r->r13_pucch) {
            ue_fill_ack_nack_repetition(ue, rr);
            return 0;
        }
    } else {
        const bool scell_fdd = !ue->c.serv_cells[1]->cell->is_tdd;
        // Format 3 is forced where channel selection cannot carry the feedback: more than two
        // cells, TDD configuration 5, or configurations 2 to 4 with an FDD second cell. In the
        // remaining cases the cell's setting decides.
        if (n > 2 || (c->is_tdd && c->uldl_config == 5) ||
            (c->is_tdd && c->uldl_config >= 2 && c->uldl_config <= 4 && scell_fdd))
            g = ACK_NACK_FMT_PUCCH_3;
        else
            g = c->ack_nack_feedback_mode_ca;
        // A threshold of 0 turns this off. The release value counts from 0 for Release 8, so above
        // 4 means Release 13 or later. With a threshold of 5, a Release 13 UE reaches it at 5
        // serving cells, the primary included.
        const int th = c->ack_nack_r13_n_scells_threshold;
        h = th != 0 && n >= th && r->as_release > 4;
    }

    // 2. The TDD carrier-aggregation limits, unless the cell overrides the
    // consistency checks: a count beyond them refuses the reconfiguration.
    if (!c->cell_common.scells_override_sanity_checks && n >= 2 &&
        tdd_ca_cc_count_error(c->is_tdd, c->uldl_config, n - 1)) {
        ue_mac_log(&ue->c, LOG_LEVEL_WARN, &c->cell_common,
                   "PUCCH reconfiguration refused: %s\n",
                   tdd_ca_cc_count_error(c->is_tdd, c->uldl_config, n - 1));
        return -1;
    }

    // 3. Signalling flags of a TDD format change.
    if (n == 1 && c->is_tdd && rec && g != r->ack_nack_fmt) {
        rec->pucch_reconf[1] = 1;
        if (!ue->br)
            rec->pucch_reconf[0] = 1;
    }

    // 4. The UE takes the new format (the DL side reads it as its ACK mode).
    r->ack_nack_fmt = (uint8_t)g;
    // Multiplexing is translated to the PUCCH format 1 mode; the other formats are passed on by
    // number, so the two enumerations have to agree on them.
    ue->dl_ack_mode = (uint8_t)(g == ACK_NACK_FMT_MULTIPLEXING ? DL_ACK_MODE_PUCCH1 : g);
    // Cleared on each format change and set again only by the Release 13 codebook branch, so a UE
    // that leaves that branch does not keep the old setting.
    r->dai_codebook = 0;
    rr->physicalConfigDedicated_present = 1;
    LteRrc_PhysicalConfigDedicated *pc = &rr->physicalConfigDedicated;
    const int tdd_mode = g != 0 ? 1 : 0; // multiplexing, bundling

    // 5. Writing.
    if (w && !r->r13_pucch) {
        pc->pucch_ConfigDedicated_present = 1;
        pc->pucch_ConfigDedicated.tdd_AckNackFeedbackMode_present = 1;
        pc->pucch_ConfigDedicated.tdd_AckNackFeedbackMode = (uint32_t)tdd_mode;
    } else if (!w && !h && !r->r13_pucch) {
        pc->pucch_ConfigDedicated_v1020_present = 1;
        LteRrc_PUCCH_ConfigDedicated_v1020 *v = &pc->pucch_ConfigDedicated_v1020;
        v->pucch_Format_r10_present = 1;
        if (g == ACK_NACK_FMT_PUCCH_3) {
            v->pucch_Format_r10.choice = 0; // format3-r10
            v->pucch_Format_r10.u.format3_r10.n3PUCCH_AN_List_r13_present = 1;
            write_n3_list(ue, &v->pucch_Format_r10.u.format3_r10.n3PUCCH_AN_List_r13);
        } else {
            v->pucch_Format_r10.choice = 1; // channelSelection-r10
            auto *cs = &v->pucch_Format_r10.u.channelSelection_r10;
            int t = 1;
            const int rule = cs_rule(ue, g, &t);
            // Rule 0 leaves the resource field absent, so the UE is told the format and nothing
            // about lists. Rule 1 sends a release and rule 2 a setup with t lists.
            if (rule) {
                cs->n1PUCCH_AN_CS_r10_present = 1;
                cs->n1PUCCH_AN_CS_r10.choice = rule == 2 ? 1 : 0;
                if (rule == 2)
                    write_cs_lists(ue, &cs->n1PUCCH_AN_CS_r10.u.setup.n1PUCCH_AN_CS_List_r10, t);
            }
        }
        raise_level(ue, 2);
    } else {
        pc->pucch_ConfigDedicated_r13_present = 1;
        LteRrc_PUCCH_ConfigDedicated_r13 *p = &pc->pucch_ConfigDedicated_r13;
        if (w) {
            r13_base(p, true, tdd_mode);
        } else if (h) {
            // The codebook settings below are written together with format 3 only. A cell
            // configuration whose threshold turns h on while another format is chosen stops here.
            TVK_ASSERT((h && g == ACK_NACK_FMT_PUCCH_3) ||
                       r->ack_nack_fmt == ACK_NACK_FMT_PUCCH_3);
        }
        if (!w && g == ACK_NACK_FMT_PUCCH_3) {
            p->pucch_Format_r13_present = 1;
            p->pucch_Format_r13.choice = 0; // format3-r13
            p->pucch_Format_r13.u.format3_r13.n3PUCCH_AN_List_r13_present = 1;
            write_n3_list(ue, &p->pucch_Format_r13.u.format3_r13.n3PUCCH_AN_List_r13);
            p->harq_TimingTDD_r13 = 0;
            if (h) {
                p->spatialBundlingPUCCH_r13 = c->ack_nack_r13_pucch_spatial_bundling;
                p->spatialBundlingPUSCH_r13 = c->ack_nack_r13_pusch_spatial_bundling;
                p->codebooksizeDetermination_r13_present = 1;
                p->codebooksizeDetermination_r13 = (uint32_t)c->ack_nack_r13_cbs_determination;
                r->dai_codebook = c->ack_nack_r13_cbs_determination == 1;
            } else {
                p->spatialBundlingPUCCH_r13 = p->spatialBundlingPUSCH_r13 = 0;
                p->codebooksizeDetermination_r13_present = 0;
            }
        } else if (!w) {
            // This is the way back from format 3 for a UE that stays on the Release 13 structure:
            // channel selection is written with the same rule and lists as in the Release 10
            // branch.
            p->pucch_Format_r13_present = 1;
            p->pucch_Format_r13.choice = 1; // channelSelection-r13
            auto *cs = &p->pucch_Format_r13.u.channelSelection_r13;
            int t = 1;
            const int rule = cs_rule(ue, g, &t);
            if (rule) {
                cs->n1PUCCH_AN_CS_r13_present = 1;
                cs->n1PUCCH_AN_CS_r13.choice = rule == 2 ? 1 : 0;
                if (rule == 2) {
                    auto *s = &cs->n1PUCCH_AN_CS_r13.u.setup;
                    write_cs_lists(ue, &s->n1PUCCH_AN_CS_List_r13, t);
                    // The dummy1 list has no presence flag set for it, so it gets real content:
                    // four zeros, the same length as the other lists.
                    const int zero[4] = {0, 0, 0, 0};
                    u32_list(&s->dummy1, zero, 4, 0);
                }
            }
            // With tdd false this writes the timing and spatial bundling defaults and leaves the
            // feedback mode out.
            r13_base(p, false, 0);
        }
        // From now on the UE stays on this structure, and later calls come through this branch
        // even for a plain mode switch. It is set before step 7 so that the repetition is written
        // to the same structure.
        r->r13_pucch = 1;
        if (rec)
            rec->pucch_reconf[0] = 1;
        raise_level(ue, 5);
    }

    // 6. Simultaneous ACK/NACK and CQI on format 3.
    if (g == ACK_NACK_FMT_PUCCH_3 && c->csi.simultaneous_ack_nack_and_cqi_format3 &&
        r->an_cqi_f3_cap) {
        pc->cqi_ReportConfig_v1130_present = 1;
        pc->cqi_ReportConfig_v1130.cqi_ReportPeriodic_v1130.simultaneousAckNackAndCQI_Format3_r11_present = 1;
        pc->cqi_ReportConfig_v1130.cqi_ReportPeriodic_v1130.simultaneousAckNackAndCQI_Format3_r11 = 0;
        if (rec)
            rec->an_cqi_f3[0] = rec->an_cqi_f3[1] = 1;
        raise_level(ue, 3);
    }

    // 7. ACK/NACK repetition.
    ue_fill_ack_nack_repetition(ue, rr);
    return 0;
}

/* ---- Alternative TBS indexes ---- */

void
ue_fill_alt_tbs_index_config(LteUeCtx *ue, LteRrc_PhysicalConfigDedicated *pc, int full_config)
{
    // The three entries select the Release 12, 14 and 15 tables in this order, and zero means the
    // table is not used. They come from the primary cell's resources.
    const uint8_t *o = ue->c.serv_cells[0]->res.alt_tbs;
    const int rel = ue->res.as_release;
    // On a full configuration the container is sent even without a table, provided the UE's
    // release knows it. The empty container states that no alternative table applies. Release
    // values count from 0 for Release 8, so above 3 means Release 12 or later.
    if (o[0] || (full_config && rel > 3)) {
        pc->pdsch_ConfigDedicated_v1280_present = 1;
        if (o[0]) {
            pc->pdsch_ConfigDedicated_v1280.tbsIndexAlt_r12_present = 1;
            pc->pdsch_ConfigDedicated_v1280.tbsIndexAlt_r12 = o[0] == 1 ? 0 : 1; // a26, a33
            raise_level(ue, 4);
        }
    }
    if (o[1] || (full_config && rel > 5)) {
        pc->pdsch_ConfigDedicated_v1430_present = 1;
        if (o[1]) {
            pc->pdsch_ConfigDedicated_v1430.tbsIndexAlt2_r14_present = 1;
            pc->pdsch_ConfigDedicated_v1430.tbsIndexAlt2_r14 = 0; // b33
        }
        raise_level(ue, 6);
    }
    if (o[2] || (full_config && rel > 6)) {
        pc->pdsch_ConfigDedicated_v1530_present = 1;
        if (o[2]) {
            pc->pdsch_ConfigDedicated_v1530.tbs_IndexAlt3_r15_present = 1;
            pc->pdsch_ConfigDedicated_v1530.tbs_IndexAlt3_r15 = 0; // a37
        }
        raise_level(ue, 7);
    }
}

/* ---- Measurement configuration lookups ---- */

enum {
    // These two numbers are the choice indices of the object types whose carrier is looked up;
    // other types are found too, but with a carrier of -1.
    MEAS_OBJ_EUTRA = 0,
    MEAS_OBJ_NR = 5,
    // Identities 1 to 32 are in the base lists and 33 to 64 in the extension lists, so the number
    // alone decides which list is searched.
    MEAS_ID_BASE_MAX = 32,
    MEAS_ID_EXT_MAX = 64,
};

// Returns 1 and fills the outputs for the first entry with this identity, or returns 0 and leaves
// them untouched. Each output pointer may be null. The object pointer refers to memory inside the
// message, so it is valid only as long as the message is, and the returned type tells the caller
// how to read it.
int
meas_config_find_meas_object(const LteRrc_MeasConfig *m, int id, const void **obj, int *type,
                             int *carrier)
{
    if (id < 1 || id > MEAS_ID_EXT_MAX)
        return 0;
    if (id <= MEAS_ID_BASE_MAX) {
        if (!m->measObjectToAddModList_present)
            return 0;
        const auto &l = m->measObjectToAddModList;
        for (uint64_t i = 0; i < l.count; i++) {
            const LteRrc_MeasObjectToAddMod *e = &l.elems[i];
            if ((int)e->measObjectId != id)
                continue;
            const int t = (int)e->measObject.choice;
            int c = -1;
            if (t == MEAS_OBJ_EUTRA) {
                // The base field cannot hold carriers above 65535; for those the parallel list has
                // the real number. With 65535 here and 66436 there, the result is 66436.
                c = (int)e->measObject.u.measObjectEUTRA.carrierFreq;
                // The v9e0 list runs beside the base list, entry by entry.
                if (m->measObjectToAddModList_v9e0_present &&
                    i < m->measObjectToAddModList_v9e0.count &&
                    m->measObjectToAddModList_v9e0.elems[i].measObjectEUTRA_v9e0_present)
                    c = (int)m->measObjectToAddModList_v9e0.elems[i]
                                .measObjectEUTRA_v9e0.carrierFreq_v9e0;
            } else if (t == MEAS_OBJ_NR) {
                c = (int)e->measObject.u.measObjectNR_r15.carrierFreq_r15;
            }
            if (obj)
                *obj = &e->measObject.u;
            if (type)
                *type = t;
            if (carrier)
                *carrier = c;
            return 1;
        }
        return 0;
    }
    if (!m->measObjectToAddModListExt_r13_present)
        return 0;
    const auto &l = m->measObjectToAddModListExt_r13;
    for (uint64_t i = 0; i < l.count; i++) {
        const LteRrc_MeasObjectToAddModExt_r13 *e = &l.elems[i];
        if ((int)e->measObjectId_r13 != id)
            continue;
        const int t = (int)e->measObject_r13.choice;
        int c = -1;
        if (t == MEAS_OBJ_EUTRA) {
            const LteRrc_MeasObjectEUTRA *o = &e->measObject_r13.u.measObjectEUTRA_r13;
            // Carriers above 65535 sit in carrierFreq-r13.
            c = (int)(o->carrierFreq_r13_present ? o->carrierFreq_r13 : o->carrierFreq);
        } else if (t == MEAS_OBJ_NR)
            c = (int)e->measObject_r13.u.measObjectNR_r15.carrierFreq_r15;
        if (obj)
            *obj = &e->measObject_r13.u;
        if (type)
            *type = t;
        if (carrier)
            *carrier = c;
        return 1;
    }
    return 0;
}

// Resolves a measurement identity to its object and report identities, using the same split at 32
// and the same result values as the object lookup. The object identity found can be passed to
// meas_config_find_meas_object. The output must not be null.
int
meas_config_find_meas_id(const LteRrc_MeasConfig *m, int id, MeasIdPair *out)
{
    if (id < 1 || id > MEAS_ID_EXT_MAX)
        return 0;
    if (id <= MEAS_ID_BASE_MAX) {
        if (!m->measIdToAddModList_present)
            return 0;
        const auto &l = m->measIdToAddModList;
        for (uint64_t i = 0; i < l.count; i++) {
            if ((int)l.elems[i].measId != id)
                continue;
            out->meas_object_id = (int)l.elems[i].measObjectId;
            out->report_config_id = (int)l.elems[i].reportConfigId;
            // The base field stops at object 32. For an object such as 40, the parallel list holds
            // the identity at the same index, and it replaces the base value; the report identity
            // is unaffected.
            if (m->measIdToAddModList_v1310_present && i < m->measIdToAddModList_v1310.count &&
                m->measIdToAddModList_v1310.elems[i].measObjectId_v1310_present)
                out->meas_object_id = (int)m->measIdToAddModList_v1310.elems[i].measObjectId_v1310;
            return 1;
        }
        return 0;
    }
    if (!m->measIdToAddModListExt_r12_present)
        return 0;
    const auto &l = m->measIdToAddModListExt_r12;
    for (uint64_t i = 0; i < l.count; i++) {
        if ((int)l.elems[i].measId_v1250 != id)
            continue;
        out->meas_object_id = (int)l.elems[i].measObjectId_r12;
        out->report_config_id = (int)l.elems[i].reportConfigId_r12;
        if (m->measIdToAddModListExt_v1310_present && i < m->measIdToAddModListExt_v1310.count &&
            m->measIdToAddModListExt_v1310.elems[i].measObjectId_v1310_present)
            out->meas_object_id = (int)m->measIdToAddModListExt_v1310.elems[i].measObjectId_v1310;
        return 1;
    }
    return 0;
}
