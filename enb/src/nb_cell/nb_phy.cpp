// Physical layer of an NB-IoT carrier: the DL modulator and UL demodulator
// configurations, the powers, the RF-port streams, SIB2-NB ul-CarrierFreq,
// the creation of the modulator, the demodulator, the UL work ring and the
// long-lived NPDSCH descriptors, and their release.
#include "common/band.h"
#include "common/json_field.h"
#include "enb/lte_cell/chansim.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/rf_port.h"
#include "enb/nb_cell/nb_air.h"
#include "enb/nb_cell/nb_ra.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/msg_list.h"
#include "razovi/fcsim.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace
{

[[noreturn]] void
oom()
{
    fprintf(stderr, "NB-IoT cell: out of memory\n");
    exit(1);
}

double
db_to_amp(double db)
{
    return pow(10.0, db / 20.0);
}

// nrs-CRS-PowerOffset-r13 values in dB, by index.
constexpr double nrs_crs_db[16] = {-6, -4.77, -3, -1.77, 0, 1, 1.23, 2, 3, 4, 4.23, 5, 6, 7, 8, 9};

} // namespace

void
nb_ul_slot_done(void *opaque, int frame, int subframe, int64_t ts)
{
    NbUlDemodResult r;
    r.kind = 0;
    r.w[0] = (int64_t)frame * 10 + subframe;
    r.w[1] = ts;
    nb_ul_demod_subframe_cb(static_cast<NbCell *>(opaque), &r);
}

void
nb_cell_phy_init(NbCell *c, const EnbConfig *cfg, const NbCellConfig *nc)
{
    CellCommon *cm = &c->cell_common;
    RfPort *port = cm->rf_port;
    LteNbDlModConfig *d = &c->dl_mod_cfg;
    LteNbUlDemodConfig *u = &c->ul_demod_cfg;
    const JSONValue *obj = nc->h.obj;

    // DL modulator: antennas, PCI, mode, placement in the port.
    lte_nbdl_mod_config_init(d);
    d->n_port = (uint8_t)c->n_antenna_pbch;
    d->n_id_ncell = (uint16_t)c->n_id_ncell;
    d->mode = (uint8_t)c->operation_mode;
    d->crs_4port = c->base_four_crs_ports;
    d->rel13_5 = c->rel13_5;
    d->freq_offset = (int32_t)nc->h.dl_freq_offset;
    d->is_nac = c->is_nac;

    // Powers: NPSS/NSSS 0 dB with one PBCH antenna, -3 dB with two; the
    // reference signal from the port's level (standalone) or from the base
    // cell's reference signal and the NRS/CRS offset.
    const double sync_db = c->n_antenna_pbch == 2 ? -3.0 : 0.0;
    if (c->operation_mode == LTE_NB_OP_MODE_STANDALONE || !c->base_cell) {
        const double p = port ? port->gain_offset : 0.0;
        c->rs_amplitude = (float)db_to_amp(p + (c->n_antenna_pbch == 2 ? 3.0 : 0.0));
    } else {
        const int idx =
                c->is_nac && c->anchor ? c->anchor->nrs_crs_power_offset : c->nrs_crs_power_offset;
        c->rs_amplitude =
                (float)(c->base_cell->cell_common.base_amplitude * db_to_amp(nrs_crs_db[idx & 15]));
    }
    cm->base_amplitude = c->rs_amplitude;
    d->gain = (float)(c->rs_amplitude * db_to_amp(cm->cell_gain));
    d->npss_gain = (float)db_to_amp(json_get_double_opt_fatal(obj, "power_npss", sync_db));
    d->nsss_gain = (float)db_to_amp(json_get_double_opt_fatal(obj, "power_nsss", sync_db));

    // RF-port streams: the DL output with a latency request of 4, the UL input.
    if (port) {
        RfPortTddConfig tdd[2];
        memset(tdd, 0, sizeof(tdd));
        rf_port_dl_out_state_init(port, nc->h.n_antenna_dl, 0, 0, 0, tdd, 0.0f, cfg);
        rf_port_adjust_latency(port, 4);
        rf_port_ul_in_state_init(port, nc->h.n_antenna_ul, 0, 0, 0, 0, 0, 0, cfg, nullptr, 0, c);
    }

    // The carrier's fading simulator: its DL antennas into its RX antenna
    // count, on its 12 sub-carriers.
    JSONValue *chan = nullptr;
    if (json_get_object_opt(obj, "channel_dl", nullptr, &chan) < 0)
        json_fatal(obj);
    if (chan) {
        FcsimCellParams fp = {};
        fp.kind = FCSIM_CELL_NBIOT;
        fp.n_tx = nc->h.n_antenna_dl;
        fp.n_rx = nc->h.n_antenna_ul;
        c->fcsim = cell_fcsim_init(&fp, chan);
    }

    // UL demodulator from SIB2-NB (the anchor's for a non-anchor carrier).
    lte_nbul_demod_config_init(u);
    u->n_id_ncell = (uint16_t)c->n_id_ncell;
    u->freq_offset = (int32_t)nc->h.ul_freq_offset;
    u->f2_threshold = c->npusch_an_threshold > 0 ? c->npusch_an_threshold : 4.1f;
    u->pool = port ? port->ul_pool : nullptr;
    const NbCell *a = c->is_nac && c->anchor ? c->anchor : c;
    // 3.75 kHz NPUSCH only when a coverage level gives its UEs that spacing
    // (over split 7.2 its slots are otherwise requested for nothing).
    u->npusch375 = 0;
    for (int i = 0; i < a->n_ce_levels; i++)
        if (a->ce_levels[i].ul_sc_spacing == 0)
            u->npusch375 = 1;
    if (a->sib2) {
        const auto *pu = &a->sib2->radioResourceConfigCommon_r13.npusch_ConfigCommon_r13;
        u->base_seq3 = u->base_seq6 = u->base_seq12 = -1; // absent: the cell's
        if (pu->dmrs_Config_r13_present) {
            const auto *dm = &pu->dmrs_Config_r13;
            if (dm->threeTone_BaseSequence_r13_present)
                u->base_seq3 = (int8_t)dm->threeTone_BaseSequence_r13;
            if (dm->sixTone_BaseSequence_r13_present)
                u->base_seq6 = (int8_t)dm->sixTone_BaseSequence_r13;
            if (dm->twelveTone_BaseSequence_r13_present)
                u->base_seq12 = (int8_t)dm->twelveTone_BaseSequence_r13;
            u->cyclic_shift3 = (uint8_t)dm->threeTone_CyclicShift_r13;
            u->cyclic_shift6 = (uint8_t)dm->sixTone_CyclicShift_r13;
        }
        u->group_hopping = (uint8_t)pu->ul_ReferenceSignalsNPUSCH_r13.groupHoppingEnabled_r13;
        u->delta_ss = (uint8_t)pu->ul_ReferenceSignalsNPUSCH_r13.groupAssignmentNPUSCH_r13;
        u->srs_present = (uint8_t)pu->srs_SubframeConfig_r13_present;
        u->srs_sf_config = (uint8_t)pu->srs_SubframeConfig_r13;
    }
    if (!c->is_nac || c->nac_has_nprach) {
        const int n = c->n_nprach_res < NB_NPRACH_MAX_RES ? c->n_nprach_res : NB_NPRACH_MAX_RES;
        u->n_nprach = n;
        for (int k = 0; k < n; k++) {
            const NbNprachLevel *r = &c->nprach[k];
            LteNbNprachResource *x = &u->nprach[k];
            x->format = r->nprach_format;
            x->period = r->period;
            x->start = r->start_time;
            x->n_rep = r->n_rep;
            x->n_sc = r->n_sc;
            x->sc_offset = r->sc_offset;
            x->threshold_db = r->detect_threshold_set ? r->detect_threshold : 0.0f;
            x->level_db = r->leaking_level;
            x->ta_offset = r->ta_min;
        }
    }

    // SIB2-NB ul-CarrierFreq: left out only for a standalone anchor on the
    // default UL pair of its DL EARFCN with no offset.
    if (!c->is_nac && c->sib2) {
        const int def = lte_earfcn_dl_to_ul(cm->dl_earfcn, cm->band);
        const int sa = c->operation_mode == LTE_NB_OP_MODE_STANDALONE;
        if (!(sa && c->ul_carrier_freq_offset == 0 && cm->ul_earfcn == def)) {
            auto *f = &c->sib2->freqInfo_r13;
            f->ul_CarrierFreq_r13_present = 1;
            f->ul_CarrierFreq_r13.carrierFreq_r13 = (uint32_t)cm->ul_earfcn;
            f->ul_CarrierFreq_r13.carrierFreqOffset_r13_present = sa ? 0 : 1;
            const int off = c->ul_carrier_freq_offset;
            f->ul_CarrierFreq_r13.carrierFreqOffset_r13 =
                    (uint32_t)(off >= 0 ? off + 11 : off + 10);
        }
    }
}

void
nb_cell_phy_create(NbCell *c)
{
    CellCommon *cm = &c->cell_common;
    RfPort *port = cm->rf_port;
    if (port && port->output) {
        c->dl_mod = lte_nbdl_mod_init(port->output, &c->dl_mod_cfg);
        if (!c->dl_mod) {
            fprintf(stderr, "lte_nbdl_mod_init\n");
            exit(1);
        }
        if (c->fcsim) {
            LteOutputFcsim f;
            cell_fcsim_output(c->fcsim, &f);
            lte_nbdl_mod_set_chan_sim(c->dl_mod, &f);
        }
    }
    if (port && port->input) {
        c->ul_demod = lte_nbul_demod_init(port->input, port->input_cfg, &c->ul_demod_cfg);
        if (!c->ul_demod) {
            fprintf(stderr, "lte_nbul_demod_init\n");
            exit(1);
        }
        lte_nbul_demod_set_disabled(c->ul_demod, cm->ul_disabled);
    }
    c->ul_slot_ring = dsu_ring_new(NB_UL_RING_SLOTS);
    c->nprach_store = static_cast<NbNprachDetection *>(
            tvk_mallocz(sizeof(NbNprachDetection) * NB_UL_RESULT_SLOTS * NB_NPRACH_DET_MAX));
    if (!c->ul_slot_ring || !c->nprach_store)
        oom();
    for (int i = 0; i < NB_UL_RESULT_SLOTS; i++) {
        NbUlResultSlot *s = &c->ul_result_slots[i];
        s->nprach_capacity = NB_NPRACH_DET_MAX;
        s->nprach = c->nprach_store + i * NB_NPRACH_DET_MAX;
        s->done = nb_ul_slot_done;
        s->done_opaque = c;
    }
    // The spare the engine hands over for a subframe whose slot is still out.
    c->ul_spare_slot.done = nb_ul_slot_done;
    c->ul_spare_slot.done_opaque = c;
    if (!c->is_nac) {
        c->sib1_npdsch = lte_nbdl_mod_npdsch_alloc();
        c->si_npdsch = lte_nbdl_mod_npdsch_alloc();
        if (!c->sib1_npdsch || !c->si_npdsch)
            oom();
    }
    c->si_sf_count = 255;
    c->ntm_sf_counter = -1;
    c->last_si_index = -1;
}

void
nb_cell_phy_end(NbCell *c)
{
    // The ring first: a demodulator callback waiting on it returns.
    if (c->ul_slot_ring)
        dsu_ring_close(c->ul_slot_ring);
    if (c->ul_demod)
        lte_nbul_demod_end(c->ul_demod);
    c->ul_demod = nullptr;
    if (c->dl_mod)
        lte_nbdl_mod_end(c->dl_mod);
    c->dl_mod = nullptr;
    if (c->fcsim)
        fcsim_end(c->fcsim);
    c->fcsim = nullptr;
    if (c->ul_slot_ring)
        dsu_ring_free(c->ul_slot_ring);
    c->ul_slot_ring = nullptr;
    for (int i = 0; i < NB_UL_RESULT_SLOTS; i++) {
        NbUlResultSlot *s = &c->ul_result_slots[i];
        for (int k = 0; k < s->n_npusch; k++)
            nb_npusch_result_process(&s->npusch[k]);
        tvk_free(s->npusch);
        s->npusch = nullptr;
        s->n_npusch = 0;
    }
    tvk_free(c->nprach_store);
    c->nprach_store = nullptr;
    NbNpdschDesc **d[] = {&c->sib1_npdsch, &c->si_npdsch, &c->test_npdsch};
    for (NbNpdschDesc **p : d) {
        if (*p)
            lte_nbdl_mod_npdsch_decref(*p);
        *p = nullptr;
    }
    if (c->test_npdcch)
        lte_nbdl_mod_npdcch_decref(c->test_npdcch);
    c->test_npdcch = nullptr;
}
