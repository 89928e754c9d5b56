// Serving-cell configuration builders and capability helpers of NR UEs
// (see the header).
#include "enb/nr_rrc/nr_serv_cell_cfg.h"

#include "api/com.h"
#include "common/asn1_utils.h"
#include "common/json.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_mac/dl_harq.h"
#include "enb/lte_mac/ul_harq.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_rrc/nr_ue_caps.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libltephy/nr_harq.h"

#include <string.h>

namespace
{

// DL HARQ process counts by the cell's `n_harq_process` index.
constexpr int kDlHarqCounts[8] = {2, 4, 6, 8, 10, 12, 16, 32};
// Fallback entry for an index past the table: with `n_harq_idx` 8 or more, nr_ue_dl_harq_count
// reads entry 6 and gets 16 processes, instead of reading beyond the array.
constexpr int kDlHarqDefaultIdx = 6; // 16

// nrofHARQ-ProcessesForPDSCH {n2, n4, n6, n10, n12, n16} of a count; 8
// processes is the field's absence, -1.
int
nrof_harq_pdsch_value(int n)
{
    // 32 shares the value of 16 because this field has no n32. The PDSCH builder adds the
    // release-17 field when the count is 32. Any count outside the list also gives -1, and the
    // caller then leaves the field out.
    switch (n) {
    case 2:
        return 0;
    case 4:
        return 1;
    case 6:
        return 2;
    case 10:
        return 3;
    case 12:
        return 4;
    case 16:
    case 32:
        return 5;
    default:
        return -1;
    }
}

int
min_int(int a, int b)
{
    return a < b ? a : b;
}

// The HARQ mode-B bitmap of a cell: bit i for UL process i.
uint32_t
cell_harq_mode_b(const NrCell *cell)
{
    // The configured value is wider than the bitmap, so the "all processes" marker has to be
    // compared before the cast, which keeps just the low 32 bits.
    const int64_t m = cell->pusch.harq_mode_b;
    return m == NR_HARQ_MODE_B_ALL ? 0xffffffffu : (uint32_t)m;
}

bool
ue_is_fr2(const NrUeCtx *ue)
{
    // A UE with no cell attached counts as FR1.
    return ue->cell && ue->cell->fr2;
}

} // namespace

/* ---- Capability view ---- */

void
nr_ue_sc_caps(const NrUeCtx *ue, int band, NrUeScCaps *out)
{
    // Defaults come first, so that both early returns leave a usable view. The two values set
    // after the memset are those for which zero would mean something else: 0 repetitions is not
    // the same as "not reported", which is -1.
    memset(out, 0, sizeof(*out));
    out->power_class = 23;
    out->rep_num_pdsch_tdra = -1;
    // A UE without capability record lists no band and reports no item.
    const NrUeCaps *c = &ue->caps;
    if (!c->parsed)
        return;
    out->has_record = 1;
    out->dl_64qam_alt = c->phy.dl_64qam_alt;
    out->ul_64qam_alt = c->phy.ul_64qam_alt;
    out->pdsch_256qam_fr1 = c->phy.pdsch_256qam_fr1;
    out->harq_feedback_disabled = c->harq_feedback_disabled;
    out->ul_harq_mode_b = c->ul_harq_mode_b;
    out->pdsch_multi_slot = c->phy.pdsch_multi_slot;
    out->pusch_multi_slot = c->phy.pusch_multi_slot;
    out->pusch_type_a = c->phy.pusch_rep_type_a;
    out->ssb_rlm = c->ssb_rlm;
    out->max_mimo_layers_r16 = c->phy.max_mimo_layers_adapt;
    // Direct SCell activation: MCG, MCG at resume, SCG, SCG at resume.
    out->direct_scell_act[0][0] = c->direct_scell_act[0];
    out->direct_scell_act[0][1] = c->direct_scell_act[1];
    out->direct_scell_act[1][0] = c->direct_scell_act[2];
    out->direct_scell_act[1][1] = c->direct_scell_act[3];
    // The fields above this point are UE-wide and stay valid when the band is not in the record.
    // Those below are per band, so a reader checks `has_band` or relies on their defaults (power
    // class 23, repetition -1).
    const NrUeBandCaps *b = nr_ue_caps_find_band(c, band);
    if (!b)
        return;
    out->has_band = 1;
    out->pdsch_256qam_fr2 = b->pdsch_256qam_fr2;
    out->pusch_256qam = b->pusch_256qam;
    out->pdsch_1024qam_fr1 = b->pdsch_1024qam_fr1;
    out->dl_harq32 = b->dl_harq32;
    out->ul_harq32 = b->ul_harq32;
    out->type2_harq_codebook = b->type2_harq_codebook;
    out->power_class = b->max_ul_power;
    // The record marks a missing value with 255. It becomes -1 here because
    // nr_sc_pdsch_repetition_kind tests for `>= 0`.
    out->rep_num_pdsch_tdra = b->pdsch_rep_num == 255 ? -1 : (int8_t)b->pdsch_rep_num;
    out->pusch_type_a_band = b->pusch_rep_type_a_v16c0 != 0;
    out->max_pusch_type_a_32 = b->max_pusch_type_a_32;
    out->pusch_multi_slot_v1650 = b->pusch_multi_slot;
    out->pusch_avail_slot = b->pusch_avail_slot;
    out->ncd_ssb = b->bwp_wo_cd_ssb_redcap;
}

// Picks the MCS table in order of precedence. An explicit 64QAM setting is kept, and its
// low-efficiency variant falls back to plain 64QAM if the UE lacks it. Other settings ask for the
// highest table that the UE reports in that direction. `dflt`, when not zero, replaces the
// downlink 256QAM decision, and uplink ignores it.
int
nr_sc_mcs_table(const NrUeScCaps *caps, int fr2, int configured, int uplink, int dflt)
{
    switch (configured) {
    case NR_SC_MCS_QAM64:
        return NR_SC_MCS_QAM64;
    case NR_SC_MCS_QAM64_LOW_SE:
        return (uplink ? caps->ul_64qam_alt : caps->dl_64qam_alt) ? NR_SC_MCS_QAM64_LOW_SE
                                                                  : NR_SC_MCS_QAM64;
    default:
        break;
    }
    // Uplink stops at 256QAM, so a configured 1024QAM ends here as 256QAM or 64QAM. The flag is
    // per band, hence the `has_band` test.
    if (uplink)
        return caps->has_band && caps->pusch_256qam ? NR_SC_MCS_QAM256 : NR_SC_MCS_QAM64;
    // 1024QAM is considered for FR1 with a known band. In FR2, or without a band entry, the
    // setting falls through and is handled like a 256QAM request.
    if (configured == NR_SC_MCS_QAM1024 && !fr2 && caps->has_band) {
        if (caps->pdsch_1024qam_fr1)
            return NR_SC_MCS_QAM1024;
        if (dflt)
            return dflt;
        return caps->pdsch_256qam_fr1 ? NR_SC_MCS_QAM256 : NR_SC_MCS_QAM64;
    }
    // `dflt` is returned without a look at the UE's capabilities, so the caller answers for the UE
    // supporting it.
    if (dflt)
        return dflt;
    // The FR2 flag belongs to the band entry, while the FR1 flag is UE-wide and holds even when
    // the band is unknown.
    const bool q256 = fr2 ? caps->has_band && caps->pdsch_256qam_fr2 : caps->pdsch_256qam_fr1;
    return q256 ? NR_SC_MCS_QAM256 : NR_SC_MCS_QAM64;
}

// Prefers repetition signalled in the time-domain allocation over slot aggregation. `n_rep` is
// written in the first case alone, so a caller must not read it for the other kinds.
int
nr_sc_pdsch_repetition_kind(const NrUeScCaps *caps, int aggregation_factor, int rep_limit,
                            int *n_rep)
{
    // A negative `rep_limit` turns this kind off. Otherwise the smaller of UE and cell limits
    // applies: a UE reporting 16 with a limit of 8 gets 8.
    if (rep_limit >= 0 && caps->has_band && caps->rep_num_pdsch_tdra >= 0) {
        *n_rep = min_int(caps->rep_num_pdsch_tdra, rep_limit);
        return NR_PDSCH_REP_TDRA;
    }
    return aggregation_factor >= 1 && caps->pdsch_multi_slot ? NR_PDSCH_REP_SLOT_AGGREGATION
                                                             : NR_PDSCH_REP_NONE;
}

int
nr_sc_pusch_repetition_kind(const NrUeScCaps *caps, const NrUlBwp *bwp, int *avail_slot)
{
    *avail_slot = 0;
    // The decision takes two passes: the UE-wide flags give a first kind, then the band's flags
    // may raise it. Type A is preferred to multi-slot in both passes.
    const bool want_type_a = bwp->tdra_rep_num > 0;
    const bool want_multi_slot = bwp->aggregation_factor > 0;
    int kind = NR_PUSCH_REP_NONE;
    if (want_type_a && caps->pusch_type_a)
        kind = NR_PUSCH_REP_TYPE_A;
    else if (want_multi_slot && caps->pusch_multi_slot)
        kind = NR_PUSCH_REP_MULTI_SLOT;
    // Without a band entry the UE-wide result stands and `avail_slot` stays 0.
    if (!caps->has_band)
        return kind;
    int r;
    // The band's own type A flag can override a multi-slot result. With both kinds configured,
    // UE-wide type A missing, UE-wide multi-slot present, and the band reporting type A with 32
    // repetitions, `kind` is multi-slot but the result is type A with 32.
    if (kind == NR_PUSCH_REP_TYPE_A || (want_type_a && caps->pusch_type_a_band))
        r = caps->max_pusch_type_a_32 ? NR_PUSCH_REP_TYPE_A_32 : NR_PUSCH_REP_TYPE_A;
    else if (kind == NR_PUSCH_REP_MULTI_SLOT)
        r = NR_PUSCH_REP_MULTI_SLOT;
    else
        r = want_multi_slot && caps->pusch_multi_slot_v1650 ? NR_PUSCH_REP_MULTI_SLOT
                                                            : NR_PUSCH_REP_NONE;
    if (bwp->available_slot_counting && caps->pusch_avail_slot)
        *avail_slot = 1;
    return r;
}

/* ---- Capability helpers ---- */

int
nr_ue_ul_harq_count(int band, const NrUeCtx *ue)
{
    NrUeScCaps c;
    nr_ue_sc_caps(ue, band, &c);
    return c.has_band && c.ul_harq32 ? 32 : 16;
}

// The smaller of the cell's count and the UE's limit. Index 7 asks for 32, but a UE without the
// band's 32-process flag gets 16; index 1 gives 4 to either UE.
int
nr_ue_dl_harq_count(const NrCell *cell, int band, const NrUeCtx *ue)
{
    NrUeScCaps c;
    nr_ue_sc_caps(ue, band, &c);
    const int cell_n =
            kDlHarqCounts[cell->pdsch.n_harq_idx < 8 ? cell->pdsch.n_harq_idx : kDlHarqDefaultIdx];
    return min_int(cell_n, c.has_band && c.dl_harq32 ? 32 : 16);
}

uint32_t
nr_ue_dl_harq_feedback_disabled(const NrCell *cell, int band, const NrUeCtx *ue)
{
    NrUeScCaps c;
    nr_ue_sc_caps(ue, band, &c);
    // The cell's bitmap is used whole or not at all. The UE needs feedback disabling and, on this
    // band, the type-2 HARQ codebook; otherwise 0 keeps feedback on for all processes.
    if (cell->pdsch.harq_disabled && c.harq_feedback_disabled && c.has_band &&
        c.type2_harq_codebook)
        return cell->pdsch.harq_disabled;
    return 0;
}

int
nr_ue_mcs_table(const NrCell *cell, int band, int configured, const NrUeCtx *ue, int uplink,
                int dflt)
{
    NrUeScCaps c;
    nr_ue_sc_caps(ue, band, &c);
    return nr_sc_mcs_table(&c, cell->fr2, configured, uplink, dflt);
}

int
nr_ue_pdsch_repetition_kind(int band, int aggregation_factor, int rep_limit, const NrUeCtx *ue,
                            int *n_rep)
{
    NrUeScCaps c;
    nr_ue_sc_caps(ue, band, &c);
    return nr_sc_pdsch_repetition_kind(&c, aggregation_factor, rep_limit, n_rep);
}

int
nr_ue_pusch_repetition_kind(int band, const NrUlBwp *bwp, const NrUeCtx *ue, int *avail_slot)
{
    NrUeScCaps c;
    nr_ue_sc_caps(ue, band, &c);
    return nr_sc_pusch_repetition_kind(&c, bwp, avail_slot);
}

int
nr_ue_direct_scell_activation(const NrUeCtx *ue, int resume)
{
    NrUeScCaps c;
    // The band passed here does not affect the result: the activation bits are copied before the
    // band lookup, so band 0 will do for a UE without a cell.
    nr_ue_sc_caps(ue, ue->cell ? (ue->cell->band_count ? ue->cell->bands[0] : 0) : 0, &c);
    const int cg = ue->mrdc_type == MRDC_TYPE_SCG ? 1 : 0;
    const uint8_t bits = c.direct_scell_act[cg][resume ? 1 : 0];
    // Bit 0 is for FR1 and bit 1 for FR2. With `bits` equal to 2, an FR2 UE gets 1 and an FR1 UE
    // gets 0.
    return (bits >> (ue_is_fr2(ue) ? 1 : 0)) & 1;
}

/* ---- Builders ---- */

void
enb_build_nr_pusch_serv_cell_config(NrUeUlCarrier *ul, NrRrc_UplinkConfig *out)
{
    // Besides filling `out`, this changes the serving cell: it may grow the UL HARQ array and it
    // records the mode-B bitmap as sent. Call it when the result is really going to the UE.
    NrUeServCell *sc = ul->sc;
    const NrUeCtx *ue = sc->ue_state;
    const NrCell *cell = ul->cell;
    NrUeScCaps caps;
    nr_ue_sc_caps(ue, sc->band, &caps);

    // 1. HARQ count and mode-B bitmap.
    const int n_harq = cell->pusch.n_harq_process == 32 ? nr_ue_ul_harq_count(sc->band, ue) : 16;
    // A UE without mode B gets bitmap 0, which leaves all its processes in mode A.
    const uint32_t mode_b = caps.ul_harq_mode_b ? cell_harq_mode_b(cell) : 0;

    // 2. xOverhead {xoh6, xoh12, xoh18}.
    out->pusch_ServingCellConfig_present = 1;
    out->pusch_ServingCellConfig.choice = 1;
    NrRrc_PUSCH_ServingCellConfig *p = &out->pusch_ServingCellConfig.u.setup;
    if (cell->pusch.x_overhead) {
        p->xOverhead_present = 1;
        // Overheads of 6, 12 and 18 become the enumerated values 0, 1 and 2.
        p->xOverhead = (uint32_t)(cell->pusch.x_overhead / 6 - 1);
    }

    // 3. maxMIMO-Layers of codebook-based PUSCH.
    int layers = 0;
    // Takes the largest rank over the BWPs with `tx_config` 0, and at least 1 once there is such a
    // BWP. If there is none, `layers` stays 0 and the field is left out.
    for (int i = 0; i < ul->ul_bwp_count; i++) {
        const NrUeUlBwp *b = &ul->ul_bwps[i];
        if (b->ul_bwp->tx_config != 0)
            continue;
        // A rank already derived for this UE's SRS takes precedence over the BWP's configured
        // maximum; 0 means there is none.
        const int r = b->srs_max_layers ? b->srs_max_layers : b->ul_bwp->max_rank;
        layers = layers > r ? layers : r;
        if (layers < 1)
            layers = 1;
    }
    if (layers > 0) {
        p->maxMIMO_Layers_present = 1;
        p->maxMIMO_Layers = (uint32_t)layers;
    }

    // 4. 32 UL HARQ processes: the missing ones are made now.
    if (sc->n_ul_harq_process < n_harq) {
        const int new_n_ul_harq_process = n_harq;
        // `n_harq` is either 16 or 32, so this holds provided that the serving cell was set up
        // with at least 16 processes.
        TVK_ASSERT(new_n_ul_harq_process == 32);
        for (int i = sc->n_ul_harq_process; i < new_n_ul_harq_process; i++) {
            NrUlDataTransfer *u = &sc->ul_harq[i];
            // The slots from the old count upwards are not in use yet, so they are cleared without
            // releasing anything. The count is raised after the loop, once each new slot has its
            // buffer.
            memset(u, 0, sizeof(*u));
            u->state = UL_DT_NONE;
            u->ap_csi_trigger = 255;
            u->harq_buf = nr_harq_buf_new(1, ue->c.enb->vrb_enabled);
            TVK_ASSERT(u->harq_buf);
        }
        sc->n_ul_harq_process = new_n_ul_harq_process;
        p->nrofHARQ_ProcessesForPUSCH_r17_present = 1;
        p->nrofHARQ_ProcessesForPUSCH_r17 = 0; // n32
    }

    // 5. HARQ mode B: a 1 in the string marks a process in mode A.
    if (mode_b != sc->harq_mode_b_sent) {
        p->uplinkHARQ_mode_r17_present = 1;
        p->uplinkHARQ_mode_r17.choice = 1;
        // The bitmap is inverted because the field has the opposite sense: mode B on processes 0
        // and 2 is 0x5, and 0xfffffffa is what gets encoded.
        TVK_ASSERT(asn1_set_bit_string_int_rev(&p->uplinkHARQ_mode_r17.u.setup, 32,
                                               (uint64_t)(uint32_t)~mode_b) == 0);
        sc->harq_mode_b_sent = mode_b;
    }
}

void
enb_build_nr_pdsch_serv_cell_config(NrUeServCell *sc, NrRrc_ServingCellConfig *out)
{
    const NrCell *cell = sc->cell;
    const NrUeCtx *ue = sc->ue_state;
    NrUeScCaps caps;
    nr_ue_sc_caps(ue, sc->band, &caps);

    // 1, 2. HARQ count and feedback-disabled bitmap.
    const int n_harq = nr_ue_dl_harq_count(cell, sc->band, ue);
    const uint32_t fb_disabled = nr_ue_dl_harq_feedback_disabled(cell, sc->band, ue);

    // 3. xOverhead.
    out->pdsch_ServingCellConfig_present = 1;
    out->pdsch_ServingCellConfig.choice = 1;
    NrRrc_PDSCH_ServingCellConfig *p = &out->pdsch_ServingCellConfig.u.setup;
    if (cell->pdsch.x_overhead_idx) {
        p->xOverhead_present = 1;
        p->xOverhead = (uint32_t)(cell->pdsch.x_overhead_idx - 1);
    }

    // 4. HARQ processes: growing to 32 makes the missing ones; 8 processes
    // is the field's absence. A serving cell that already has 32 keeps
    // sending n16 with n32 in the release-17 field, so that a rebuilt
    // configuration never takes the UE back to 16.
    if (sc->n_dl_harq_process < n_harq) {
        // The cell's lower settings are expected to be covered by the count the serving cell was
        // set up with, so 32 is the one target for growth. A smaller `n_harq` later does not
        // shrink the array.
        const int new_n_harq_process = n_harq;
        TVK_ASSERT(new_n_harq_process == 32);
        // 64 bytes per downlink antenna, so 256 for 4 antennas. An antenna count of 0 is treated
        // as 1 to avoid an empty buffer.
        const size_t ant_len = 64 * (size_t)(cell->n_antenna_dl ? cell->n_antenna_dl : 1);
        for (int i = sc->n_dl_harq_process; i < new_n_harq_process; i++) {
            NrDlDataTransfer *d = &sc->dl_harq[i];
            memset(d, 0, sizeof(*d));
            d->state = DL_DT_FREE;
            d->harq_id = (uint8_t)i;
            d->ant_buf = static_cast<uint8_t *>(tvk_mallocz(ant_len));
            TVK_ASSERT(d->ant_buf);
        }
        sc->n_dl_harq_process = new_n_harq_process;
    }
    // Derived from the serving cell's own count rather than from `n_harq`, so the field agrees
    // with the processes that exist. 8 gives no field; 32 gives n16 plus the release-17 field
    // below.
    const int v = nrof_harq_pdsch_value(sc->n_dl_harq_process);
    if (v >= 0) {
        p->nrofHARQ_ProcessesForPDSCH_present = 1;
        p->nrofHARQ_ProcessesForPDSCH = (uint32_t)v;
    }
    if (sc->n_dl_harq_process == 32) {
        p->nrofHARQ_ProcessesForPDSCH_v1700_present = 1;
        p->nrofHARQ_ProcessesForPDSCH_v1700 = 0; // n32
    }

    // 5. HARQ feedback disabling, when it changed.
    if (fb_disabled != sc->harq_fb_disabled_sent) {
        p->downlinkHARQ_FeedbackDisabled_r17_present = 1;
        p->downlinkHARQ_FeedbackDisabled_r17.choice = 1;
        // Not inverted, unlike the mode-B string: a 1 here means that feedback is disabled for the
        // process.
        TVK_ASSERT(asn1_set_bit_string_int_rev(&p->downlinkHARQ_FeedbackDisabled_r17.u.setup, 32,
                                               fb_disabled) == 0);
        sc->harq_fb_disabled_sent = fb_disabled;
    }

    // 6. maxMIMO-Layers.
    if (cell->pdsch.max_mimo_layers) {
        int l = sc->max_layers ? sc->max_layers : 1;
        // Each limit can only lower the value: 4 layers for the UE with 2 antennas and a cell
        // maximum of 4 gives 2. The final test keeps the field at 1 or more.
        l = min_int(l, cell->n_antenna_dl);
        l = min_int(l, cell->pdsch.max_mimo_layers);
        if (caps.dl_max_layers > 0)
            l = min_int(l, caps.dl_max_layers);
        p->maxMIMO_Layers_present = 1;
        p->maxMIMO_Layers = (uint32_t)(l < 1 ? 1 : l);
    }
}

void
nr_build_phr_config(NrRrc_MAC_CellGroupConfig *mac, const NrUeCtx *ue, const NrCell *cell,
                    int ignore_partner)
{
    mac->phr_Config_present = 1;
    mac->phr_Config.choice = 1;
    NrRrc_PHR_Config *p = &mac->phr_Config.u.setup;
    p->phr_PeriodicTimer = cell->mac.periodic_phr_timer;
    p->phr_ProhibitTimer = cell->mac.prohibit_phr_timer;
    p->phr_Tx_PowerFactorChange = cell->mac.phr_power_factor_change;
    p->dummy = 0;
    p->phr_Type2OtherCell = 0;
    p->phr_ModeOtherCG = 0; // real

    // Multiple-entry reports are needed as soon as there is a second uplink to report. An SCG
    // always has one in the other cell group; an MCG has one when its partner exists and
    // `ignore_partner` is not set.
    const bool partner = ue->mrdc_type == MRDC_TYPE_MCG && ue->other_cg_ue;
    bool multiple = ue->mrdc_type == MRDC_TYPE_SCG || (partner && !ignore_partner);
    if (!multiple && (!partner || ignore_partner)) {
        // With no partner counted, another serving cell with an enabled uplink or SUL decides. The
        // scan starts after the first serving cell and tolerates empty slots, so a UE with a
        // single cell gets 0.
        for (int i = 1; i < ue->n_serv_cells && !multiple; i++) {
            const NrUeServCell *s = ue->serv_cells[i];
            multiple = s && (s->ul.enabled || s->sul.enabled);
        }
    }
    p->multiplePHR = multiple ? 1 : 0;
}

void
nr_build_enhanced_skip_ul(int *dynamic, int *configured, const NrUeCtx *ue)
{
    *dynamic = *configured = 0;
    if (ue->n_serv_cells < 1 || !ue->serv_cells[0])
        return;
    const NrUeUlCarrier *ul = &ue->serv_cells[0]->ul;
    *dynamic = ul->enhanced_skip_dynamic ? 1 : 0;
    if (!ul->enhanced_skip_configured || !ul->cell)
        return;
    // Only meaningful with a configured grant somewhere on the cell.
    const NrCell *cell = ul->cell;
    // Looks at all uplink BWPs of the cell, not just those given to this UE; one with a configured
    // grant is enough.
    for (int i = 0; i < cell->ul_bwp_count; i++)
        if (cell->ul_bwp[i].cg_config.enabled)
            *configured = 1;
}

int
nr_fill_enhanced_skip_ul(NrRrc_MAC_CellGroupConfig *mac, const NrUeCtx *ue)
{
    int dynamic = 0, configured = 0;
    nr_build_enhanced_skip_ul(&dynamic, &configured, ue);
    if (dynamic) {
        mac->enhancedSkipUplinkTxDynamic_r16_present = 1;
        mac->enhancedSkipUplinkTxDynamic_r16 = 0; // true
    }
    if (configured) {
        mac->enhancedSkipUplinkTxConfigured_r16_present = 1;
        mac->enhancedSkipUplinkTxConfigured_r16 = 0; // true
    }
    // Tells the caller whether anything was written, so that an otherwise empty MAC configuration
    // can be left out.
    return dynamic || configured;
}

/* ---- Lookups ---- */

int
nr_cell_same_tdd_pattern(const NrCell *a, const NrCell *b)
{
    if (a->mu != b->mu || a->ul_mu != b->ul_mu)
        return 0;
    // One entry per slot over 20 ms: 20 at `mu` 0 and 40 at `mu` 1. Equal numerologies were
    // checked above, so both cells' arrays are compared over the same length.
    const int n_dl = 20 << a->mu, n_ul = 20 << a->ul_mu;
    if (n_dl >= 4 && memcmp(a->tdd.dl_symbs, b->tdd.dl_symbs, (size_t)n_dl) != 0)
        return 0;
    if (n_ul >= 4 && memcmp(a->tdd.ul_symbs, b->tdd.ul_symbs, (size_t)n_ul) != 0)
        return 0;
    return 1;
}

NrUeServCell *
nr_api_get_ue_serv_cell(ComRequest *req, const char *name, NrUeCtx *ue)
{
    int id = -1;
    const JSONValue *v = req->msg ? json_object_get(req->msg, name) : nullptr;
    // A missing, non-integer or negative id selects the first serving cell. The result is null,
    // with no error set, when the UE has no serving cell at all.
    if (!v || json_get_int_value(v, &id) < 0 || id < 0)
        return ue->n_serv_cells > 0 ? ue->serv_cells[0] : nullptr;
    // The first serving cell is not searched, so asking for it by its own id ends in the error
    // below. To get it, leave the parameter out.
    for (int i = 1; i < ue->n_serv_cells; i++) {
        NrUeServCell *s = ue->serv_cells[i];
        if (s && s->cell->cell_common.cell_id == id)
            return s;
    }
    com_msg_set_error(req, "Cell %d is not present among UE secondary cells", id);
    return nullptr;
}
