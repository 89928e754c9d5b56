// Reconfiguration with sync of an NR UE's SpCell (see nr_cgc.h): the
// serving cell's common configuration (ServingCellConfigCommon with its
// FrequencyInfoUL), the new C-RNTI, T304, the SSB measurement timing of a
// handover or PSCell change, and the contention-free random access on a
// dedicated preamble of the target cell; and the SCell addition from the
// PCell's candidates that the UE's band combinations allow.
#include "nr_rrc/nr_asn1_list.h"

#include "common/asn1_utils.h"
#include "common/band.h"
#include "common/log.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_rrc/rrc_ca.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_ncell.h"
#include "enb/nr_cell/nr_start_opts.h"
#include "enb/nr_mac/nr_dci_size.h"
#include "enb/nr_rrc/nr_cgc.h"
#include "enb/nr_rrc/nr_csi_build.h"
#include "enb/nr_rrc/nr_dl_common_build.h"
#include "enb/nr_rrc/nr_link_eff.h"
#include "enb/nr_rrc/nr_scc_build.h"
#include "enb/nr_rrc/nr_serv_cell_cfg.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/nr_rrc/nr_ue_periodic.h"
#include "enb/nr_rrc/nr_ue_srs.h"
#include "enb/nr_rrc/nr_ul_common_build.h"
#include "enb/ntn/ntn_cell.h"
#include "enb/ntn/ntn_utils.h"
#include "libcutils/assert.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

namespace
{

template <typename L>
auto *
list_add(L &l)
{
    auto *e = nr_asn1_list_add(&l);
    TVK_ASSERT(e);
    return e;
}

void
fill_carrier(NrRrc_SCS_SpecificCarrier *c, int mu, int n_rb)
{
    c->offsetToCarrier = 0;
    c->subcarrierSpacing = (uint32_t)mu;
    c->carrierBandwidth = (uint32_t)n_rb;
}

// NR-ARFCN of point A of a carrier of @p n_rb RBs of numerology @p mu
// centred on @p centre: the centre minus half the carrier.
uint32_t
point_a(int64_t centre, int mu, int n_rb)
{
    const int64_t half = (int64_t)n_rb * 12 * (15000 << mu) / 2;
    return (uint32_t)nr_freq_to_arfcn(centre - half);
}

// ssb-PositionsInBurst: the transmitted positions, the first bit of the
// bitmap being SSB 0.
void
fill_ssb_positions(NrRrc_ServingCellConfigCommon_ssb_PositionsInBurst *s, const NrCell *cell)
{
    const int l = cell->ssb_l;
    TVK_ASSERT(l == 4 || l == 8 || l == 64);
    const uint64_t v = l == 64 ? cell->ssb_bitmap : cell->ssb_bitmap & ((UINT64_C(1) << l) - 1);
    s->choice = l == 4 ? 0 : l == 8 ? 1 : 2;
    ASN1BitString *b = l == 4 ? &s->u.shortBitmap : l == 8 ? &s->u.mediumBitmap : &s->u.longBitmap;
    TVK_ASSERT(asn1_set_bit_string_int_rev(b, l, v) >= 0);
}

// Index of ms5 .. ms160 of an SSB period in 5 ms units.
uint32_t
ssb_period_index(int period_5ms)
{
    uint32_t i = 0;
    while (i < 5 && (1 << i) < period_5ms)
        i++;
    return i;
}

// uplinkConfigCommon (or supplementaryUplinkConfig) of the UL carrier of
// @p cell, or of @p sul used as the supplementary uplink of @p cell.
void
fill_uplink_common(NrRrc_UplinkConfigCommon *u, const NrUeServCell *sc, const NrCell *cell,
                   const NrCell *sul, int with_pucch, int with_prach)
{
    u->frequencyInfoUL_present = 1;
    nr_build_frequency_info_ul(&u->frequencyInfoUL, sc, sul);
    u->initialUplinkBWP_present = 1;
    if (sul)
        enb_build_nr_bwp_uplink_common(sul, &sul->ul_bwp[0], &u->initialUplinkBWP, with_pucch,
                                       with_prach, 1, cell);
    else
        enb_build_nr_bwp_uplink_common(cell, &cell->ul_bwp[0], &u->initialUplinkBWP, with_pucch,
                                       with_prach, 1, nullptr);
    u->dummy = 7; // timeAlignmentTimerCommon: infinity
}

// The extensions of a SpCell's common configuration.
void
fill_extensions(NrRrc_ServingCellConfigCommon *out, const NrCell *cell)
{
    if (cell->high_speed_meas_flag) {
        out->highSpeedConfig_r16_present = 1;
        out->highSpeedConfig_r16.highSpeedMeasFlag_r16_present = 1;
        out->highSpeedConfig_r16.highSpeedMeasFlag_r16 = 0; // true
    }
    // RedCap, SDT, Msg3 repetition, eRedCap.
    const int8_t *fp = cell->feature_prio;
    if (fp[0] >= 0 || fp[1] >= 0 || fp[2] >= 0) {
        auto *f = &out->featurePriorities_r17;
        out->featurePriorities_r17_present = 1;
        if (fp[0] >= 0) {
            f->redCapPriority_r17_present = 1;
            f->redCapPriority_r17 = (uint32_t)fp[0];
        }
        if (fp[1] >= 0) {
            f->sdt_Priority_r17_present = 1;
            f->sdt_Priority_r17 = (uint32_t)fp[1];
        }
        if (fp[2] >= 0) {
            f->msg3_Repetitions_Priority_r17_present = 1;
            f->msg3_Repetitions_Priority_r17 = (uint32_t)fp[2];
        }
    }
    if (fp[3] >= 0) {
        out->featurePriorities_v1800_present = 1;
        out->featurePriorities_v1800.eRedCapPriority_r18_present = 1;
        out->featurePriorities_v1800.eRedCapPriority_r18 = (uint32_t)fp[3];
    }
}

// rach-ConfigDedicated with one CFRA resource per transmitted SSB. The
// dedicated preamble is an index inside each SSB's group of preambles: the
// SSBs that share a PRACH occasion use consecutive groups, which is how the
// PRACH receive path maps a detection back to the preamble index and its
// holder.
void
fill_cfra(NrRrc_ReconfigurationWithSync *rws, const NrCell *cell, int preamble)
{
    const NrPrachCfg *p = &cell->prach;
    const int step = p->preambles_per_ssb > 0 ? p->preambles_per_ssb : 64;
    const int group = p->ssb_per_ro > 1 ? p->ssb_per_ro : 1;
    rws->rach_ConfigDedicated_present = 1;
    rws->rach_ConfigDedicated.choice = 0; // uplink
    NrRrc_RACH_ConfigDedicated *rcd = &rws->rach_ConfigDedicated.u.uplink;
    rcd->cfra_present = 1;
    rcd->cfra.resources.choice = 0; // ssb
    NrRrc_CFRA_resources_ssb *r = &rcd->cfra.resources.u.ssb;
    int j = 0;
    for (int i = 0; i < cell->nz_ssb_index_count; i++) {
        NrRrc_CFRA_SSB_Resource *e = list_add(r->ssb_ResourceList);
        e->ssb = cell->ssb_index_list[i];
        e->ra_PreambleIndex = (uint32_t)(preamble + step * (i % group));
        j++;
    }
    TVK_ASSERT(j == cell->nz_ssb_index_count);
    r->ra_ssb_OccasionMaskIndex = 0; // every occasion
}

// Ranges of the NTN-Config-r17 fields.
constexpr int64_t kTaCommonMax = 66485757;
constexpr int64_t kTaDriftMax = 257303;
constexpr int64_t kTaDriftVarMax = 28949;
constexpr int64_t kPositionMax = 33554431;
constexpr int64_t kVelocityMax = 32767;
// ta-Common-r17 counts 4.072e-3 us; the cell's common TA counts 1/30.72 us.
constexpr double kTaCommonScale = 7.99413;

int64_t
clamp64(int64_t v, int64_t lo, int64_t hi)
{
    return v < lo ? lo : v > hi ? hi : v;
}

int32_t
rounded_step(double v, double step, int64_t max)
{
    return (int32_t)clamp64((int64_t)llrint(v / step), -max - 1, max);
}

void
ntn_warning(const NrCell *cell, const char *text)
{
    LogCtx *log = cell->cell_common.log;
    if (!log || log->level[LOG_LAYER_RRC] < LOG_LEVEL_WARN)
        return;
    lte_log_start(log, LOG_LAYER_RRC, LOG_LEVEL_WARN);
    lte_log_set_ids(log, -1, -1, cell->cell_common.cell_id);
    lte_log_printf(log, "%s", text);
    lte_log_stop(log);
}

} // namespace

void
nr_build_frequency_info_ul(NrRrc_FrequencyInfoUL *out, const NrUeServCell *sc, const NrCell *sul)
{
    TVK_ASSERT(sc || sul);
    const NrCell *c = sul ? sul : sc->cell;
    // 1. The carrier; a TDD carrier is the DL one.
    if (!c->is_tdd) {
        out->frequencyBandList_present = 1;
        *list_add(out->frequencyBandList) =
                sul ? (uint32_t)(sul->sul_config.band ? sul->sul_config.band : sul->bands[0])
                    : (uint32_t)sc->band;
        out->absoluteFrequencyPointA_present = 1;
        out->absoluteFrequencyPointA = point_a(c->ul_freq, c->ul_mu, c->n_rb_ul);
    }
    fill_carrier(list_add(out->scs_SpecificCarrierList), c->ul_mu, c->n_rb_ul);
    // 2. Emission and power of the band.
    int ase = NR_ASE_ABSENT, p_max = CELL_P_MAX_ABSENT;
    if (sul) {
        ase = sul->sul_config.additional_spectrum_emission;
        p_max = sul->sul_config.p_max;
    } else if (sc) {
        ase = sc->ns_value;
        p_max = sc->p_max;
    }
    if (ase != NR_ASE_ABSENT) {
        out->additionalSpectrumEmission_present = 1;
        out->additionalSpectrumEmission = (uint32_t)(ase > 7 ? 7 : ase);
        if (ase > 7) {
            out->additionalSpectrumEmission_v1760_present = 1;
            out->additionalSpectrumEmission_v1760 = (uint32_t)ase;
        }
    }
    if (p_max != CELL_P_MAX_ABSENT) {
        out->p_Max_present = 1;
        out->p_Max = p_max;
    }
    if (c->params && c->params->ul_frequency_shift_7p5_khz) {
        out->frequencyShift7p5khz_present = 1;
        out->frequencyShift7p5khz = 0; // true
    }
}

void
nr_build_ntn_config(NrCell *cell, NrRrc_NTN_Config_r17 *out, int64_t slot, int with_epoch)
{
    CellCommon *cm = &cell->cell_common;
    NtnCell *ntn = cm->ntn;
    TVK_ASSERT(ntn);
    // 1. The time of @p slot, and the orbital elements brought to it.
    const int64_t ahead = slot > cell->cur_slot ? (slot - cell->cur_slot) >> cell->mu : 0;
    const int64_t t = ntn_time_in_frames(cm, (int)(ahead < INT32_MAX ? ahead : INT32_MAX));
    if (!ntn->sv_rows) {
        ntn_update_orbital_elements(&ntn->elements, t);
        ntn_update_mean_anomaly(&ntn->elements, t);
    }
    // 2. The common TA follows the gateway's distance; an explicit one keeps
    // its configured values.
    if (ntn->ground_valid && !ntn->explicit_ta && !ntn_compute_ta_common(ntn, t))
        ntn_warning(cell, "Defined satellite is no longer visible from ground\n");
    // 3. The epoch.
    const int spf = 10 << cell->mu;
    if (with_epoch) {
        out->epochTime_r17_present = 1;
        out->epochTime_r17.sfn_r17 = (uint32_t)((slot / spf) % 1024);
        out->epochTime_r17.subFrameNR_r17 = (uint32_t)((slot % spf) >> cell->mu);
    }
    // 4. Validity, K-offset and K-mac.
    out->ntn_UlSyncValidityDuration_r17_present = 1;
    out->ntn_UlSyncValidityDuration_r17 = (uint32_t)(ntn->ul_sync_validity & 15);
    if (ntn->k_offset > 0) {
        out->cellSpecificKoffset_r17_present = 1;
        out->cellSpecificKoffset_r17 = (uint32_t)clamp64(ntn->k_offset, 1, 1023);
    }
    if (ntn->k_mac > 0) {
        out->kmac_r17_present = 1;
        out->kmac_r17 = (uint32_t)clamp64(ntn->k_mac, 1, 512);
    }
    // 5. Common TA, its drift and drift variation.
    out->ta_Info_r17_present = 1;
    NrRrc_TA_Info_r17 *ta = &out->ta_Info_r17;
    ta->ta_Common_r17 = (uint32_t)clamp64(
            (int64_t)(((double)ntn->ta_common + ntn->ta_common_offset) * kTaCommonScale), 0,
            kTaCommonMax);
    if (ntn->ta_common_drift != 0) {
        ta->ta_CommonDrift_r17_present = 1;
        ta->ta_CommonDrift_r17 = (int32_t)clamp64(ntn->ta_common_drift, -kTaDriftMax, kTaDriftMax);
    }
    if (ntn->ta_common_drift_var != 0) {
        ta->ta_CommonDriftVariant_r17_present = 1;
        ta->ta_CommonDriftVariant_r17 =
                (uint32_t)clamp64(ntn->ta_common_drift_var, 0, kTaDriftVarMax);
    }
    // 6. Ephemeris: state vectors, or the quantised orbital elements.
    out->ephemerisInfo_r17_present = 1;
    if (ntn->use_state_vectors) {
        double pos[3], vel[3];
        ntn_sat_state_at(pos, vel, ntn, t, 0);
        out->ephemerisInfo_r17.choice = 0;
        NrRrc_PositionVelocity_r17 *v = &out->ephemerisInfo_r17.u.positionVelocity_r17;
        v->positionX_r17 = rounded_step(pos[0], 1.3, kPositionMax);
        v->positionY_r17 = rounded_step(pos[1], 1.3, kPositionMax);
        v->positionZ_r17 = rounded_step(pos[2], 1.3, kPositionMax);
        v->velocityVX_r17 = rounded_step(vel[0], 0.06, kVelocityMax);
        v->velocityVY_r17 = rounded_step(vel[1], 0.06, kVelocityMax);
        v->velocityVZ_r17 = rounded_step(vel[2], 0.06, kVelocityMax);
    } else {
        NtnEphemerisFields f;
        const double angle = ntn->eci_reference == 1 ? ntn_earth_rotation_angle(t) : 0.0;
        ntn_quantize_orbital_elements(&f, &ntn->elements, angle);
        out->ephemerisInfo_r17.choice = 1;
        NrRrc_Orbital_r17 *o = &out->ephemerisInfo_r17.u.orbital_r17;
        TVK_ASSERT(asn1_bigint_set_i64(&o->semiMajorAxis_r17,
                                       clamp64(f.semiMajorAxis, 0, INT64_C(8589934591))) >= 0);
        o->eccentricity_r17 = (uint32_t)clamp64(f.eccentricity, 0, 1048575);
        o->periapsis_r17 = (uint32_t)clamp64(f.periapsis, 0, 268435455);
        o->longitude_r17 = (uint32_t)clamp64(f.longitude, 0, 268435455);
        o->inclination_r17 = (int32_t)clamp64(f.inclination, -67108864, 67108863);
        o->meanAnomaly_r17 = (uint32_t)clamp64(f.meanAnomaly, 0, 268435455);
    }
}

void
nr_build_serving_cell_config_common(const NrUeServCell *sc, NrRrc_ServingCellConfigCommon *out,
                                    int with_ul, int ul_variant, int ra_option, int with_ext)
{
    const NrCell *cell = sc->cell;
    // 1. Identity and timing advance offset.
    out->physCellId_present = 1;
    out->physCellId = cell->n_id_cell;
    if (!cell->fr2 && cell->tdd.n_ta_offset_idx >= 0 && cell->tdd.n_ta_offset_idx != 1) {
        out->n_TimingAdvanceOffset_present = 1;
        out->n_TimingAdvanceOffset = (uint32_t)cell->tdd.n_ta_offset_idx;
    }

    // 2. Downlink: carrier and initial BWP (with CORESET#0 and SS#0).
    out->downlinkConfigCommon_present = 1;
    NrRrc_DownlinkConfigCommon *dl = &out->downlinkConfigCommon;
    dl->frequencyInfoDL_present = 1;
    NrRrc_FrequencyInfoDL *f = &dl->frequencyInfoDL;
    f->absoluteFrequencySSB_present = 1;
    f->absoluteFrequencySSB = (uint32_t)cell->ssb_nr_arfcn;
    *list_add(f->frequencyBandList) = (uint32_t)sc->band;
    f->absoluteFrequencyPointA = point_a(cell->dl_freq, cell->mu, cell->n_rb_dl);
    fill_carrier(list_add(f->scs_SpecificCarrierList), cell->mu, cell->n_rb_dl);
    dl->initialDownlinkBWP_present = 1;
    enb_build_nr_bwp_downlink_common(cell, &cell->dl_bwp[0], &dl->initialDownlinkBWP, 0);
    const NrRedcap *rc = &cell->redcap;
    if (rc->configured && rc->initial_dl_bwp != 0) {
        if (const NrDlBwp *b = nr_cell_dl_bwp_by_id(cell, rc->initial_dl_bwp)) {
            dl->initialDownlinkBWP_RedCap_r17_present = 1;
            enb_build_nr_bwp_downlink_common(cell, b, &dl->initialDownlinkBWP_RedCap_r17, 0);
        }
    }

    // 3. Uplink, and the supplementary uplink of a SUL source cell.
    if (with_ul && nr_cell_has_uplink(cell)) {
        out->uplinkConfigCommon_present = 1;
        fill_uplink_common(&out->uplinkConfigCommon, sc, cell, nullptr, ul_variant, ra_option);
        if (rc->configured && rc->initial_ul_bwp != 0) {
            if (const NrUlBwp *b = nr_cell_ul_bwp_by_id(cell, rc->initial_ul_bwp)) {
                out->uplinkConfigCommon_v1700_present = 1;
                out->uplinkConfigCommon_v1700.initialUplinkBWP_RedCap_r17_present = 1;
                enb_build_nr_bwp_uplink_common(
                        cell, b, &out->uplinkConfigCommon_v1700.initialUplinkBWP_RedCap_r17,
                        ul_variant, ra_option, 1, nullptr);
            }
        }
    }
    if (with_ul && cell->sul_config.type == NR_SUL_SOURCE && cell->links.sul_cell) {
        out->supplementaryUplinkConfig_present = 1;
        fill_uplink_common(&out->supplementaryUplinkConfig, sc, cell, cell->links.sul_cell,
                           ul_variant, ra_option);
    }

    // 4. SSB burst, DMRS, TDD pattern and SSB power.
    out->ssb_PositionsInBurst_present = 1;
    fill_ssb_positions(&out->ssb_PositionsInBurst, cell);
    if (cell->ssb_period > 0) {
        out->ssb_periodicityServingCell_present = 1;
        out->ssb_periodicityServingCell = ssb_period_index(cell->ssb_period);
    }
    out->dmrs_TypeA_Position = cell->dmrs_type_a_pos;
    out->ssbSubcarrierSpacing_present = 1;
    out->ssbSubcarrierSpacing = cell->ssb_mu;
    if (cell->is_tdd) {
        out->tdd_UL_DL_ConfigurationCommon_present = 1;
        nr_build_tdd_ul_dl_config_common(cell, &out->tdd_UL_DL_ConfigurationCommon);
    }
    out->ss_PBCH_BlockPower = cell->ss_pbch_block_power;

    // 5. Extensions of a SpCell, with the satellite of a non-terrestrial
    // cell at the current slot.
    if (with_ext) {
        fill_extensions(out, cell);
        if (cell->cell_common.ntn) {
            out->ntn_Config_r17_present = 1;
            nr_build_ntn_config(sc->cell, &out->ntn_Config_r17, cell->cur_slot, 1);
        }
    }
}

void
enb_build_nr_reconf_with_sync(NrRrc_CellGroupConfig *cgc, NrUeCtx *ue, int reason, int with_common)
{
    NrUeServCell *pcell = ue->serv_cells[0];
    TVK_ASSERT(pcell);
    NrCell *cell = pcell->cell;

    // 1. The SpCell; an SCG's PSCell by its index.
    cgc->spCellConfig_present = 1;
    NrRrc_SpCellConfig *sp = &cgc->spCellConfig;
    if (ue->mrdc_type == MRDC_TYPE_SCG) {
        sp->servCellIndex_present = 1;
        sp->servCellIndex = (uint32_t)pcell->serv_cell_index;
        ue->scg_access_pending = 1;
    }

    // 2. The new identity and the supervision timer.
    sp->reconfigurationWithSync_present = 1;
    NrRrc_ReconfigurationWithSync *rws = &sp->reconfigurationWithSync;
    rws->newUE_Identity = ue->c.rnti;
    rws->t304 = cell->t304 >= 0 ? (uint32_t)cell->t304 : 0;

    // 3. The common configuration of the SpCell.
    if (with_common) {
        rws->spCellConfigCommon_present = 1;
        nr_build_serving_cell_config_common(pcell, &rws->spCellConfigCommon, 1, 1, 1, 1);
    }

    // With the dynamic HARQ-ACK codebook the UE gets the SCells of its new
    // PCell.
    if (with_common && cell->pdsch_harq_ack_codebook == 0)
        enb_build_nr_scell_add(ue, cgc, reason, 0);

    // 4. The SSB measurement timing of a new cell.
    if (reason == NR_CGC_HO || reason == NR_CGC_PSCELL_CHANGE) {
        NrSmtc s;
        nr_cell_get_smtc(&s, cell);
        if (s.present) {
            rws->smtc_present = 1;
            rws->smtc.periodicityAndOffset.choice = s.period;
            rws->smtc.periodicityAndOffset.u.sf5 = s.offset; // every member is the offset
            rws->smtc.duration = s.duration;
        }
    }

    // 5. Contention-free access on a dedicated preamble of the cell; none
    // free: contention-based access.
    const bool cfra_reason = reason == NR_CGC_SETUP || reason == NR_CGC_REEST ||
                             reason == NR_CGC_HO || reason == NR_CGC_BEARERS ||
                             reason == NR_CGC_QUEUED_BEARERS || reason == NR_CGC_PSCELL_CHANGE;
    if (cell->reconf_sync_cfra && cfra_reason) {
        const int preamble = nr_ra_preamble_alloc(ue, &cell->prach.cf_table);
        if (preamble > 0)
            fill_cfra(rws, cell, preamble);
    }
}

/* ---- SCell addition ---- */

namespace
{

// The UE DL or UL BWP state of the cell BWP @p bwp_id, or null.
NrUeDlBwp *
ue_dl_bwp(NrUeServCell *sc, int bwp_id)
{
    for (int i = 0; i < sc->dl_bwp_count; i++)
        if (sc->dl_bwps[i].dl_bwp->bwp_id == bwp_id)
            return &sc->dl_bwps[i];
    return nullptr;
}

NrUeUlBwp *
ue_ul_bwp(NrUeUlCarrier *ul, int index)
{
    for (int i = 0; i < ul->ul_bwp_count; i++)
        if (ul->ul_bwps[i].ul_bwp->index == index)
            return &ul->ul_bwps[i];
    return nullptr;
}

// An SCell that could not get its resources goes again.
void
scell_drop(NrUeCtx *ue, NrUeServCell *sc)
{
    const int idx = sc->serv_cell_index;
    nr_ue_scell_release_csi_pucch(ue, sc);
    nr_ue_scell_free2(sc, 1);
    if (idx >= 0 && idx < NR_UE_SERV_CELL_IDX)
        ue->scell_idx_alloc_bmp &= ~(1u << idx);
}

// The CSI reports of the SCell's cell, on the PCell: an aperiodic one joins
// the first trigger state of the PCell with room, a periodic one gets its
// PUCCH resource. @return 0, or -1 when one finds no room
int
scell_csi_reports(NrUeCtx *ue, NrUeServCell *pcell, NrUeServCell *sc)
{
    const NrCsiCfg *c = &sc->cell->csi;
    for (int i = 0; i < c->n_report; i++) {
        const NrCsiReport *crc = &c->report[i];
        if (!nr_ue_can_report_csi(ue, crc))
            continue;
        NrUeCsiReport *r = nr_ue_add_csi_report_config(ue, pcell, sc, crc);
        if (crc->periodic) {
            if (nr_ue_allocate_single_periodic_csi(ue, r) < 0)
                return -1;
            continue;
        }
        NrUeApCsiTrigger *t = nullptr;
        for (int k = 0; k < pcell->ap_csi_trigger_count && !t; k++)
            if (pcell->ap_csi_triggers[k].associated_reports_count < NR_UE_AP_CSI_TRIGGER_RSC)
                t = &pcell->ap_csi_triggers[k];
        if (!t) {
            ue_rrc_log(&ue->c, LOG_LEVEL_ERROR,
                       "Could not find aperiodic report configuration on PCell\n");
            return -1;
        }
        t->reports[t->associated_reports_count++] = r;
        t->stamp++;
    }
    return 0;
}

// Adds the SCells of the PCell's candidate list that the UE's band
// combinations allow with its serving cells. @return the number added
int
scells_add(NrUeCtx *ue)
{
    NrUeServCell *pcell = ue->serv_cells[0];
    NrCell *cell = pcell->cell;
    const NrUeCaps *caps = &ue->caps;
    const CellCommon *pcm = &cell->cell_common;

    // 1. Candidates not yet serving.
    ScellBandCand cands[NR_UE_SERV_CELL_MAX];
    int n_cand = 0;
    for (int i = 0; i < cell->links.scell_count && n_cand < NR_UE_SERV_CELL_MAX; i++) {
        NrCell *c = cell->links.scells[i];
        bool serving = false;
        for (int s = 0; s < ue->n_serv_cells; s++)
            serving |= ue->serv_cells[s]->cell == c;
        // (Under the operator's SCell list, only the entries it holds.)
        if (!c || serving || !nr_ue_scell_cand_allowed(ue, i))
            continue;
        ScellBandCand *x = &cands[n_cand++];
        memset(x, 0, sizeof(*x));
        x->cell = &c->cell_common;
        // An SCell that is a SUL source keeps to its DL.
        x->ul_wanted = (uint8_t)(i < pcm->scell_count && pcm->scells[i].ul_allowed &&
                                 nr_cell_has_uplink(c) && c->sul_config.type != NR_SUL_SOURCE);
        x->dl_layers = (uint8_t)(c->n_antenna_dl ? c->n_antenna_dl : 1);
        x->dl_layers_4l = x->dl_layers;
    }
    if (n_cand == 0 || caps->band_comb_count <= 0)
        return 0;

    // 2. The serving cells must stay on the combination.
    ScellBandReq reqs[NR_UE_SERV_CELL_MAX];
    int n_req = 0;
    for (int s = 0; s < ue->n_serv_cells; s++) {
        const NrUeServCell *sc = ue->serv_cells[s];
        ScellBandReq *r = &reqs[n_req++];
        memset(r, 0, sizeof(*r));
        r->cell = &sc->cell->cell_common;
        r->ul_active = sc->ul.enabled;
        r->dl_layers = 1;
        r->ul_layers = 1;
    }
    if (ue_find_scell_list_1(&ue->c, reqs, n_req, caps->band_combs, caps->band_comb_count, cands,
                             n_cand, nullptr, nullptr) <= 0)
        return 0;

    // 3. Each selected candidate with its resources.
    int added = 0;
    const float pcell_snr = pcell->pusch_ul ? pcell->pusch_ul->snr : 5.0f;
    for (int i = 0; i < n_cand; i++) {
        const ScellBandCand *x = &cands[i];
        if (!x->selected)
            continue;
        TVK_ASSERT(x->cell->type == CELL_TYPE_NR);
        if (ue->n_serv_cells >= NR_UE_SERV_CELL_MAX)
            break;
        // Index 0 is never an SCell's (an SCG's PSCell may hold another).
        const int idx = nr_ue_alloc_scell_idx(ue, 1u);
        if (idx < 0)
            break;
        NrCell *c = reinterpret_cast<NrCell *>(const_cast<CellCommon *>(x->cell));
        NrUeServCell *sc = nr_ue_scell_new(ue, c, idx, x->ul_used, nullptr);
        if (!sc) {
            ue->scell_idx_alloc_bmp &= ~(1u << idx);
            break;
        }
        sc->table_pos = ue->n_serv_cells;
        if (x->res_dl_mimo > 0)
            sc->max_layers = x->res_dl_mimo;
        nr_sc_update_dl_peak_tb(NR_PEAK_TB_ALL_BWPS, sc);
        if (scell_csi_reports(ue, pcell, sc) < 0 || nr_ue_allocate_srs(ue, sc) < 0) {
            scell_drop(ue, sc);
            break;
        }
        nr_ue_place_search_spaces(ue, sc);
        // The cell's first active BWPs; the uplink starts a little below
        // the PCell's SNR.
        if (NrUeDlBwp *b = ue_dl_bwp(sc, c->first_active_dl_bwp))
            sc->cur_dl_bwp = b;
        if (sc->ul.enabled) {
            if (NrUeUlBwp *b = ue_ul_bwp(&sc->ul, c->first_active_ul_bwp))
                sc->ul.cur_ul_bwp = b;
            sc->ul.snr = pcell_snr - 3 > 5 ? pcell_snr - 3 : 5;
        }
        ue->serv_cells[ue->n_serv_cells++] = sc;
        added++;
    }
    return added;
}

} // namespace

int
enb_build_nr_scell_add(NrUeCtx *ue, NrRrc_CellGroupConfig *cgc, int reason, int with_common)
{
    (void)with_common; // the PCell part is left to the common part that follows
    NrUeServCell *pcell = ue->serv_cells[0];
    NrCell *cell = pcell->cell;

    // 1, 2. The SCells to describe: the new ones; those of the UE too for
    // reason 16 and with a reconfiguration with sync, after which the
    // delta against the old configuration releases every SCell it had.
    const bool all = reason == NR_CGC_FULL || cgc->spCellConfig.reconfigurationWithSync_present;
    const int added = reason == NR_CGC_FULL ? 0 : scells_add(ue);
    const int first = all ? 1 : ue->n_serv_cells - added;
    const int n = ue->n_serv_cells - first;
    if (added == 0 && (!all || n <= 0))
        return 0;

    // 3. Direct activation with the addition.
    const int resume = reason == NR_CGC_RESUME || reason == NR_CGC_RESUME_OTHER;
    const bool direct =
            cell->cell_common.scells_activation == 1 && nr_ue_direct_scell_activation(ue, resume);

    // 4. One SCellConfig each, with its common and full dedicated
    // configuration.
    cgc->sCellToAddModList_present = 1;
    for (int i = first; i < first + n; i++) {
        NrUeServCell *sc = ue->serv_cells[i];
        NrRrc_SCellConfig *e = list_add(cgc->sCellToAddModList);
        e->sCellIndex = (uint32_t)sc->serv_cell_index;
        const int ul = sc->ul.enabled;
        e->sCellConfigCommon_present = 1;
        nr_build_serving_cell_config_common(sc, &e->sCellConfigCommon, ul, 0,
                                            ul && !sc->ul.srs_only, 0);
        e->sCellConfigDedicated_present = 1;
        enb_build_nr_serving_cell_config(sc, &e->sCellConfigDedicated, cgc, reason, 1, ul ? 3 : 0);
        if (direct) {
            e->sCellState_r16_present = 1;
            e->sCellState_r16 = 0; // activated
        }
    }

    // 5. New SCells take their place in the table; every serving cell's
    // DCI sizes follow.
    if (added > 0) {
        nr_ue_sort_scells(ue);
        for (int i = 0; i < ue->n_serv_cells; i++)
            nr_ue_compute_dci_sizes(ue->serv_cells[i]);
    }
    return n;
}
