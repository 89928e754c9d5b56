// Measurement gaps of NR UEs (see nr_meas.h): the state of the UE's two gap
// entries and the measGapConfig written from them.
#include "common/band.h"
#include "enb/lte_cell/ue.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_meas_cfg.h"
#include "enb/nr_rrc/nr_meas.h"
#include "enb/nr_rrc/nr_ue.h"
#include "libcutils/assert.h"

#include <string.h>

namespace
{

constexpr int64_t kFr1MaxHz = INT64_C(17299999999); // above: an FR2 carrier

// The entry has a gap and the UE supports its pattern (a secondary cell
// group follows its master, which checked).
bool
gap_usable(const NrUeCtx *ue, int idx)
{
    const auto &e = ue->meas_gap[idx];
    if (e.offset < 0)
        return false;
    if (ue->mrdc_type == MRDC_TYPE_SCG)
        return true;
    return e.pattern_id < 32 && (ue->caps.gap_pattern_mask >> (31 - e.pattern_id) & 1u);
}

// A measurement of the UE needs its gaps. The configuration on its way to
// the UE counts as well as the stored one: it is what the UE measures once
// it has answered.
bool
meas_needs_gaps(const NrUeCtx *u)
{
    const NrUeMeasConfig *r = nr_ue_current_meas_record(u);
    return u->gap_event_state == NR_GAP_EVENT_A1 || u->cell->meas.meas_config || u->meas_given ||
           (r && (r->scell_gap || r->periodic_gap));
}

// A measurement of the UE (or of its NR-DC partner) still needs gap entry 0.
bool
gap0_still_needed(const NrUeCtx *ue)
{
    if (meas_needs_gaps(ue) || ue->needs_gaps)
        return true;
    if (ue->mrdc_type == MRDC_TYPE_MCG) {
        if (const NrUeCtx *p = nr_ue_partner(ue)) {
            if (meas_needs_gaps(p))
                return true;
            if (ue->nr_dc_meas && ue->cell->meas.desc.nr_dc_setup_present)
                return true;
        }
    }
    return false;
}

// Classifies the objects of @p mc: bit 0 FR1, bit 1 FR2, 4 another kind.
int
object_ranges(const NrRrc_MeasConfig *mc)
{
    int r = 0;
    for (uint64_t i = 0; i < mc->measObjectToAddModList.count; i++) {
        const NrRrc_MeasObjectToAddMod_measObject &o =
                mc->measObjectToAddModList.elems[i].measObject;
        switch (o.choice) {
        case 0: // NR
            if (o.u.measObjectNR.ssbFrequency_present)
                r |= nr_arfcn_to_freq((int)o.u.measObjectNR.ssbFrequency) <= kFr1MaxHz ? 1 : 2;
            break;
        case 1: // E-UTRA
        case 2: // UTRA-FDD
            r |= 1;
            break;
        default:
            return 4;
        }
    }
    return r;
}

// MeasGapLength of a length in half milliseconds; 20 and 40 need the
// release-16 extension beside ms6.
void
gap_length(NrRrc_GapConfig *g, int half_ms)
{
    static const struct {
        int half_ms;
        uint32_t mgl;
    } kMgl[] = {{3, 0}, {6, 1}, {7, 2}, {8, 3}, {11, 4}, {12, 5}};
    for (const auto &m : kMgl)
        if (m.half_ms == half_ms) {
            g->mgl = m.mgl;
            return;
        }
    TVK_ASSERT(half_ms == 20 || half_ms == 40);
    g->mgl = 5; // ms6
    g->mgl_r16_present = 1;
    g->mgl_r16 = half_ms == 20 ? 0 : 1; // ms10, ms20
}

} // namespace

int
nr_ue_update_meas_gap_state(NrUeCtx *ue, int idx, int state)
{
    TVK_ASSERT(idx == 0 || idx == 1);
    int kept = 0;
    switch (state) {
    case NR_GAP_STATE_CONFIGURE:
        ue->meas_gap_state[idx] = gap_usable(ue, idx) ? NR_GAP_STATE_CONFIGURE : NR_GAP_STATE_NONE;
        break;
    case NR_GAP_STATE_ALLOCATED:
        if (idx == 0 && gap0_still_needed(ue)) {
            kept = 1;
            break;
        }
        ue->meas_gap_state[idx] = gap_usable(ue, idx) ? NR_GAP_STATE_ALLOCATED : NR_GAP_STATE_NONE;
        break;
    default:
        ue->meas_gap_state[idx] = NR_GAP_STATE_NONE;
        break;
    }
    if (ue->mrdc_type == MRDC_TYPE_MCG)
        if (NrUeCtx *p = nr_ue_partner(ue))
            nr_ue_update_meas_gap_state(p, idx, state);
    return kept;
}

void
enb_set_meas_gap_nr(NrUeCtx *ue, NrRrc_MeasConfig *mc)
{
    // 1. A secondary cell group's gaps are its master's.
    if (ue->mrdc_type == MRDC_TYPE_SCG)
        return;
    // 2. The entry: the location gap while it is wanted, else entry 0.
    int idx;
    if (ue->meas_gap_state[1] == NR_GAP_STATE_CONFIGURE ||
        (ue->meas_gap_state[1] == NR_GAP_STATE_ALLOCATED && ue->meas_gap[0].offset < 0))
        idx = 1;
    else if (ue->meas_gap[0].offset >= 0)
        idx = 0;
    else
        return;
    const auto &e = ue->meas_gap[idx];
    if (e.offset < 0 || e.period == 0)
        return;

    // 3. The frequency range.
    asn1_free_contents(asn1_type_nr_rrc_MeasGapConfig, &mc->measGapConfig);
    memset(&mc->measGapConfig, 0, sizeof(mc->measGapConfig));
    mc->measGapConfig_present = 1;
    NrRrc_SetupRelease_GapConfig *gap = &mc->measGapConfig.gapUE;
    uint32_t *present = &mc->measGapConfig.gapUE_present;
    const NrCell *cell = ue->cell;
    if (cell->meas.gap.use_gap_fr && ue->mrdc_type == MRDC_TYPE_NONE &&
        mc->measObjectToAddModList_present && mc->measObjectToAddModList.count > 0) {
        const int r = object_ranges(mc);
        if (r == 1) {
            gap = &mc->measGapConfig.gapFR1;
            present = &mc->measGapConfig.gapFR1_present;
        } else if (r == 2) {
            gap = &mc->measGapConfig.gapFR2;
            present = &mc->measGapConfig.gapFR2_present;
        }
    }
    *present = 1;

    // 4. Release, or the gap in milliseconds of the cell's numerology.
    if (ue->meas_gap_state[idx] != NR_GAP_STATE_CONFIGURE) {
        gap->choice = 0; // release
        return;
    }
    gap->choice = 1; // setup
    NrRrc_GapConfig *g = &gap->u.setup;
    const int mu = cell->mu;
    const int offset = e.offset;
    const int period_ms = e.period >> mu;
    int off_ms;
    if (mu == 0) {
        off_ms = offset;
        g->mgta = 0; // ms0
    } else {
        const int m = (1 << mu) - 1;
        if ((offset & m) == 0) {
            off_ms = offset >> mu;
            g->mgta = 0;
        } else {
            // The gap starts at the next millisecond boundary; the UE starts
            // it early by the advance instead.
            off_ms = (offset + m) >> mu;
            g->mgta = (offset & m) == 1 << (mu - 1) ? 2 : 1; // ms0dot5, ms0dot25
        }
    }
    // An offset rounded up past the end of the period wraps to its start.
    g->gapOffset = (uint32_t)(period_ms > 0 ? off_ms % period_ms : off_ms);
    gap_length(g, mu == 0 ? e.length * 2 : e.length >> (mu - 1));
    const int p10 = period_ms / 10;
    TVK_ASSERT(p10 >= 2 && (p10 & (p10 - 1)) == 0 && p10 <= 16);
    g->mgrp = (uint32_t)(__builtin_ctz((unsigned)p10) - 1);
    if (ue->mrdc_type == MRDC_TYPE_MCG) {
        g->refServCellIndicator_present = 1;
        g->refServCellIndicator = 0; // pCell
    }
}
