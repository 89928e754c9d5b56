// NR cell start and end: the cell record from its parameters, numerology and
// carrier values, the modulator and the demodulator on the RF port's
// streams, the SS/PBCH lists and precoding, the TDD pattern, the PLMN
// information and the summary lines of the log header; and the reverse.
//
// The cell-level options that later configuration steps read (CORESETs,
// BWPs, PUCCH, SIBs, ...) plug into nr_cell_init() at their place in the
// start order; until then their values keep the zero defaults.
#include "enb/nr_cell/nr_cell.h"

#include "nr_cell/nr_cell_priv.h"

#include "common/json_field.h"
#include "common/json_field_extra.h"
#include "common/log.h"
#include "enb/lte_cell/chansim.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/nr_mac/nr_pdcch.h"
#include "enb/nr_mac/nr_ul_rx.h"
#include "enb/nr_rrc/nr_paging.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/ntn/ntn_cell.h"
#include "libcutils/alloc.h"
#if __has_include("enb/nr_cell/nr_si.h")
#include "enb/nr_cell/nr_dl_sync.h"
#include "enb/nr_cell/nr_si.h"
#include "enb/nr_rrc/nr_sib1.h"
#endif
#include "libltephy/nr_dec.h"
#include "libltephy/nr_enc.h"
#include "libltephy/nr_seq.h"
#include "radio/trx.h"
#include "razovi/fcsim.h"

#include <math.h>
#include <string.h>

namespace
{

[[noreturn]] void
nr_cell_oom(void)
{
    config_error_exit("NR cell: out of memory");
}

template <typename T>
T *
cell_alloc_array(size_t n)
{
    T *p = static_cast<T *>(tvk_mallocz(sizeof(T) * (n ? n : 1)));
    if (!p)
        nr_cell_oom();
    return p;
}

// The position and timing keys shared with the other cell kinds.
void
parse_misc_options(NrCell *cell, const JSONValue *obj)
{
    CellCommon *cm = &cell->cell_common;
    JSONValue *pos = json_object_get(obj, "access_point_position");
    if (pos && json_get_type(pos) != JSON_TYPE_NULL) {
        if (json_get_position(pos, &cm->ap_position) < 0)
            exit(1);
    } else {
        cm->ap_position.latitude = 48.8534 * M_PI / 180;
        cm->ap_position.longitude = 2.3488 * M_PI / 180;
        cm->ap_position.altitude = 0;
    }
    JSONValue *eb;
    if (json_get_object_opt(obj, "empty_bsr_grant", nullptr, &eb) < 0)
        json_fatal(obj);
    if (eb) {
        cell->empty_bsr_grant = 1;
        cell->empty_bsr_grant_duration = json_get_int_range_fatal(eb, "duration", 1, INT32_MAX);
        cell->empty_bsr_grant_tb_len = json_get_int_range_fatal(eb, "tb_len", 1, INT32_MAX);
    }
    cell->sched_log_period_frames =
            json_get_int_range_opt_fatal(obj, "sched_log_period_frames", 10, 1024, 32);
    cm->subframe_offset =
            json_get_int_range_opt_fatal(obj, "subframe_offset", -10485759, 10485759, 0);
}

} // namespace

// Step 8: transmitted SSB positions in ascending order and their ranks.
void
nr_cell_build_ssb_lists(NrCell *cell)
{
    int n = 0;
    memset(cell->ssb_index_rank, 0, sizeof(cell->ssb_index_rank));
    for (int i = 0; i < cell->ssb_l; i++)
        if ((cell->ssb_bitmap >> i) & 1) {
            cell->ssb_index_rank[i] = (uint8_t)n;
            cell->ssb_index_list[n++] = (uint8_t)i;
        }
    if (n == 0) {
        cell->ssb_index_list[0] = 0;
        n = 1;
    }
    cell->nz_ssb_index_count = n;
}

float
nr_ssb_beam_angle(int total_width_deg, int rank, int count)
{
    // The beams spread evenly over the total width, centred on broadside:
    // theta = width x ((rank + 0.5) / count - 0.5).
    const double width = total_width_deg * M_PI / 180.0;
    return (float)(width * (((double)rank + 0.5) / (double)count - 0.5));
}

void
nr_cell_build_ssb_precoding(NrCell *cell, const JSONValue *obj)
{
    const int rows = cell->nz_ssb_index_count, n_ant = cell->n_antenna_dl;
    tvk_free(cell->ssb_precoding);
    cell->ssb_precoding = cell_alloc_array<float>((size_t)rows * (size_t)n_ant * 2);
    float *w = cell->ssb_precoding;
    for (int i = 0; i < rows * n_ant; i++) {
        w[2 * i] = 1.0f;
        w[2 * i + 1] = 0.0f;
    }
    const JSONValue *v = json_object_get(obj, "ssb_precoding");
    if (v && json_get_type(v) == JSON_TYPE_ARRAY) {
        static_assert(sizeof(JSONComplex) == 2 * sizeof(float));
        json_get_complex_matrix_fatal(v, reinterpret_cast<JSONComplex *>(w), n_ant, rows, n_ant);
    } else if (v && json_get_type(v) == JSON_TYPE_OBJECT) {
        const int width = json_get_int_range_opt_fatal(v, "total_width", 0, 360, 180);
        const int group = json_get_int_range_opt_fatal(v, "beam_width_idx", 1, 8, 1);
        for (int r = 0; r < rows; r++) {
            const double theta = nr_ssb_beam_angle(width, r, rows);
            for (int g = 0; g < n_ant; g += group)
                for (int a = g; a < g + group && a < n_ant; a++) {
                    w[2 * (r * n_ant + a)] = (float)cos(g * theta);
                    w[2 * (r * n_ant + a) + 1] = (float)sin(g * theta);
                }
        }
    } else if (v) {
        json_error_fatal(v, "expecting an array or an object");
    }
    cell->ssb_power_offset = (float)json_get_double_opt_fatal(obj, "ssb_power_offset", 0);
}

void
nr_cell_set_mod_ssb_positions(const NrCell *cell, NrModConfig *mc)
{
    const int64_t scs = (int64_t)15000 << cell->ssb_mu;
    const int n = cell->ssb_list_count > 0 ? cell->ssb_list_count : 1;
    mc->ssb_count = n < NR_MOD_MAX_SSB_POS ? n : NR_MOD_MAX_SSB_POS;
    for (int j = 0; j < mc->ssb_count; j++) {
        const int64_t f = cell->ssb_list_count > 0 ? cell->ssb_list[j].freq : cell->ssb_freq;
        // The SSB placement checked the spacing against the port centre.
        mc->ssb_carrier_offset[j] = (int32_t)((f - cell->dl_port_freq) / scs);
    }
}

void
nr_cell_log_summary(NrCell *cell)
{
    CellCommon *cm = &cell->cell_common;
    LogCtx *log = cm->log;
    if (!log)
        return;
    char line[512];
    int n = snprintf(line, sizeof(line),
                     "# Cell 0x%02x: nr_arfcn=%d ul_nr_arfcn=%d pci=%d mode=%s rat=nr n_rb_dl=%d"
                     " n_rb_ul=%d dl_mu=%d ul_mu=%d ssb_mu=%d ssb_arfcn=%d",
                     cm->cell_id, cell->dl_nr_arfcn, cell->ul_nr_arfcn, cell->n_id_cell,
                     cell->is_tdd ? "TDD" : "FDD", cell->n_rb_dl, cell->n_rb_ul, cell->mu,
                     cell->ul_mu, cell->ssb_mu, cell->ssb_nr_arfcn);
    if (cell->coreset0_configured && n < (int)sizeof(line))
        n += snprintf(line + n, sizeof(line) - (size_t)n, " coreset0_prb=%d:%d coreset0_idx=%u",
                      cell->coreset0_prb_start, cell->coreset0_prb_count,
                      (unsigned)cell->coreset0_idx);
    if (cm->label && n < (int)sizeof(line))
        snprintf(line + n, sizeof(line) - (size_t)n, " label=%s", cm->label);
    lte_log_header(log, "%s\n", line);
    if (cell->harq.auto_mode)
        lte_log_header(log, "# Auto %s msg3_k2=%d\n", cell->harq.auto_text, cell->harq.msg3_k2);
    if (cell->csi.auto_text[0])
        lte_log_header(log, "# Auto %s\n", cell->csi.auto_text);
    lte_log_header(log, "# GBR limits: DL=%0.3f Mre/s UL=%0.3f Mre/s\n", cm->gbr_dl_limit / 1e6,
                   cm->gbr_ul_limit / 1e6);
    for (int i = 0; i < cell->prach_config_count; i++)
        lte_log_header(log, "# PRACH: cfg_id=%d n_root_seqs=%d\n", i,
                       cell->demod ? nr_demod_get_prach_root_seq_count(cell->demod, i) : 0);
    int first[NR_MAX_SSB];
    nr_get_ss_pbch_pos(first, cell->ssb_mu, cell->ssb_l, cell->ssb_case_c);
    char symb[NR_MAX_SSB * 5 + 1];
    int k = 0;
    symb[0] = 0;
    for (int j = 0; j < cell->nz_ssb_index_count; j++)
        k += snprintf(symb + k, sizeof(symb) - (size_t)k, "%s%d", j ? "," : "",
                      first[cell->ssb_index_list[j]]);
    // The cell SSB, then the SSBs of the BWPs that do not hold it.
    const int n_ssb = cell->ssb_list_count > 0 ? cell->ssb_list_count : 1;
    for (int e = 0; e < n_ssb; e++) {
        const NrSsbEntry *s = &cell->ssb_list[e];
        lte_log_header(log,
                       "# SSB: id=%d arfcn=%d mu=%d L=%d period=%d offset=%d k_ssb=%d prb=%d:%d"
                       " symb=%s\n",
                       e, e ? s->nr_arfcn : cell->ssb_nr_arfcn, cell->ssb_mu, cell->ssb_l,
                       nr_ssb_period_ms[cell->params->ssb_period], cell->ssb_offset * 5,
                       e ? s->k_ssb : cell->k_ssb, e ? s->prb_start : cell->ssb_prb_start,
                       e ? s->prb_count : cell->ssb_prb_count, symb);
    }
}

NrCell *
nr_cell_init(EnbCtx *enb, const EnbConfig *cfg, NrCellParams *p)
{
    const JSONValue *obj = p->obj;

    // 1. The record and its common head.
    NrCell *cell = static_cast<NrCell *>(tvk_mallocz(sizeof(NrCell)));
    if (!cell)
        nr_cell_oom();
    CellCommon *cm = &cell->cell_common;
    cm->type = CELL_TYPE_NR;
    cm->enb = enb;
    cm->log = enb->log;
    cm->rf_port = &enb->rf_ports[p->common.rf_port];
    cm->cell_id = p->cell_id;
    cm->ntn_band = p->ntn_band;
    init_list_head(&cm->link);
    init_list_head(&cm->kind_link);
    init_list_head(&cm->ncell_list);
    init_list_head(&cm->ue_list);
    if (cevent_init(&cm->counters, CEVENT_TYPE_ENB_CELL) < 0)
        nr_cell_oom();
    cell->params = p;
    cell->ul_bwp0_pucch_common_index = -1; // automatic until the UL configuration gives one
    RfPort *port = cm->rf_port;

    // 2. Position, timing and log options.
    parse_misc_options(cell, obj);

    // 3. Carrier and numerology.
    memcpy(cell->bands, p->bands, sizeof(cell->bands));
    cell->band_count = p->band_count;
    for (int i = 0; i < NR_CELL_MAX_BANDS; i++) {
        cell->p_max[i] = CELL_P_MAX_ABSENT;
        cell->additional_spectrum_emission[i] = NR_ASE_ABSENT;
    }
    cell->dl_nr_arfcn = p->dl_nr_arfcn;
    cell->ul_nr_arfcn = p->ul_nr_arfcn;
    cell->dl_freq = p->dl_freq;
    cell->ul_freq = p->ul_freq;
    cell->mu = cell->ul_mu = cell->dl_mod_mu = cell->ul_dem_mu = p->mu;
    cell->ssb_mu = p->ssb_mu;
    cell->fr2 = p->fr2;
    cell->is_tdd = p->dl_freq == p->ul_freq;
    cell->dl_bw_mhz = p->dl_bw_mhz;
    cell->ul_bw_mhz = p->ul_bw_mhz;
    cell->n_rb_dl = p->n_rb_dl;
    cell->n_rb_ul = p->n_rb_ul;
    cell->ssb_width = p->dl_bw_mhz == 3 ? 12 : 20;
    cell->dl_slots_per_cycle = cell->ul_slots_per_cycle = 10240 << cell->mu;
    cell->slots_per_frame = 10 << cell->mu;
    if (enb->step > (8 >> cell->mu))
        enb->step = 8 >> cell->mu;
    cm->manual_ref_signal_power = p->common.manual_ref_signal_power;
    cm->auto_ref_signal_power = !p->common.manual_ref_signal_power;
    cell->ss_pbch_block_power = p->ss_pbch_block_power;
    cell->ref_signal_power_inv =
            p->common.manual_ref_signal_power ? powf(10.0f, -p->ss_pbch_block_power / 20.0f) : 1;
    cm->rx_epre_in_dbfs = p->common.rx_epre_in_dbfs;
    cm->rx_epre_offset = p->common.rx_epre_offset;
    cell->prach_config_index = p->prach_config_index;
    cell->msg1_scs = p->msg1_scs == NR_MSG1_SCS_OWN ? 0 : p->msg1_scs;
    cell->n_antenna_dl = p->n_antenna_dl;
    cell->n_antenna_ul = p->n_antenna_ul;
    cell->n_id_cell = p->n_id_cell;
    cell->ssb_l = p->ssb_l;
    cell->ssb_bitmap = p->ssb_bitmap;
    cell->ssb_case_c = p->ssb_case_c;
    cell->ssb_period = (uint8_t)(nr_ssb_period_ms[p->ssb_period] / 5);
    cell->ssb_offset = p->ssb_offset;

    // 4. Modulator configuration.
    NrModConfig mc;
    nr_mod_config_init(&mc);
    mc.mu = cell->mu;
    cell->dl_offset = p->dl_offset;
    cell->dl_port_freq = cell->dl_freq - ((int64_t)15000 << cell->mu) * p->dl_offset;
    mc.carrier_offset = p->dl_offset;
    mc.rf_freq = cell->dl_port_freq;
    mc.ssb_mu = cell->ssb_mu;
    mc.ss_pbch_L = cell->ssb_l;
    mc.ssb_case_c = cell->ssb_case_c;
    mc.narrow_ssb = cell->ssb_width == 12;
    mc.ssb_bitmap = cell->ssb_bitmap;
    mc.ssb_period = cell->ssb_period;
    mc.ssb_offset = cell->ssb_offset;

    // 5. The RF port's rate must hold every numerology of the cell.
    const int max_mu = cell->mu > cell->ssb_mu ? cell->mu : cell->ssb_mu;
    if (port->rate_mult % (1 << max_mu) != 0)
        config_error_exit("sample_rate_num must be a multiple of 2^mu");

    // 6. Remaining modulator settings.
    mc.n_rb = cell->n_rb_dl;
    mc.n_ant = cell->n_antenna_dl;
    mc.pci = cell->n_id_cell;
    mc.pss_amplitude = p->power_pss;
    cell->rf_gain = powf(10.0f, port->gain_offset / 20.0f);
    cell->cell_gain = p->cell_gain;
    mc.gain = cell->rf_gain * powf(10.0f, p->cell_gain / 20.0f);
    mc.stream = port->output;
    cm->cell_gain = p->cell_gain;
    if (p->label)
        cm->label = tvk_strdup(p->label);

    // 7. Demodulator configuration.
    NrDemodConfig dc;
    nr_demod_config_init(&dc);
    dc.is_uplink = 1;
    dc.mu = cell->ul_mu;
    cell->ul_offset = p->ul_offset;
    cell->ul_port_freq = cell->ul_freq - ((int64_t)15000 << cell->ul_mu) * p->ul_offset;
    dc.subcarrier_offset = p->ul_offset;
    dc.ref_freq = cell->ul_port_freq;
    dc.freq_shift_7p5khz = p->ul_frequency_shift_7p5_khz;
    dc.n_ant = cell->n_antenna_ul;
    // The port takes the count of its first cell; the receive stream's set-up
    // compares a further cell's with it.
    if (!port->input)
        port->n_ul_ant = cell->n_antenna_ul;
    dc.n_rb = cell->n_rb_ul;
    dc.compute_freq_shift = p->compute_freq_shift;
    cm->compute_freq_shift = p->compute_freq_shift;

    // 8, 9. SSB lists and precoding.
    nr_cell_build_ssb_lists(cell);
    nr_cell_build_ssb_precoding(cell, obj);

    // 10, 11. TDD pattern and the port's symbol intervals.
    const int n_ta_samples = nr_cell_parse_tdd(cell, obj, port->sample_rate);
    RfPortTddConfig tdd_cfg[2];
    memset(tdd_cfg, 0, sizeof(tdd_cfg));
    if (cell->is_tdd)
        rf_port_get_tdd_config_nr(tdd_cfg, cell, cm->subframe_offset);

    // 12. The port's transmit stream.
    rf_port_dl_out_state_init(port, cell->n_antenna_dl, 0, cell->mu, cell->is_tdd,
                              cell->is_tdd ? tdd_cfg : nullptr, 0.0f, cfg);
    mc.stream = port->output;
    if (p->rx_to_tx_latency)
        rf_port_adjust_latency(port, p->rx_to_tx_latency);
    if (port->ext)
        trx_cell_params_hook(port->ext, 0, (int)(port->sample_rate / (15000 << cell->mu)), cell->mu,
                             14, p->dl_offset - 6 * cell->n_rb_dl, cell->n_antenna_dl);

    // 13. The cell's fading simulator: its DL antennas into its RX
    // antenna count, on its sub-carriers, one block per slot.
    JSONValue *chan = nullptr;
    if (json_get_object_opt(obj, "channel_dl", nullptr, &chan) < 0)
        json_fatal(obj);
    if (chan) {
        FcsimCellParams fp = {};
        fp.kind = FCSIM_CELL_NR;
        fp.n_rb = cell->n_rb_dl;
        fp.mu = cell->mu;
        fp.n_tx = cell->n_antenna_dl;
        fp.n_rx = cell->n_antenna_ul;
        cell->fcsim = cell_fcsim_init(&fp, chan);
    }

    // 14. DSS: an LTE cell sharing the carrier.
    nr_cell_dss_pairing(enb, cell, obj);

    // 15. DMRS position of mapping type A and the per-DL-slot timing table.
    cell->dmrs_type_a_pos = (uint8_t)(json_get_int_range_fatal(obj, "dmrs_type_a_pos", 2, 3) - 2);

    // 16. SSB position, CORESET#0 and search space #0.
    cell->sa = p->plmn_count > 0;
    nr_cell_ssb_coreset0_init(cell, obj);

    // 17. PLMN information: standalone exactly with a non-empty list.
    int ok;
    cell->plmn_list = enb_dup_plmn_info_entries(p->plmn_list, p->plmn_count, &ok);
    if (!ok)
        nr_cell_oom();
    cell->plmn_count = p->plmn_count;
    cell->sa = p->plmn_count > 0;

    // 18. Slices of the cell.
    lte_snssai_list_init(&cell->ran_slicing);
    JSONValue *rs;
    if (json_get_array_opt(obj, "ran_slicing", &rs) < 0)
        json_fatal(obj);
    if (rs && enb_parse_snssai_list(rs, &cell->ran_slicing) < 0)
        json_fatal(obj);

    // 19. Empty neighbour list (initialised with the record).
    // 20. Cell selection, barring, satellite and MBS options.
    nr_cell_parse_sa_options(cell, const_cast<JSONValue *>(obj));

    // 21. Power limits per band.
    nr_cell_parse_band_power(cell, obj);

    // 22. RRC timers and constants, flags of the system information and
    // the measurements.
    nr_cell_parse_sib1_options(cell, const_cast<JSONValue *>(obj));
    cm->compute_ber = p->compute_ber;
    cm->compute_mer = p->compute_mer;

    // 22, 23. High-speed flag, UE limits, test modes, HARQ-ACK codebook.
    nr_cell_parse_limits(cell, obj);

    // 24. Per-DL-PRB table.
    cell->dl_prb_table = cell_alloc_array<uint16_t>(cell->n_rb_dl);
    cell->dl_prb_count[0] = cell->dl_prb_count[1] = 1;

    // 25. Cell-level rate-match patterns, then the DL BWPs with their
    // CORESETs, search spaces and PDSCH settings.
    nr_cell_parse_rate_match(cell, obj);
    nr_cell_parse_dl_bwps(cell, obj);

    // 26. SSB slots of a half frame.
    cell->ssb_slot_map = cell_alloc_array<uint8_t>((size_t)(5 << cell->mu));
    nr_mark_ssb_slots(cell->ssb_slot_map, cell->mu, cell->ssb_mu, cell->ssb_l, cell->ssb_case_c,
                      cell->ssb_bitmap);

    // 27. PDCCH slots of SIB1.
    if (cell->sa)
        nr_cell_build_sib1_pdcch_slots(cell);

    // 28. LTE CRS rate matching; the DSS partner learns whether the NR cell
    // follows its CRS.
    nr_cell_parse_lte_crs(cell, json_object_get(obj, "lte_crs"));
    if (cell->svc.dss_cell)
        cell->svc.dss_cell->dss_nr_no_crs = !cell->lte_crs.configured;

    // 29. Reserved PRBs and blanked subcarriers.
    if (nr_cell_parse_reserved(cell, obj) < 0)
        json_fatal(obj);

    // 30. Positioning reference signals.
    if (nr_cell_parse_prs(cell, json_object_get(obj, "prs")) < 0)
        exit(1);

    // 31. SR period and SUL service.
    nr_cell_parse_sr_sul(cell, obj);

    // 32. UL Tx switching, the UL BWPs with their PUSCH configuration,
    // then the RedCap and half-duplex options of a standalone cell.
    nr_cell_parse_ul_tx_switch(cell, obj);
    nr_cell_parse_ul_config(cell, obj);
    if (nr_parse_feature_priorities(cell, obj) < 0)
        json_fatal(obj);
    nr_cell_parse_k_min(cell, obj);
    if (cell->sa) {
        nr_cell_parse_redcap(cell, obj);
        if (nr_parse_rrc_inactive(cell, obj) < 0)
            json_fatal(obj);
    }

    // 33. k1 and k2, the DMRS mapping types they need, then bit-rate
    // driven BWP switching.
    nr_resolve_k1_k2(cell);
    nr_cell_set_harq_counts(cell);
    nr_cell_check_pusch_dmrs_types(cell);
    nr_cell_parse_bwp_switch(cell, json_object_get(obj, "bwp_dynamic_switch"));

    // 34. CSI-RS, TRS, CSI-IM and CSI reports, then the TCI states.
    nr_cell_parse_csi_rs(cell, obj);

    // 35. SRS slots shared between the UL BWPs.
    {
        int min_period = 0;
        if (nr_cell_srs_sharing(cell, &min_period) < 0)
            config_error_exit("SRS: minimum SRS period among UL BWPs %d cannot accomodate proper "
                              "SRS scheduling between BWP",
                              min_period);
    }

    // 36. MAC and DRX settings; backoff of the random-access responses.
    nr_cell_parse_mac_config(cell, obj);
    nr_cell_parse_rar_backoff(cell, obj);

    // 37. Paging of a standalone cell; its default paging cycle times the
    // SI coefficient (2, 4, 8 or 16) is the SI modification period.
    if (cell->sa) {
        nr_cell_parse_paging(cell, obj);
        cell->si_mod_period = (2 << cell->si.mod_period_coeff) << cell->paging.log2_t;
    }

    // 38. Common search spaces of every BWP, then the RE collision grid.
    nr_cell_check_common_ss(cell);
    {
        NrReGrid g;
        nr_cell_build_re_grid(cell, &g, 1, 0);
        tvk_free(g.re);
    }

    // 39. Handover timer, redirection and release options.
    nr_cell_parse_release_options(cell, obj);

    // 40. GBR admission settings; hash map of the cell's UEs.
    nr_cell_parse_gbr_options(cell, obj);
    nr_cell_init_slot_event_ring(cell);
    cm->rnti_map = lte_hash_map_new(6);
    if (!cm->rnti_map)
        nr_cell_oom();
    nr_cell_compute_re_rates(cell);

    // 41. The modulator with the SSB frequency positions (the cell SSB,
    // then the SSBs of the BWPs that do not hold it) and the precoding of
    // every transmitted SSB.
    nr_cell_set_mod_ssb_positions(cell, &mc);
    cell->mod = nr_mod_init(&mc);
    if (!cell->mod)
        config_error_exit("could not initialize NR modulator");
    if (cell->fcsim) {
        LteOutputFcsim f;
        cell_fcsim_output(cell->fcsim, &f);
        nr_mod_set_channel_sim(cell->mod, &f);
    }
    {
        const int n_ant = cell->n_antenna_dl;
        for (int r = 0; r < cell->nz_ssb_index_count; r++) {
            CFloat row[NR_MOD_MAX_ANT];
            for (int a = 0; a < n_ant; a++) {
                row[a].re = cell->ssb_precoding[2 * (r * n_ant + a)];
                row[a].im = cell->ssb_precoding[2 * (r * n_ant + a) + 1];
            }
            nr_mod_set_ssb_precoding(cell->mod, cell->ssb_index_list[r], row);
        }
    }

    // 42. The port's receive stream, with the PRACH format of the cell's
    // PRACH configurations (they all agree in their first three bytes).
    nr_prach_fill_demod_config(cell, dc.prach_config, &dc.prach_config_count,
                               &dc.prach_threshold_set, &dc.prach_detect_threshold);
    cell->prach_config_count = dc.prach_config_count;
    const int has_prach = dc.prach_config_count > 0;
    const PrachConf *pc0 = &dc.prach_config[0];
    rf_port_ul_in_state_init(port, cell->n_antenna_ul, 0, cell->ul_mu, has_prach,
                             has_prach ? pc0->format : 0, has_prach ? pc0->prach_mu : 0,
                             has_prach ? pc0->prach_n_zc_index : 0, cfg, nullptr, n_ta_samples,
                             cell);
    if (port->ext)
        trx_cell_params_hook(port->ext, 1, (int)(port->sample_rate / (15000 << cell->ul_mu)),
                             cell->ul_mu, 14, p->ul_offset - 6 * cell->n_rb_ul, cell->n_antenna_ul);

    // 43. The demodulator, owned by the cell's slot handler.
    dc.input = port->input;
    dc.pool = port->ul_pool;
    // Joint detection of co-scheduled PUSCHs (UL configuration, step 32).
    dc.mu_mimo_enable = cell->mu_mimo_enable;
    dc.owner = cell;
    dc.event_cb = nr_ul_slot_start;
    cell->demod = nr_demod_init(&dc);
    if (!cell->demod)
        config_error_exit("could not initialize NR demodulator");

    // 44. Synchronisation on a donor cell: a second receiver on a slave of
    // the port's receive stream.
    if (p->common.dl_sync)
        nr_cell_dl_sync_init(cell, p->common.dl_sync);

    // 45. Security preferences.
    cm->cipher_algo_count = p->common.cipher_algo_count;
    memcpy(cm->cipher_algo_pref, p->common.cipher_algo_pref, sizeof(cm->cipher_algo_pref));
    cm->cipher_algo_null_allowed = p->common.cipher_algo_null_allowed;
    cm->integ_algo_count = p->common.integ_algo_count;
    memcpy(cm->integ_algo_pref, p->common.integ_algo_pref, sizeof(cm->integ_algo_pref));
    cm->integ_algo_null_allowed = p->common.integ_algo_null_allowed;

    // 46. Measurement configuration and gap.
    nr_parse_meas_config(cell, const_cast<JSONValue *>(obj));

    // 47. Contention-free access, SRB and DRB templates, SCells.
    nr_cell_parse_bearer_options(cell, const_cast<JSONValue *>(obj));

    // 48. PRB bitmap widths.
    cell->dl_prb_words = (cell->n_rb_dl + 64) / 64;
    cell->ul_prb_words = (cell->n_rb_ul + 64) / 64;

    // 49. Automatic PUCCH dimensioning, the common PUCCH of the UL BWPs
    // against the TDD pattern, then the PUCCH grid and resource pools.
    nr_cell_pucch_auto(cell);
    nr_cell_check_common_pucch(cell);
    nr_cell_pucch_setup(cell);
    nr_parse_sul(cell, obj);

    // 50. NR-DC secondary cell group candidates.
    nr_cell_parse_nr_dc_scg_list(cell, obj);

    // 51. Sizes of the common DCIs.
    nr_cell_common_dci_sizes(cell);

    // 52. Broadcast windows of SI (the window length of the cell's SI
    // scheduling) and MBS, then the NR cell identity and SIB1.
#if __has_include("enb/nr_cell/nr_si.h")
    if (cell->sa)
        cell->svc.si_window_len = nr_si_window_slots[cell->si.si_window_length];
#endif
    nr_cell_map_windows(cell);
    cell->nr_cell_identity =
            (uint64_t)cm->cell_id | ((uint64_t)enb->gnb_id << (36 - enb->gnb_id_bits));
    if (cell->sa)
        nr_build_sib1(cell);

    // 53. UL reception ring of the demodulator.
    nr_ul_rx_init(cell);

    // 54. Neighbour cells.
    nr_cell_parse_ncell_list(cell, obj);

    // 55. Fallback methods and forced ASN.1 values; UE assistance requests.
    nr_cell_parse_forced_values(cell, obj);
    nr_cell_parse_ue_assistance(cell, obj);

    // 56. UE options.
    nr_ue_opts_init(cell);
    if (nr_parse_ue_options(cell, obj) < 0)
        json_fatal(obj);

    // 57. Capacity sums (F = 108 for the default "qam64" table) and summary.
    enb->dl_capacity += (uint32_t)((cell->n_rb_dl * cell->n_antenna_dl * 108) << cell->mu);
    {
        // RE rate factor of the first UL BWP's MCS table: "qam64", "qam256",
        // "qam64LowSE".
        static const int ul_f[3] = {108, 144, 88};
        const int f = ul_f[cell->ul_bwp[0].mcs_table < 3 ? cell->ul_bwp[0].mcs_table : 0];
        enb->ul_capacity += (uint32_t)((cell->n_rb_ul * cell->n_antenna_ul * f) << cell->ul_mu);
    }
    nr_cell_log_summary(cell);
    nr_cell_pucch_capacity_report(cell);
    nr_ul_sched_init(cell);
    return cell;
}

void
nr_cell_start(NrCell *cell, TrxDriverState *trx)
{
    CellCommon *cm = &cell->cell_common;
    float db = 0;
    if (!cm->rx_epre_in_dbfs && trx && cm->rf_port &&
        trx_get_abs_rx_power(trx, &db, cm->rf_port->first_ul_channel) >= 0)
        cm->rx_epre_offset += db;
    // Without a manual SS/PBCH block power, the radio's TX power gives it.
    if (!cm->manual_ref_signal_power && trx)
        nr_cell_derive_ssb_power(cell);
}

void
nr_cell_end(NrCell *cell)
{
    CellCommon *cm = &cell->cell_common;
    // PDCCHs of a DL slot the engine did not complete.
    nr_pdcch_reset(cell);
    cell->dl_desc = nullptr;
    // 1. The slot in flight goes to the result handlers before anything is
    // freed, then every slot still queued.
    if (cell->demod) {
        NrDemodDrain d;
        memset(&d, 0, sizeof(d));
        nr_demod_end_slot(cell->demod, &d);
        nr_cell_handle_drain(cell, &d);
    }
    nr_ul_rx_end(cell);
    nr_ul_sched_end(cell);
    nr_cell_ue_end(cell);
    // 2, 3. Tables, then the physical layer.
    tvk_free(cell->ssb_precoding);
    nr_cell_set_tx_window(cell, nullptr);
    nr_cell_pdsch_free(cell);
    nr_cell_dl_bwp_free(cell);
    nr_cell_pucch_free(cell);
    nr_cell_csi_free(cell);
    nr_cell_ul_bwp_free(cell);
    nr_prach_free(cell);
    nr_rrc_inactive_free(cell);
    nr_paging_free(cell);
    nr_harq_timing_free(cell);
    nr_meas_config_free(cell);
    nr_si_free(cell);
    nr_cell_links_free(cell);
    nr_cell_svc_free(cell);
    nr_ue_opts_free(cell);
    ntn_cell_free(cm->ntn);
    cm->ntn = nullptr;
    nr_mod_end(cell->mod);
    if (cell->fcsim)
        fcsim_end(cell->fcsim);
    cell->fcsim = nullptr;
    nr_cell_dl_sync_end(cell);
    if (cell->demod)
        nr_demod_end(cell->demod);
    cell->mod = nullptr;
    cell->demod = nullptr;
    // 4, 5. Per-slot maps, PRB tables, PLMN information, slices, options.
    tvk_free(cell->ssb_slot_map);
    tvk_free(cell->dl_prb_table);
    enb_free_plmn_info_list(cell->plmn_list, cell->plmn_count);
    lte_snssai_list_free(&cell->ran_slicing);
    nr_cell_start_opts_free(cell);
    tvk_free(cm->label);
    cm->label = nullptr;
    // 6. The common part (no UE may be left) and the record.
    cell_common_end(cm);
}
