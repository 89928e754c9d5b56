// Physical-layer and MAC keys of an LTE cell: what lte_cell_init() reads for
// the modulator, the demodulator and the scheduler, the values it derives,
// the SIB2 fields it rewrites, the test mode, and the creation of the
// modulator and the demodulator.
#include "enb/lte_cell/cell_phy.h"

#include "common/band.h"
#include "common/json_field.h"
#include "enb/engine/subframe.h"
#include "enb/lte_cell/chansim.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/erab.h"
#include "enb/lte_cell/rf_port.h"
#include "enb/lte_cell/rrc_pdu.h"
#include "enb/lte_mac/ul_prep.h"
#include "enb/ntn/ntn_cell.h"
#include "libcutils/alloc.h"
#include "libcutils/ref_pool.h"
#include "libltephy/lte_dci.h"
#include "libltephy/lte_l1.h"
#include "libltephy/lte_srs_config.h"
#include "libltephy/lte_tbs.h"
#include "radio/trx.h"
#include "razovi/fcsim.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

// PDSCH p-a in dB by index (TS 36.331 PDSCH-ConfigDedicated).
constexpr float p_a_db_table[8] = {-6.0f, -4.77f, -3.0f, -1.77f, 0.0f, 1.0f, 2.0f, 3.0f};

// SIB2 ul-Bandwidth values (n6 .. n100).
constexpr int ul_bw_table[6] = {6, 15, 25, 50, 75, 100};

float
db_to_amp(double db)
{
    return (float)pow(10.0, db / 20.0);
}

LteRrc_RadioResourceConfigCommonSIB *
sib2_rr(LteCell *cell)
{
    return &cell->bcch.sib2->radioResourceConfigCommon;
}

[[noreturn]] void
cell_oom()
{
    fprintf(stderr, "LTE cell: out of memory\n");
    exit(1);
}

// A key of an object that may be absent: the value to report an error on.
const JSONValue *
key_or_obj(const JSONValue *obj, const char *name)
{
    const JSONValue *v = json_object_get(obj, name);
    return v ? v : obj;
}

// SIB2's late non-critical extension, built once: with a multi-band list
// its multiBandInfoList repeats SIB2's additionalSpectrumEmission per band;
// an uplink EARFCN above 65535 goes into the Release 9 ul-CarrierFreq.
void
sib2_late_ext_build(LteCell *cell, int ul_earfcn)
{
    CellCommon *cm = &cell->cell_common;
    LteRrc_SystemInformationBlockType2 *sib2 = cell->bcch.sib2;
    const int large = ul_earfcn > 65535;
    if (!large && cm->multi_band_count == 0)
        return;
    const ASN1Type *t = asn1_type_lte_rrc_SystemInformationBlockType2_v8h0_IEs;
    auto *v = static_cast<LteRrc_SystemInformationBlockType2_v8h0_IEs *>(asn1_new_value(t));
    if (!v)
        cell_oom();
    if (cm->multi_band_count > 0) {
        auto *l = &v->multiBandInfoList;
        l->elems = static_cast<uint32_t *>(asn1_mallocz(sizeof(uint32_t) * cm->multi_band_count));
        if (!l->elems)
            cell_oom();
        for (int i = 0; i < cm->multi_band_count; i++)
            l->elems[i] = sib2->freqInfo.additionalSpectrumEmission;
        l->count = l->capacity = cm->multi_band_count;
        v->multiBandInfoList_present = 1;
    }
    if (large) {
        v->nonCriticalExtension_present = 1;
        v->nonCriticalExtension.ul_CarrierFreq_v9e0_present = 1;
        v->nonCriticalExtension.ul_CarrierFreq_v9e0 = (uint32_t)ul_earfcn;
    }
    uint8_t *bytes = nullptr;
    const int len = rrc_encode_pdu(cm->enb, &bytes, t, v);
    asn1_free_value(t, v);
    asn1_free(sib2->lateNonCriticalExtension.buf);
    sib2->lateNonCriticalExtension.buf = bytes;
    sib2->lateNonCriticalExtension.len = (uint64_t)len;
    sib2->lateNonCriticalExtension_present = 1;
}

} // namespace

void
lte_cell_phy_attach_port(LteCell *cell, const EnbConfig *cfg, const LteCellConfig *cc)
{
    CellCommon *cm = &cell->cell_common;
    JSONValue *obj = cc->h.obj;
    LteDlModConfig *d = &cell->dl_mod_cfg;
    lte_dl_mod_config_init(d);
    d->frame_structure = cc->is_tdd ? LTE_FS_TYPE_2 : LTE_FS_TYPE_1;
    d->cyclic_prefix = cc->cyclic_prefix;
    d->uldl_config = cc->is_tdd ? cc->uldl_config : 0;
    d->special_sf_config = cc->is_tdd ? cc->sp_config : 0;
    d->n_antenna_pbch = cc->n_antenna_pbch;
    d->n_rb_dl = cc->n_rb_dl;
    d->n_id_cell = cc->n_id_cell;
    d->freq_offset = (int32_t)cc->h.dl_freq_offset;
    cell->is_tdd = cc->is_tdd;
    cell->uldl_config = cc->is_tdd ? cc->uldl_config : 0;

    // p_b: -2 keeps SIB2's, -1 follows the PBCH antennas.
    JSONValue *pdsch = json_get_object_fatal(obj, "pdsch_dedicated");
    const int p_b = json_get_int_range_opt_fatal(pdsch, "p_b", -2, 3, -2);
    LteRrc_RadioResourceConfigCommonSIB *rr = sib2_rr(cell);
    if (p_b == -1)
        rr->pdsch_ConfigCommon.p_b = cc->n_antenna_pbch > 1 ? 1 : 0;
    else if (p_b >= 0)
        rr->pdsch_ConfigCommon.p_b = (uint32_t)p_b;
    d->p_b = (int32_t)rr->pdsch_ConfigCommon.p_b;

    // The RF port and its transmit stream.
    RfPort *port = nullptr;
    EnbCtx *enb = cm->enb;
    if (enb && cc->h.common.rf_port >= 0 && cc->h.common.rf_port < enb->rf_port_count)
        port = &enb->rf_ports[cc->h.common.rf_port];
    cm->rf_port = port;
    if (cc->is_tdd) {
        const int ul_cp = (int)rr->ul_CyclicPrefixLength; // len1 0, len2 1
        cell->dwpts_len = lte_dwpts_symbols[cc->sp_config][cc->cyclic_prefix ? 1 : 0];
        cell->uppts_len = lte_uppts_symbols[cc->sp_config][ul_cp ? 1 : 0];
    }
    if (!port)
        return;
    RfPortTddConfig tdd[2];
    memset(tdd, 0, sizeof(tdd));
    if (cc->is_tdd)
        lte_cell_tdd_port_config(tdd, cc->uldl_config, cc->cyclic_prefix,
                                 (int)rr->ul_CyclicPrefixLength, cell->dwpts_len, cell->uppts_len,
                                 cm->subframe_offset);
    rf_port_dl_out_state_init(port, cc->h.n_antenna_dl, cc->cyclic_prefix, 0, cc->is_tdd, tdd, 0.0f,
                              cfg);
    rf_port_adjust_latency(port, 4);
    // The front end's view of the cell: FFT size at the port's rate, symbols
    // per slot, first subcarrier from the port's centre.
    if (port->ext)
        trx_cell_params_hook(
                port->ext, 0, (int)(port->sample_rate / 15000), 0, cc->cyclic_prefix ? 6 : 7,
                (int)(cc->h.dl_freq_offset / 15000) - 6 * cc->n_rb_dl, cc->h.n_antenna_dl);
}

void
lte_cell_phy_frame(LteCell *cell, const EnbConfig *, const LteCellConfig *cc)
{
    CellCommon *cm = &cell->cell_common;
    JSONValue *obj = cc->h.obj;
    LteDlModConfig *d = &cell->dl_mod_cfg;

    if (cc->is_tdd)
        memcpy(cell->sf_type, type_2_subframe_table[cc->uldl_config], 10);
    else
        memset(cell->sf_type, 0, sizeof(cell->sf_type));
    cell->bw_index = (uint8_t)lte_cell_bw_index(cc->n_rb_dl);
    memset(&cell->dl_bw, 0, sizeof(cell->dl_bw));
    lte_dl_bw_params_init(&cell->dl_bw, cc->n_rb_dl);
    lte_get_dci_size_common(&cell->dci_1a_size, &cell->dci_1c_size, cc->n_rb_dl, cc->is_tdd);
    for (int c = 0; c <= 4; c++)
        cell->n_cce[c] = lte_cell_cce_count(cc->n_rb_dl, c);

    cell->long_range = (uint8_t)json_get_bool_opt_fatal(obj, "long_range", 0);
    if (cell->long_range && cc->is_tdd)
        config_error_exit("long range is not supported with TDD");
    cell->harq_delay = cell->long_range ? 6 : 4;

    // Amplitudes: the base amplitude from the port's gain offset and p-a,
    // the cell gain on top.
    const double p_a_db = p_a_db_table[cc->p_a & 7];
    const double g = cm->rf_port ? cm->rf_port->gain_offset : 0.0;
    cm->base_amplitude = db_to_amp(g - p_a_db);
    d->gain = cm->base_amplitude * db_to_amp(cc->h.cell_gain);

    d->pss_gain = db_to_amp(json_get_double_opt_fatal(obj, "power_p_sync", p_a_db));
    d->sss_gain = db_to_amp(json_get_double_opt_fatal(obj, "power_s_sync", p_a_db));
    d->pcfich_gain = db_to_amp(json_get_double_opt_fatal(obj, "power_pcfich", p_a_db));
    cell->si_pdsch_power = db_to_amp(json_get_double_opt_fatal(obj, "power_pdsch_si", p_a_db));
    cell->pdcch_power = db_to_amp(json_get_double_opt_fatal(obj, "power_pdcch", p_a_db));
    cell->phich_power = db_to_amp(json_get_double_opt_fatal(obj, "power_phich", p_a_db));
    cell->pmch_power = db_to_amp(json_get_double_opt_fatal(obj, "power_pmch", p_a_db));
    d->phich_duration =
            json_get_enum_fatal(obj, "phich_duration", "normal", 0, "extended", 1, nullptr);
    d->phich_resource =
            json_get_enum_fatal(obj, "phich_resource", "1/6", 0, "1/2", 1, "1", 2, "2", 3, nullptr);
    // PHICH groups (TS 36.211 6.9): ceil(Ng n_rb_dl / 8), doubled for the
    // extended cyclic prefix, with Ng = 1/6, 1/2, 1, 2.
    static constexpr int ng_num[4] = {1, 3, 6, 12};
    const int groups = (ng_num[d->phich_resource] * cc->n_rb_dl + 47) / 48;
    cell->phich_groups = (uint8_t)(cc->cyclic_prefix ? 2 * groups : groups);
    d->pbch_gain = db_to_amp(json_get_double_opt_fatal(obj, "power_pbch", p_a_db));

    LteRrc_RadioResourceConfigCommonSIB *rr = sib2_rr(cell);
    const int prach_idx = json_get_int_range_opt_fatal(obj, "prach_config_index", -1, 63, -1);
    if (prach_idx >= 0)
        rr->prach_Config.prach_ConfigInfo.prach_ConfigIndex = (uint32_t)prach_idx;
    cell->prach_config_index = (int32_t)rr->prach_Config.prach_ConfigInfo.prach_ConfigIndex;

    // The cell's fading simulator: the cell's DL antennas into its RX
    // antenna count, on the cell's sub-carriers.
    JSONValue *chan = nullptr;
    if (json_get_object_opt(obj, "channel_dl", nullptr, &chan) < 0)
        json_fatal(obj);
    if (chan) {
        FcsimCellParams fp = {};
        fp.kind = FCSIM_CELL_LTE;
        fp.n_rb = cc->n_rb_dl;
        fp.cyclic_prefix = cc->cyclic_prefix;
        fp.n_tx = cc->h.n_antenna_dl;
        fp.n_rx = cc->h.n_antenna_ul;
        cell->fcsim = cell_fcsim_init(&fp, chan);
    }
}

void
lte_cell_phy_uplink(LteCell *cell, const EnbConfig *cfg, const LteCellConfig *cc)
{
    CellCommon *cm = &cell->cell_common;
    JSONValue *obj = cc->h.obj;
    LteRrc_SystemInformationBlockType2 *sib2 = cell->bcch.sib2;
    LteRrc_RadioResourceConfigCommonSIB *rr = sib2_rr(cell);
    LteUlDemodConfig *u = &cell->ul_demod_cfg;
    lte_ul_demod_config_init(u);

    // Uplink bandwidth: SIB2's when it gives one, else the descriptor's,
    // then written into SIB2 when it differs from the downlink. A cell
    // without an uplink carrier keeps its demodulator on the downlink
    // bandwidth (its descriptor's n_rb_ul is not checked).
    int n_rb_ul = cc->h.ul_earfcn == ENB_NO_UL_FREQ ? cc->n_rb_dl : cc->n_rb_ul;
    if (sib2->freqInfo.ul_Bandwidth_present && sib2->freqInfo.ul_Bandwidth < 6) {
        n_rb_ul = ul_bw_table[sib2->freqInfo.ul_Bandwidth];
    } else if (cc->h.ul_earfcn != ENB_NO_UL_FREQ && n_rb_ul != cc->n_rb_dl) {
        const int idx = lte_cell_bw_index(n_rb_ul);
        if (idx >= 0) {
            sib2->freqInfo.ul_Bandwidth_present = 1;
            sib2->freqInfo.ul_Bandwidth = (uint32_t)idx;
        }
    }
    if (!cc->is_tdd && cc->h.ul_earfcn != ENB_NO_UL_FREQ &&
        cc->h.ul_earfcn != lte_earfcn_dl_to_ul(cc->h.dl_earfcn, cc->h.band)) {
        sib2->freqInfo.ul_CarrierFreq_present = 1;
        sib2->freqInfo.ul_CarrierFreq =
                (uint32_t)(cc->h.ul_earfcn < 65535 ? cc->h.ul_earfcn : 65535);
    }
    sib2_late_ext_build(cell, cc->h.ul_earfcn);

    u->tdd = cc->is_tdd;
    u->uldl_config = cell->uldl_config;
    u->special_sf_config = cc->is_tdd ? cc->sp_config : 0;
    u->cp_ext = rr->ul_CyclicPrefixLength != 0;
    u->n_rb_ul = n_rb_ul;
    u->n_id = cc->n_id_cell;
    u->tracking = cm->compute_freq_shift;
    // Uplink RB groups and the encoder of two-cluster allocations (four
    // positions among ceil(N_RB_UL / P) + 1, TS 36.213 8.1.2).
    LteUlBwParams ub;
    memset(&ub, 0, sizeof ub);
    lte_ul_bw_params_init(&ub, n_rb_ul);
    cell->ul_rbg_size = ub.rbg_size;
    cell->ul_alloc_encoder = lte_comb_enc_init((n_rb_ul + ub.rbg_size - 1) / ub.rbg_size + 1, 4);
    if (!cell->ul_alloc_encoder)
        cell_oom();
    if (cm->rf_port) {
        u->freq_offset = (int32_t)cc->h.ul_freq_offset;
        const int fmt = lte_prach_get_format(cell->prach_config_index, cc->is_tdd);
        // Timing-advance offset of TDD: 624 Ts.
        const int ta = cc->is_tdd ? (int)nearbyint(39.0 * cm->rf_port->sample_rate / 1920000.0) : 0;
        rf_port_ul_in_state_init(cm->rf_port, cc->h.n_antenna_ul, u->cp_ext, 0, 1, fmt, 0, 0, cfg,
                                 cc, ta, cell);
        if (cm->rf_port->ext)
            trx_cell_params_hook(cm->rf_port->ext, 1, (int)(cm->rf_port->sample_rate / 15000), 0,
                                 u->cp_ext ? 6 : 7,
                                 (int)(cc->h.ul_freq_offset / 15000) - 6 * n_rb_ul,
                                 cc->h.n_antenna_ul);
    }

    // The normal PRACH configuration; its frequency offset is settled with
    // the PUCCH layout.
    const LteRrc_PRACH_ConfigInfo *pi = &rr->prach_Config.prach_ConfigInfo;
    u->prach_common_count = 1;
    u->prach[0].root_sequence_index = (int32_t)rr->prach_Config.rootSequenceIndex;
    u->prach[0].prach_config_index = (int32_t)pi->prach_ConfigIndex;
    u->prach[0].high_speed = pi->highSpeedFlag ? 1 : 0;
    u->prach[0].zcz_config = (int32_t)pi->zeroCorrelationZoneConfig;
    u->prach[0].freq_offset = (int32_t)pi->prach_FreqOffset;

    JSONValue *v = json_object_get(obj, "prach_detect_threshold");
    if (v) {
        u->prach_threshold_given = 1;
        u->prach_threshold_db = (float)json_get_double_fatal(obj, "prach_detect_threshold");
    }
    u->sr_threshold_db =
            (float)json_get_double_opt_fatal(obj, "pucch1_sr_detect_threshold", u->sr_threshold_db);
    u->an_threshold_db =
            (float)json_get_double_opt_fatal(obj, "pucch1_an_detect_threshold", u->an_threshold_db);
    u->auto_adjust_antenna_gain =
            json_get_bool_opt_fatal(obj, "auto_adjust_antenna_gain", u->auto_adjust_antenna_gain);

    // Dedicated preambles: those above the random-access preambles of SIB2.
    const int n = 4 * ((int)rr->rach_ConfigCommon.preambleInfo.numberOfRA_Preambles + 1);
    cell->n_ra_preambles = n;
    cell->ra_cf_first = n;
    cell->ra_preambles = static_cast<RaPreambleTable *>(tvk_mallocz(sizeof(RaPreambleTable)));
    if (!cell->ra_preambles)
        cell_oom();
    ra_preamble_table_init(cell->ra_preambles, 64 - n, n);
}

void
lte_cell_phy_dedicated(LteCell *cell, const LteCellConfig *cc)
{
    CellCommon *cm = &cell->cell_common;
    JSONValue *obj = cc->h.obj;
    LteRrc_RadioResourceConfigCommonSIB *rr = sib2_rr(cell);
    const int n_rb_ul = cell->ul_demod_cfg.n_rb_ul;
    const int n_rb_dl = cc->n_rb_dl;

    cell->pdcch_order_prach = (uint8_t)json_get_enum_opt_fatal(
            obj, "pdcch_order_prach", 0, "none", 0, "cb_random", 1, "cf_given", 3, nullptr);
    if (cell->pdcch_order_prach == 3 && cell->n_ra_preambles >= 64)
        json_error_fatal(obj, "There is no contention-free preambles available, please check "
                              "numberOfRA-Preambles in SIB2");
    cell->cyclic_shift_dci = json_get_int_range_opt_fatal(obj, "cyclic_shift_dci", 0, 7, 0);

    // PUCCH dedicated settings.
    JSONValue *pd = nullptr;
    if (cc->is_tdd)
        pd = json_get_object_fatal(obj, "pucch_dedicated");
    else if (json_get_object_opt(obj, "pucch_dedicated", nullptr, &pd) < 0)
        json_fatal(obj);
    JSONValue *empty = nullptr;
    if (!pd) {
        // Defaults of an absent object: read them from an empty one.
        empty = json_new_object();
        pd = empty;
    }
    cell->tdd_ack_nack_mode = 0;
    cell->tdd_ack_nack_mode_r10 = 0;
    if (cc->is_tdd) {
        cell->tdd_ack_nack_mode = json_get_enum_fatal(pd, "tdd_ack_nack_feedback_mode", "bundling",
                                                      0, "multiplexing", 1, nullptr);
        JSONValue *r10 = json_object_get(pd, "tdd_ack_nack_feedback_mode_r10");
        if (r10) {
            const int m = json_get_enum_value_fatal(r10, "bundling", 0, "multiplexing", 1, "cs", 2,
                                                    "pucch3", 3, nullptr);
            if (m <= 1 && m != cell->tdd_ack_nack_mode)
                json_error_fatal(r10, "must be 'cs' or 'pucch3' if different from rel8 ACK/NACK "
                                      "feedback mode");
            cell->tdd_ack_nack_mode_r10 = m;
        } else {
            cell->tdd_ack_nack_mode_r10 = cell->tdd_ack_nack_mode == 1 ? 2 : 0;
        }
        if ((cell->tdd_ack_nack_mode == 1 || cell->tdd_ack_nack_mode_r10 == 1 ||
             cell->tdd_ack_nack_mode_r10 == 2) &&
            cc->uldl_config == 5)
            config_error_exit("ACK/NACK multiplexing or CS forbidden with TDD configuration 5");
    }
    cell->ack_nack_feedback_mode_ca = json_get_enum_opt_fatal(pd, "ack_nack_feedback_mode_ca", 2,
                                                              "cs", 2, "pucch3", 3, nullptr);
    cell->ack_nack_r13_n_scells_threshold = 6;
    cell->ack_nack_r13_cbs_determination = 0;
    cell->ack_nack_r13_pucch_spatial_bundling = 1;
    cell->ack_nack_r13_pusch_spatial_bundling = 1;
    JSONValue *r13 = nullptr;
    if (json_get_object_opt(pd, "ack_nack_r13", nullptr, &r13) < 0)
        json_fatal(pd);
    if (r13) {
        cell->ack_nack_r13_n_scells_threshold =
                json_get_int_range_opt_fatal(r13, "n_scells_threshold", 2, 6, 6);
        cell->ack_nack_r13_cbs_determination =
                json_get_enum_fatal(r13, "cbs_determination", "cc", 0, "dai", 1, nullptr);
        cell->ack_nack_r13_pucch_spatial_bundling =
                (uint8_t)json_get_bool_opt_fatal(r13, "pucch_spatial_bundling", 1);
        cell->ack_nack_r13_pusch_spatial_bundling =
                (uint8_t)json_get_bool_opt_fatal(r13, "pusch_spatial_bundling", 1);
        if (cell->ack_nack_r13_n_scells_threshold == 2 && cell->ack_nack_feedback_mode_ca == 2)
            json_error_fatal(key_or_obj(r13, "n_scells_threshold"),
                             "ack_nack_r13 extension for only 2 CC is not compatible with CS PUCCH "
                             "A/N format");
    }
    cell->n1_pucch_an_cs_count =
            json_get_int_range_opt_fatal(pd, "n1_pucch_an_cs_count", 0, 12 * n_rb_ul, 0);
    cell->n3_pucch_an_n_rb = json_get_int_range_opt_fatal(pd, "n3_pucch_an_n_rb", 0, n_rb_ul, 0);
    cell->n1_pucch_an_rep_count =
            json_get_int_range_opt_fatal(pd, "n1_pucch_an_rep_count", 0, 12 * n_rb_ul, 0);
    if (cell->n1_pucch_an_rep_count > 0) {
        cell->an_rep_ul_snr_threshold =
                (float)json_get_double_range_fatal(pd, "an_rep_ul_snr_threshold", -6, 40);
        static const int16_t rep_factors[3] = {2, 4, 6};
        cell->an_rep_factor =
                rep_factors[json_get_enum_int_fatal(pd, "an_rep_factor", rep_factors, 3)];
    }
    cell->cqi_pucch_n_rb = json_get_int_range_opt_fatal(pd, "cqi_pucch_n_rb", -1, n_rb_ul, -1);
    cell->n1_pucch_sr_count = json_get_int_range_opt_fatal(pd, "n1_pucch_sr_count", -1, 1000, -1);
    if (cell->n3_pucch_an_n_rb > 0 && rr->ul_CyclicPrefixLength != 0)
        json_error_fatal(key_or_obj(pd, "n3_pucch_an_n_rb"),
                         "PUCCH 3 forbidden with extended cyclic prefix");
    if (empty)
        json_free(empty);

    // PUSCH and the common channels.
    JSONValue *pu = json_get_object_fatal(obj, "pusch_dedicated");
    cell->beta_offset_ack_index = json_get_int_range_fatal(pu, "beta_offset_ack_index", 0, 15);
    cell->beta_offset_ri_index = json_get_int_range_fatal(pu, "beta_offset_ri_index", 0, 12);
    cell->beta_offset_cqi_index = json_get_int_range_fatal(pu, "beta_offset_cqi_index", 2, 15);
    cell->pusch_hopping_offset =
            json_get_int_range_opt_fatal(obj, "pusch_hopping_offset", -2, n_rb_ul - 1, -2);
    cell->pusch_hopping_type = json_get_int_range_opt_fatal(obj, "pusch_hopping_type", 0, 2, 0);
    if (cell->pusch_hopping_type == 1) {
        // Hopping bits of the uplink grant (TS 36.213 Table 8.4-1).
        const int b = n_rb_ul < 50 ? 1 : 2;
        cell->pusch_hopping_index =
                json_get_int_range_opt_fatal(obj, "pusch_hopping_index", 0, (1 << b) - 2, 0);
    }
    cell->pusch_msg3_delta_power =
            json_get_int_range_opt_fatal(obj, "pusch_msg3_delta_power", -6, 8, 0);
    cell->pusch_msg3_mcs = json_get_int_range_fatal(obj, "pusch_msg3_mcs", 0, 15);
    if (cell->pusch_hopping_type != 0) {
        const int min = n_rb_ul > 99 ? 2 : n_rb_ul > 74 ? 1 : 0;
        if (cell->pusch_msg3_mcs < min)
            json_error_fatal(key_or_obj(obj, "pusch_msg3_mcs"),
                             "pusch_msg3_mcs is too low for correct operation with PUSCH frequency "
                             "hopping. The minimum required value is %d",
                             min);
    }
    cell->pusch_initial_tb_len =
            json_get_int_range_opt_fatal(obj, "pusch_initial_tb_len", 1, INT32_MAX, 125);
    cell->pusch_max_rate = INT32_MAX;
    if (json_object_get(obj, "pusch_max_rate")) {
        const double r = json_get_double_fatal(obj, "pusch_max_rate");
        const double b = nearbyint(r * 1000.0 / 8.0);
        if (b < 33)
            json_error_fatal(json_object_get(obj, "pusch_max_rate"), "PUSCH max rate is too low");
        cell->pusch_max_rate = b > INT32_MAX ? INT32_MAX : (int32_t)b;
    }
    cell->pdcch_format = (int8_t)json_get_int_range_opt_fatal(obj, "pdcch_format", -1, 3, -1);
    cell->allow_cat0_ue = 0;
    const int hd = json_get_bool_opt_fatal(obj, "half_duplex_ue", 0);
    cell->allow_cat0_ue = (uint8_t)json_get_bool_opt_fatal(obj, "allow_cat0_ue", 0);
    cell->half_duplex_ue = (uint8_t)(hd || (!cc->is_tdd && cell->allow_cat0_ue));
    cm->edrx = (uint8_t)json_get_bool_opt_fatal(obj, "edrx", 0);
    cell->si_coderate = (float)json_get_double_fatal(obj, "si_coderate");
    cell->rar_coderate = (float)json_get_double_opt_fatal(obj, "rar_coderate", cell->si_coderate);
    cell->paging_coderate =
            (float)json_get_double_opt_fatal(obj, "paging_coderate", cell->si_coderate);
    cell->paging_cat0_coderate =
            (float)json_get_double_opt_fatal(obj, "paging_cat0_coderate", cell->paging_coderate);
    cell->si_pdcch_format = (uint8_t)json_get_int_range_fatal(obj, "si_pdcch_format", 2, 3);
    cell->rar_pdcch_format = (uint8_t)json_get_int_range_opt_fatal(obj, "rar_pdcch_format", 2, 3,
                                                                   cell->si_pdcch_format);
    cell->paging_pdcch_format = (uint8_t)json_get_int_range_opt_fatal(obj, "paging_pdcch_format", 2,
                                                                      3, cell->si_pdcch_format);
    cell->paging_cat0_pdcch_format = (uint8_t)json_get_int_range_opt_fatal(
            obj, "paging_cat0_pdcch_format", 2, 3, cell->paging_pdcch_format);
    cm->rar_backoff_index = json_get_int_range_opt_fatal(obj, "rar_backoff_index", -1, 15, -1);

    // Control symbols: 0 is automatic; an explicit value lies between the
    // smallest the bandwidth allows and the automatic one.
    const int n_symb = json_get_int_range_fatal(obj, "n_symb_cch", 0, 4);
    const int n_auto = lte_cell_n_symb_cch_auto(n_rb_dl);
    cell->n_symb_cch_cfg = n_symb;
    if (n_symb == 0) {
        cell->n_symb_cch = n_auto;
    } else {
        const int lo = n_rb_dl < 11 ? 2 : 1;
        if (n_symb < lo || n_symb > n_auto)
            json_error_fatal(json_object_get(obj, "n_symb_cch"), "invalid number of CCH symbols");
        cell->n_symb_cch = n_symb;
    }

    cell->distributed_vrb = (uint8_t)json_get_bool_opt_fatal(obj, "distributed_vrb", 0);
    if (cell->distributed_vrb && n_rb_dl >= 50)
        cell->use_n_gap_2 = (uint8_t)json_get_bool_opt_fatal(obj, "use_n_gap_2", 0);
    cell->use_dci_1c = (uint8_t)json_get_bool_opt_fatal(obj, "use_dci_1c", 0);
    if (cell->use_dci_1c && !cell->distributed_vrb)
        json_error_fatal(json_object_get(obj, "use_dci_1c"),
                         "DCI 1C can be enabled only if distributed_vrb is true");
    cell->max_common_aggr_index = n_rb_dl == 6 ? 2 : 3;
    // Largest distributed allocation: on 50 RBs or more one bit of the
    // resource field selects the gap, so the RIV has one bit less.
    const int n_vrb = cell->use_n_gap_2 ? cell->dl_bw.n_vrb_gap2 : cell->dl_bw.n_vrb_gap1;
    cell->max_distributed_rb = cell->distributed_vrb && n_rb_dl >= 50
                                       ? lte_riv_max_len(n_vrb, cell->dl_bw.riv_bits - 1)
                                       : n_vrb;
    cell->n_scid = (uint8_t)json_get_int_range_opt_fatal(obj, "n_scid", 0, 1, 0);
    cell->ue_specific_port =
            (uint8_t)(json_get_int_range_opt_fatal(obj, "ue_specific_port", 7, 8, 7) - 7);
    JSONValue *pdsch = json_get_object_fatal(obj, "pdsch_dedicated");
    JSONValue *dmrs = json_object_get(pdsch, "dmrs");
    if (dmrs) {
        JSONValue *arr = json_get_array_fatal(pdsch, "dmrs");
        if (json_get_array_len_range_fatal(arr, 2, 2) != 2)
            json_fatal(arr);
        for (int i = 0; i < 2; i++)
            cell->dmrs_scrambling_id[i] = (uint16_t)json_get_array_int_range_fatal(arr, i, 0, 503);
        cell->dmrs_present = 1;
    }
    cell->qcl_operation = (uint8_t)json_get_enum_opt_fatal(pdsch, "qcl_operation", 1, "typeA", 0,
                                                           "typeB", 1, nullptr);
    cell->tbs_index_alt = (uint8_t)json_get_bool_opt_fatal(pdsch, "tbs_index_alt", 0);
    cell->tbs_index_alt2 = (uint8_t)json_get_bool_opt_fatal(pdsch, "tbs_index_alt2", 0);
    cell->tbs_index_alt3 = (uint8_t)json_get_bool_opt_fatal(pdsch, "tbs_index_alt3", 0);
    cell->force_alternate_dci = (uint8_t)json_get_bool_opt_fatal(obj, "force_alternate_dci", 0);

    // Scheduling requests.
    const int sr = json_get_int_range_fatal(obj, "sr_period", 0, 80);
    if (sr != 0 && sr != 1 && sr != 2 && sr != 5 && sr != 10 && sr != 20 && sr != 40 && sr != 80)
        config_error_exit("unsupported sr_period=%d", sr);
    cell->sr_period = sr;
    if (!cc->is_tdd && cell->half_duplex_ue && sr != 0 && sr < 40)
        config_error_exit("sr_period < 40 unsupported for HD-FDD");
    static const int16_t dsr[5] = {4, 8, 16, 32, 64};
    cell->dsr_trans_max = dsr[json_get_enum_int_opt_fatal(obj, "dsr_trans_max", dsr, 5, 64)];

    // Sounding: read only when SIB2 configures it.
    const LteRrc_SoundingRS_UL_ConfigCommon *srs = &rr->soundingRS_UL_ConfigCommon;
    cell->srs_present = srs->choice == 1;
    if (cell->srs_present) {
        LteRrc_SoundingRS_UL_ConfigCommon_setup *ss = &rr->soundingRS_UL_ConfigCommon.u.setup;
        if (ss->srs_MaxUpPts_present && !cc->is_tdd)
            config_error_exit("sib2: srs_MaxUpPts must be absent for FDD");
        JSONValue *sd = json_get_object_fatal(obj, "srs_dedicated");
        const int bwc = json_get_int_range_opt_fatal(sd, "srs_bandwidth_config", -1, 7, -1);
        if (bwc >= 0)
            ss->srs_BandwidthConfig = (uint32_t)bwc;
        if (!lte_srs_bw_config_valid(n_rb_ul, (int)ss->srs_BandwidthConfig))
            json_error_fatal(key_or_obj(sd, "srs_bandwidth_config"),
                             "SRS bandwidth config is too large");
        const int sfc = json_get_int_range_opt_fatal(sd, "srs_subframe_config", -1, 15, -1);
        if (sfc >= 0)
            ss->srs_SubframeConfig = (uint32_t)sfc;
        cell->srs_bandwidth_config = (int32_t)ss->srs_BandwidthConfig;
        cell->srs_subframe_config = (int32_t)ss->srs_SubframeConfig;
        cell->srs_max_up_pts = (uint8_t)ss->srs_MaxUpPts_present;
        const int period = json_get_int_range_fatal(sd, "srs_period", 2, 320);
        const int base = lte_cell_srs_config_index_base(period, cc->is_tdd);
        if (base < 0)
            config_error_exit("unsupported srs_period=%d", period);
        if (!cc->is_tdd && cell->half_duplex_ue && period < 40)
            config_error_exit("srs_period < 40 unsupported for HD-FDD");
        cell->srs_period = period;
        cell->srs_config_index_base = base;
        cell->srs_bandwidth = json_get_int_range_fatal(sd, "srs_bandwidth", 0, 3);
        cell->srs_hopping_bandwidth = json_get_int_range_fatal(sd, "srs_hopping_bandwidth", 0, 3);
        cell->srs_cyclic_shift = json_get_int_range_opt_fatal(sd, "srs_cyclic_shift", -1, 7, -1);
    }

    // Power control and link adaptation.
    cell->dpc = (uint8_t)json_get_bool_opt_fatal(obj, "dpc", 0);
    if (cell->dpc) {
        cell->dpc_pusch_snr_target = (float)json_get_double_fatal(obj, "dpc_pusch_snr_target");
        cell->dpc_pucch_snr_target = (float)json_get_double_fatal(obj, "dpc_pucch_snr_target");
        cell->dpc_pusch_p_max = (float)json_get_double_opt_fatal(obj, "dpc_pusch_p_max", -15);
        cell->dpc_pucch_p_max = (float)json_get_double_opt_fatal(obj, "dpc_pucch_p_max", -15);
        cell->dpc_pusch_epre_max = (float)json_get_double_opt_fatal(obj, "dpc_pusch_epre_max", NAN);
        cell->dpc_pucch_epre_max = (float)json_get_double_opt_fatal(obj, "dpc_pucch_epre_max", NAN);
    }
    cell->p_srs_offset = json_get_int_range_opt_fatal(obj, "p_srs_offset", 0, 15, 3);
    cell->p_srs_offset_db = 1.5f * (float)cell->p_srs_offset - 10.5f;
    const double mcs_off =
            3.0103 * log2((double)(cc->h.n_antenna_ul > 0 ? cc->h.n_antenna_ul : 1)) + 2.25;
    cell->snr_to_mcs_offset = (float)json_get_double_opt_fatal(obj, "snr_to_mcs_offset", mcs_off);
    cell->pusch_pmax_min_mcs = json_get_int_range_opt_fatal(obj, "pusch_pmax_min_mcs", 0, 28, 7);
    cell->ul_snr_adapt_retx = (float)json_get_double_opt_fatal(obj, "ul_snr_adapt_retx", 0.3);
    cell->ul_snr_adapt_prod = cell->ul_snr_adapt_retx *
                              (float)json_get_double_opt_fatal(obj, "ul_snr_adapt_fer", 0.1);
    cell->ul_snr_adapt_amp = (float)json_get_double_opt_fatal(obj, "ul_snr_adapt_amp", 10);
    cell->phr_link_adaptation = (uint8_t)json_get_bool_opt_fatal(obj, "phr_link_adaptation", 1);
    const float cqi_retx = (float)json_get_double_opt_fatal(obj, "cqi_adapt_retx", 0.3);
    cell->cqi_adapt_retx = cqi_retx;
    cell->cqi_adapt_prod = cqi_retx * (float)json_get_double_opt_fatal(obj, "cqi_adapt_fer", 0.1);
    cell->cqi_adapt_amp = (float)json_get_double_range_opt_fatal(obj, "cqi_adapt_amp", 0, 15, 2);
    cell->pusch_ta_upd_snr_threshold =
            (float)json_get_double_opt_fatal(obj, "pusch_ta_upd_snr_threshold", 15);
    cell->pusch_dtx_snr_threshold =
            (float)json_get_double_opt_fatal(obj, "pusch_dtx_snr_threshold", -8);
    cell->pusch_dtx_snr_threshold = (float)json_get_double_opt_fatal(
            obj, "skip_uplink_tx_snr_threshold", cell->pusch_dtx_snr_threshold);
}

int
lte_cell_prs_config_index(int period, int offset)
{
    // Periods in the order of TS 36.211 Table 6.10.4.3-1: the index of a
    // configuration is its offset plus the sum of the periods before it.
    static constexpr int periods[9] = {160, 320, 640, 1280, 5, 10, 20, 40, 80};
    int base = 0;
    for (int p : periods) {
        if (p == period)
            return base + offset;
        base += p;
    }
    return -1;
}

void
lte_cell_phy_cell_keys(LteCell *cell, const LteCellConfig *cc)
{
    CellCommon *cm = &cell->cell_common;
    JSONValue *obj = cc->h.obj;

    cell->inactivity_timer = json_get_int_range_fatal(obj, "inactivity_timer", 0, 3600000);

    // Positioning reference signals.
    JSONValue *prs = nullptr;
    if (json_get_object_opt(obj, "prs", nullptr, &prs) < 0)
        json_fatal(obj);
    if (prs) {
        const int n_rb_dl = cc->n_rb_dl;
        const int bw = json_get_int_range_fatal(prs, "prs_bandwidth", 6, n_rb_dl);
        if (lte_cell_bw_index(bw) < 0)
            json_error_fatal(json_object_get(prs, "prs_bandwidth"), "invalid PRS bandwidth");
        static const int16_t periods[9] = {160, 320, 640, 1280, 5, 10, 20, 40, 80};
        const int period = periods[json_get_enum_int_fatal(prs, "prs_period", periods, 9)];
        const int offset = json_get_int_range_fatal(prs, "prs_offset", 0, period - 1);
        cell->prs_config_index = lte_cell_prs_config_index(period, offset);
        const int nsf = json_get_int_range_fatal(prs, "numdl_frames", 1, 6);
        if (nsf != 1 && nsf != 2 && nsf != 4 && nsf != 6)
            json_error_fatal(json_object_get(prs, "numdl_frames"),
                             "invalid number of PRS subframes");
        cell->prs_subframes = nsf;
        JSONValue *mv = json_object_get(prs, "prs_muting_info");
        if (mv) {
            const char *bits = json_get_string_fatal(prs, "prs_muting_info");
            const size_t len = strlen(bits);
            if (len != 2 && len != 4 && len != 8 && len != 16)
                json_error_fatal(mv, "invalid PRS muting info length");
            uint16_t m = 0;
            for (size_t i = 0; i < len; i++) {
                if (bits[i] != '0' && bits[i] != '1')
                    json_error_fatal(mv, "invalid PRS muting info bit string");
                m = (uint16_t)((m << 1) | (bits[i] - '0'));
            }
            cell->prs_muting = m;
            cell->prs_muting_len = (uint8_t)len;
        }
        const double p_a_db = p_a_db_table[cc->p_a & 7];
        cell->dl_mod_cfg.prs_gain = db_to_amp(json_get_double_opt_fatal(prs, "power_prs", p_a_db));
        for (int a = 0; a < LTE_DL_MOD_MAX_ANT; a++)
            cell->dl_mod_cfg.prs_weights[a] = CFloat{a == 0 ? 1.0f : 0.0f, 0.0f};
        cell->dl_mod_cfg.prs_bandwidth = bw;
        cell->prs_bandwidth = bw;
        const int diff = n_rb_dl - bw;
        const int start = diff / 2;
        const int width = bw + (diff & 1);
        for (int rb = start; rb < start + width && rb < 128; rb++)
            cell->prs_rb_mask[rb >> 6] |= UINT64_C(1) << (rb & 63);
    }

    cell->scell_cqi_lcm_period =
            json_get_int_range_opt_fatal(obj, "scell_cqi_lcm_period", 0, 160, cell->cqi_period);

    // Direct-To-Cell: the only non-terrestrial mode of an LTE cell.
    const JSONValue *ntn = json_object_get(obj, "ntn");
    if (ntn) {
        if (!json_object_get(ntn, "direct_to_cell"))
            json_error_fatal(ntn, "Only direct_to_cell operation is supported in LTE");
        if (cell->cyclic_shift_dci != 0)
            json_error_fatal(key_or_obj(obj, "cyclic_shift_dci"),
                             "Explicit cyclic_dhift_dci is not compatible with Direct-To-Cell");
        if (cell->phich_fill)
            config_error_exit("Direct-To-Cell: phich_fill is not supported");
        cell->direct_to_cell = 1;
        cm->ntn = tvk_new<NtnCell>();
        cell_parse_ntn(cm, cm->ntn, ntn);
        // The cell runs k_mac TTIs behind its UEs: with the port's latency
        // that must stay within 31 TTIs.
        const RfPort *port = cm->rf_port;
        const int lat = port ? port->latency >> (port->dl_mu > 0 ? port->dl_mu : 0) : 0;
        if (cm->ntn->k_mac + lat > 31)
            json_error_fatal(ntn,
                             "Maximum allowed satellite distance is too large for proper "
                             "Direct-To-Cell operation (%d > %d ms)\nAdapt satellite orbit "
                             "and/or min_expected_elevation parameter",
                             cm->ntn->k_mac, 31 - lat);
    }

    // Test mode.
    cell->test_dl_error = -1;
    cell->test_ul_error = -1;
    JSONValue *tm = nullptr;
    if (json_get_object_opt(obj, "test_mode", nullptr, &tm) < 0)
        json_fatal(obj);
    if (tm) {
        const int type = json_get_enum_fatal(tm, "type", "none", 0, "pusch", 1, "pdsch", 2, "load",
                                             3, nullptr);
        cell->test_mode_type = type;
        cell->test_mode_ue_category = json_get_int_range_opt_fatal(tm, "ue_category", -1, 26, 4);
        if (type == 1 || type == 2)
            cm->test_mode_rnti = json_get_int_range_fatal(tm, "rnti", 0, 65535);
        if (type == 1) {
            cell->test_pusch_retx = (uint8_t)json_get_bool_fatal(tm, "pusch_retx");
            cell->test_pusch_external_harq_ack =
                    (uint8_t)json_get_bool_opt_fatal(tm, "pusch_external_harq_ack", 0);
        } else if (type == 2) {
            cell->test_pdsch_retx = (uint8_t)json_get_bool_fatal(tm, "pdsch_retx");
            cm->random_data = (uint8_t)json_get_bool_opt_fatal(tm, "random_data", 0);
            cell->test_dl_error = cell->test_pdsch_retx ? -1 : 0;
        } else if (type == 3) {
            cell->test_mode_ue_count = json_get_int_range_fatal(
                    tm, "ue_count", 1, cm->ue_count_max > 0 ? cm->ue_count_max : 1);
            const double ul = json_get_double_range_opt_fatal(tm, "pusch_fer", 0, 1, 0);
            const double dl = json_get_double_range_opt_fatal(tm, "pdsch_fer", 0, 1, 0);
            cell->test_ul_error = (int32_t)nearbyint(ul * 65536.0);
            cell->test_dl_error = (int32_t)nearbyint(dl * 65536.0);
        }
        // The `br_ue` object is read later in the cell's set-up: its presence
        // is what enables BR UEs here.
        if (type != 0 && cell->test_mode_ue_category == -1 && !json_object_get(obj, "br_ue"))
            json_error_fatal(tm, "BR support is not activated in the cell while test mode is "
                                 "simulating a BR UE");
        // The CE level of a BR test UE, and whether it takes CE mode B (the
        // cell's `br_ue` checks both once its CE levels are known).
        if (cell->test_mode_ue_category == -1) {
            cell->test_mode_br_ce_level =
                    (int8_t)json_get_int_range_opt_fatal(tm, "br_ce_level", 0, 1, 0);
            cell->test_mode_br_ce_mode_b =
                    (uint8_t)json_get_bool_opt_fatal(tm, "br_ce_mode_b", 0);
        }
    }

    // RBs whose received power is measured.
    JSONValue *rbm = nullptr;
    if (json_get_array_opt(obj, "rb_power_measurement", &rbm) < 0)
        json_fatal(obj);
    if (rbm) {
        const int n = (int)json_array_length(rbm);
        cell->rb_power_meas =
                static_cast<int32_t *>(tvk_mallocz(sizeof(int32_t) * (size_t)(n > 0 ? n : 1)));
        if (!cell->rb_power_meas)
            cell_oom();
        for (int i = 0; i < n; i++)
            cell->rb_power_meas[i] =
                    json_get_array_int_range_fatal(rbm, i, 0, cell->ul_demod_cfg.n_rb_ul - 1);
        cell->rb_power_meas_count = n;
        cell->rb_power_acc = static_cast<LteRbPowerAcc *>(
                tvk_mallocz(sizeof(LteRbPowerAcc) * (size_t)(n > 0 ? n : 1)));
        if (!cell->rb_power_acc)
            cell_oom();
    }
}

void
lte_cell_phy_create(LteCell *cell, const LteCellConfig *)
{
    CellCommon *cm = &cell->cell_common;
    RfPort *port = cm->rf_port;
    if (!port || !port->output || !port->input)
        return;
    cell->dl_mod = lte_dl_mod_init(port->output, &cell->dl_mod_cfg);
    if (!cell->dl_mod)
        config_error_exit("lte_dl_mod_init");
    if (cell->fcsim) {
        LteOutputFcsim f;
        cell_fcsim_output(cell->fcsim, &f);
        lte_dl_mod_set_chan_sim(cell->dl_mod, &f);
    }
    LteUlDemodConfig *u = &cell->ul_demod_cfg;
    u->event_cb = lte_ul_demod_subframe_cb;
    u->event_arg = cell;
    u->pool = port->ul_pool;
    cell->ul_demod = lte_ul_demod_init(port->input, port->input_cfg, u);
    if (!cell->ul_demod)
        config_error_exit("lte_ul_demod_init");
    cm->ul_ring = lte_ul_ring_new();
    if (!cm->ul_ring)
        config_error_exit("Could not allocate the uplink ring");
    // The per-TTI downlink (subframe nodes, UE transport blocks) recycles
    // its memory instead of asking the heap every TTI.
    cell->dl_node_pool = lte_dl_sf_node_pool_new();
    cell->tb_pool = tvk_ref_pool_new();
    if (!cell->dl_node_pool || !cell->tb_pool)
        cell_oom();
}

void
lte_cell_phy_end(LteCell *cell)
{
    if (cell->ul_alloc_encoder)
        lte_comb_enc_end(static_cast<LteCombEnc *>(cell->ul_alloc_encoder));
    cell->ul_alloc_encoder = nullptr;
    if (cell->ul_demod)
        lte_ul_demod_end(cell->ul_demod);
    cell->ul_demod = nullptr;
    if (LteUlRing *r = cell->cell_common.ul_ring)
        for (LteUlSubframeData &w : r->work)
            lte_ul_work_list_clear(&w);
    rx_pucch_states_free(cell);
    lte_ul_ring_free(cell->cell_common.ul_ring);
    cell->cell_common.ul_ring = nullptr;
    if (cell->dl_mod)
        lte_dl_mod_end(cell->dl_mod);
    cell->dl_mod = nullptr;
    if (cell->fcsim)
        fcsim_end(cell->fcsim);
    cell->fcsim = nullptr;
    // Nodes and blocks still out (a UE's HARQ buffers) go to the heap when
    // they are dropped.
    lte_dl_sf_node_pool_free(cell->dl_node_pool);
    cell->dl_node_pool = nullptr;
    tvk_ref_pool_free(cell->tb_pool);
    cell->tb_pool = nullptr;
    tvk_free(cell->ra_preambles);
    cell->ra_preambles = nullptr;
    tvk_free(cell->sr_map);
    tvk_free(cell->cqi_map);
    tvk_free(cell->srs_map);
    tvk_free(cell->srs_offsets);
    cell->srs_offsets = nullptr;
    tvk_free(cell->rb_power_meas);
    tvk_free(cell->rb_power_acc);
    cell->rb_power_acc = nullptr;
    cell->sr_map = cell->cqi_map = cell->srs_map = nullptr;
    cell->rb_power_meas = nullptr;
}
