// The base station's initialisation (lte_enb_init) from the parsed
// configuration and the radio host, and its tear-down (lte_enb_end).
#include "api/com.h"
#include "api/mon.h"
#include "enb/lte_mac/mac_sched.h"
#include "common/band.h"
#include "common/json_field.h"
#include "common/lte_util.h"
#include "common/pollset.h"
#include "enb/engine/enb_cmd.h"
#include "enb/m2ap/enb_m2ap.h"
#include "enb/lte_cell/ca_check.h"
#include "enb/lte_cell/chansim.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/engine/enb_stats.h"
#include "enb/engine/tti.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/nr_cell/nr_cell.h"
#include "enb/nr_cell/nr_cell_ids.h"
#include "enb/lte_cell/enb_tables.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/pcap_rec.h"
#include "enb/nb_cell/nb_cell.h"
#include "enb/startup.h"
#include "enb/version.h"
#include "libcutils/alloc.h"
#include "libcutils/cutils.h"
#include "libcutils/thread.h"
#include "libcutils/tvk_array.h"
#include "network/network.h"
#include "radio/lte_input.h"
#include "radio/lte_output.h"
#include "radio/trx.h"
#include "radio/trx_oran.h"
#include "radio_ops/trx_cmd.h"
// Defined by the build once the LTE cell creation and the UE registry are
// part of it.
#ifdef ENB_HAVE_LTE_CELL_INIT
#define ENB_HAVE_LTE_CELLS 1
#else
#define ENB_HAVE_LTE_CELLS 0
#endif
#ifdef ENB_HAVE_UE_REGISTRY
#include "enb/lte_cell/ue.h"
#define ENB_HAVE_UES 1
#else
#define ENB_HAVE_UES 0
#endif

#include <limits.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

// The log layers the base station uses, in the order they are listed.
// Links an NB-IoT carrier at the tail of the cell lists and counts it.
static void
enb_add_nb_carrier(EnbCtx *enb, NbCell *c)
{
    CellCommon *cc = &c->cell_common;
    list_add_tail(&cc->kind_link, &enb->nb_cell_list);
    list_add_tail(&cc->link, &enb->cell_list);
    cc->ticks_per_tti = 8;
    enb->lte_nb_cell_count++;
    // A carrier with a demodulator reports every uplink subframe.
    if (c->ul_demod)
        enb->phase_events[0]++;
    if (!c->is_nac) {
        if (list_empty(&enb->lte_cell_list) && enb->nb_cell_list.next == &cc->kind_link)
            enb->paging_cycle_min = cc->default_paging_cycle;
        else if (cc->default_paging_cycle < enb->paging_cycle_min)
            enb->paging_cycle_min = cc->default_paging_cycle;
    }
}

static const int enb_log_layers[] = {
        LOG_LAYER_COM,  LOG_LAYER_PHY,  LOG_LAYER_MAC,  LOG_LAYER_RLC,
        LOG_LAYER_PDCP, LOG_LAYER_RRC,  LOG_LAYER_NAS,  LOG_LAYER_S1AP,
        LOG_LAYER_X2AP, LOG_LAYER_NGAP, LOG_LAYER_XNAP, LOG_LAYER_NRPPA,
        LOG_LAYER_S72,  LOG_LAYER_GTPU, LOG_LAYER_M2AP, LOG_LAYER_LPPA,
};

static int64_t enb_monotonic_ms(void);

// The main timer wheel's tick, the clock of the UEs' rate averages.
static int64_t
enb_wheel_now(void *opaque)
{
    return static_cast<EnbCtx *>(opaque)->wheel.tick;
}

// The engine queue's poll-set task: the network's sockets and the console's
// terminal, served without waiting at every step. While the engine runs no
// TTI, the GTP-U receive budget is restored here once per millisecond.
static int
enb_poll_task(DeadlineItem *item, LteDeadlineQueue *)
{
    EnbPollTask *t = container_of(item, EnbPollTask, item);
    EnbCtx *enb = static_cast<EnbCtx *>(t->arg);
    int stop = 0;
    if (t->state) {
        // While the engine gives no TTI (not started, or no cell), the
        // budget is restored once per millisecond here instead.
        static int64_t last_ms, last_tti;
        const int64_t now = enb_monotonic_ms();
        if (enb->tti != last_tti) {
            last_tti = enb->tti;
            last_ms = now;
        } else if (now != last_ms) {
            last_ms = now;
            enb_network_tti(enb->net);
        }
        enb_network_poll(enb->net, &stop);
    }
    stop = 0;
    if (enb->console_set)
        lte_pollset_poll_nowait(enb->console_set, &stop);
    return DEADLINE_RUN_KEEP;
}

static int64_t
enb_monotonic_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

[[noreturn]] static void
enb_out_of_memory(void)
{
    fprintf(stderr, "Out of memory while setting up the base station\n");
    exit(1);
}

// Step 14: one RF port from its configuration record.
static int
enb_rf_port_init(EnbCtx *enb, RfPort *port, int index, EnbConfig *cfg)
{
    const RfPortConfig *pc = &cfg->rf_ports[index];
    port->enb = enb;
    port->index = index;
    port->cfg = pc;
    port->n_dl_channels = pc->n_antenna_dl;
    port->n_ul_channels = pc->n_antenna_ul;
    port->n_subband = pc->n_subband > 0 ? pc->n_subband : 1;
    port->guard_band = pc->guard_band;
    port->sample_rate = pc->sample_rate;
    port->rate_mult = pc->rate_mult;
    port->dl_mu = port->ul_mu = pc->nr_max_mu;
    port->rx_buf_len = pc->samples_per_block;
    if (port->rx_buf_len <= 0)
        config_error_exit("RF port %d: the receive buffer length must be positive", index);
    port->gain_offset = pc->tx_gain_offset;
    port->dl_freq = pc->dl_freq;
    port->ul_freq = pc->ul_freq;
    port->dl_pool = pc->dl_pool;
    port->ul_pool = pc->ul_pool;
    port->dl_image_filename = pc->dl_image_filename;
    port->ul_image_filename = pc->ul_image_filename;
    port->papr_enabled = pc->papr.enabled;
    port->papr_a_max = pc->papr.a_max;
    port->papr_evm_max = pc->papr.evm_max;
    port->papr_oob_count = pc->papr.oob_count;
    memcpy(port->papr_oob_points, pc->papr.oob_points, sizeof(port->papr_oob_points));
    port->s72 = pc->s72;
    pthread_mutex_init(&port->mutex, nullptr);
    if (port->s72) {
        port->packet_config = static_cast<uint8_t *>(tvk_mallocz(RF_PORT_PACKET_CONFIG_SIZE));
        if (!port->packet_config)
            enb_out_of_memory();
        static_assert(sizeof(TrxPacketConfig) <= RF_PORT_PACKET_CONFIG_SIZE);
        if (trx_get_packet_config(enb->trx, index,
                                  reinterpret_cast<TrxPacketConfig *>(port->packet_config)) < 0) {
            fprintf(stderr, "TRX driver: can't get packet config for RF port %d\n", index);
            return -1;
        }
        // The port's fronthaul: its streams take its packet callbacks.
        if (rf_port_s72_init(port) < 0)
            return -1;
    }
    JSONValue *chan = nullptr;
    if (json_get_object_opt(pc->obj, "channel_dl", nullptr, &chan) < 0)
        json_fatal(pc->obj);
    if (chan) {
        int inputs = pc->max_cell_n_antenna_dl > 0 ? pc->max_cell_n_antenna_dl : pc->n_antenna_dl;
        rf_port_chan_sim_init(port, chan, enb->rnd, inputs);
    }
    port->ul_freq_shift = json_get_double_opt_fatal(pc->obj, "ul_freq_shift", 0);
    port->ext = trx_port_ext_create(enb->trx, index);
    return 0;
}

// Runs @p fn on the calling thread bound to the cores of @p pool, so that
// what it allocates comes from that pool's NUMA node; the caller's binding
// is restored afterwards. Inline, the call cannot wait for a worker that
// is not running yet.
static int
enb_call_on_pool_node(DsuThreadPool *pool, int (*fn)(RfPort *), RfPort *port)
{
    cpu_set_t *saved = dsu_thread_get_affinity(nullptr);
    cpu_set_t *set =
            pool && !dsu_thread_pool_is_sync(pool) ? dsu_thread_pool_get_affinity(pool) : nullptr;
    if (set)
        dsu_thread_set_affinity(set);
    const int r = fn(port);
    if (set)
        dsu_thread_set_affinity(saved);
    tvk_free(set);
    tvk_free(saved);
    return r;
}

// Step 17: the E-UTRA bands of the LTE cells (with their multi-band lists),
// ascending; more than 16 bands are dropped.
// Adds the bands of the LTE cells' E-UTRA neighbours (below 256) to @p set.
static void
enb_add_ncell_bands(EnbCtx *enb, uint64_t set[4])
{
#if ENB_HAVE_LTE_CELLS
    for (int i = 0; i < enb->lte_cell_count; i++) {
        uint64_t s[5] = {};
        int found = 0;
        cell_collect_ncell_bands(&enb->lte_cells[i]->cell_common.ncell_list, s, &found, nullptr,
                                 nullptr);
        for (int w = 0; w < 4; w++)
            set[w] |= s[w];
    }
#else
    (void)enb;
    (void)set;
#endif
}

static void
enb_collect_eutra_bands(EnbCtx *enb, const EnbConfig *cfg)
{
    uint64_t set[4] = {};
    for (int i = 0; i < cfg->cell_count; i++) {
        const CellConfigHead *h = &cfg->cells[i].h;
        if (h->band > 0 && h->band < 256)
            set[h->band >> 6] |= UINT64_C(1) << (h->band & 63);
        for (int k = 0; k < h->common.multi_band_count; k++) {
            const int b = h->common.multi_band_list[k];
            if (b > 0 && b < 256)
                set[b >> 6] |= UINT64_C(1) << (b & 63);
        }
    }
    enb_add_ncell_bands(enb, set);
    int n = 0;
    for (int w = 0; w < 4; w++)
        n += __builtin_popcountll(set[w]);
    if (n == 0 || n > ENB_MAX_REQUESTED_EUTRA_BANDS)
        return;
    enb->eutra_bands = static_cast<uint16_t *>(tvk_malloc(sizeof(uint16_t) * (size_t)n));
    if (!enb->eutra_bands)
        enb_out_of_memory();
    for (int b = 0; b < 256; b++)
        if (set[b >> 6] >> (b & 63) & 1)
            enb->eutra_bands[enb->eutra_band_count++] = (uint16_t)b;
    enb->eutra_band_cap = n;
}

// Step 24: the requested bands for UE capability enquiries, E-UTRA first.
static void
enb_collect_requested_bands(EnbCtx *enb, const EnbConfig *cfg)
{
    uint64_t eutra[4] = {};
    for (int i = 0; i < cfg->cell_count; i++) {
        const int b = cfg->cells[i].h.band;
        if (b > 0 && b < 256)
            eutra[b >> 6] |= UINT64_C(1) << (b & 63);
    }
    enb_add_ncell_bands(enb, eutra);
    // NR bands 1..1024 of the NR cells.
    uint64_t nr[17] = {};
    for (ListHead *pos = enb->nr_cell_list.next; pos && pos != &enb->nr_cell_list;
         pos = pos->next) {
        const NrCell *c = list_entry(pos, NrCell, cell_common.kind_link);
        for (int k = 0; k < c->band_count && k < NR_CELL_MAX_BANDS; k++) {
            const int b = c->bands[k];
            if (b >= 1 && b <= 1024)
                nr[b >> 6] |= UINT64_C(1) << (b & 63);
        }
    }
    int n_eutra = 0, n_nr = 0;
    for (int w = 0; w < 4; w++)
        n_eutra += __builtin_popcountll(eutra[w]);
    for (int w = 0; w < 17; w++)
        n_nr += __builtin_popcountll(nr[w]);
    const int n = n_eutra + n_nr;
    if (n == 0)
        return;
    enb->requested_bands =
            static_cast<EnbRequestedBand *>(tvk_mallocz(sizeof(EnbRequestedBand) * (size_t)n));
    if (!enb->requested_bands)
        enb_out_of_memory();
    enb->requested_band_cap = n;
    for (int b = 0; b < 256; b++)
        if (eutra[b >> 6] >> (b & 63) & 1)
            enb->requested_bands[enb->requested_band_count++] = {0, b};
    for (int b = 1; b <= 1024; b++)
        if (nr[b >> 6] >> (b & 63) & 1)
            enb->requested_bands[enb->requested_band_count++] = {1, b};
    enb->requested_eutra_present = n_eutra > 0;
    enb->requested_nr_present = n_nr > 0;
}

#if ENB_HAVE_LTE_CELLS
// Step 27: the SCells of every LTE cell against the cells of the base
// station; failures end the process.
static void
enb_check_cells_ca(EnbCtx *enb, const EnbConfig *cfg)
{
    const int n = enb->lte_cell_count;
    if (n == 0)
        return;
    TvkVec<CaCellInfo> cells;
    cells.resize((size_t)n);
    // Every cell's SCell references in one array, laid out cell after cell;
    // its room is taken first so that the cells' pointers into it hold.
    size_t total = 0;
    for (int i = 0; i < n; i++)
        total += (size_t)enb->lte_cells[i]->cell_common.scell_count;
    TvkVec<CaScellRef> refs;
    refs.reserve(total);
    for (int i = 0; i < n; i++) {
        const LteCell *c = enb->lte_cells[i];
        const CellCommon *cm = &c->cell_common;
        const size_t first = refs.size();
        for (int k = 0; k < cm->scell_count; k++) {
            const LteScellEntry *e = &cm->scells[k];
            CaScellRef r{};
            r.cell_id = (uint16_t)e->cell_id;
            r.scheduling_cell_id = e->cross_carrier_scheduling ? e->scheduling_cell_id : -1;
            r.initial = e->rrc_configuration == 0;
            r.n_a6 = e->a6_count < CA_MAX_A6_CANDIDATES ? e->a6_count : CA_MAX_A6_CANDIDATES;
            for (int a = 0; a < r.n_a6; a++)
                r.a6[a] = (uint16_t)e->a6[a];
            refs.push_back(r);
        }
        CaCellInfo &ci = cells[(size_t)i];
        ci.cell_id = cm->cell_id;
        ci.is_tdd = (uint8_t)c->is_tdd;
        ci.uldl_config = c->uldl_config;
        ci.subframe_offset = cm->subframe_offset;
        ci.cqi_period = c->cqi_period;
        ci.scell_cqi_lcm_period = c->scell_cqi_lcm_period;
        ci.dl_earfcn = cm->dl_earfcn;
        ci.n_scells = (int32_t)(refs.size() - first);
        ci.scells = refs.data() + first;
    }
    CaCapFilter f{enb->request_reduced_format, enb->request_skip_fallback_comb,
                  enb->requested_max_ccs};
    enb_check_ca(cells.data(), n, cfg->automatic_requested_eutra_freq_bands, &f);
    enb->request_reduced_format = f.request_reduced_format;
    enb->request_skip_fallback_comb = f.request_skip_fallback_comb;
    enb->requested_max_ccs = f.requested_max_ccs;
}

// Step 18: the LTE cells grouped by carrier, (`dl_earfcn`, `uldl_config` or
// -1 for FDD), in cell order.
static void
enb_group_cells(EnbCtx *enb)
{
    for (int i = 0; i < enb->lte_cell_count; i++) {
        LteCell *cell = enb->lte_cells[i];
        const int earfcn = cell->cell_common.dl_earfcn;
        const int uldl = cell->is_tdd ? cell->uldl_config : -1;
        EnbFreqGroup *g = nullptr;
        for (int k = 0; k < enb->freq_group_count && !g; k++)
            if (enb->freq_groups[k].dl_earfcn == earfcn && enb->freq_groups[k].uldl_config == uldl)
                g = &enb->freq_groups[k];
        if (!g) {
            EnbFreqGroup *a = static_cast<EnbFreqGroup *>(tvk_realloc(
                    enb->freq_groups, sizeof(EnbFreqGroup) * (size_t)(enb->freq_group_count + 1)));
            if (!a)
                enb_out_of_memory();
            enb->freq_groups = a;
            g = &a[enb->freq_group_count++];
            *g = {};
            g->dl_earfcn = earfcn;
            g->uldl_config = uldl;
        }
        if (g->count == g->capacity) {
            const int cap = g->capacity ? 2 * g->capacity : 4;
            LteCell **c =
                    static_cast<LteCell **>(tvk_realloc(g->cells, sizeof(LteCell *) * (size_t)cap));
            if (!c)
                enb_out_of_memory();
            g->cells = c;
            g->capacity = cap;
        }
        g->cells[g->count++] = cell;
    }
}
#endif

// Step 21: every NR cell, its numerology, its slots' phases.
static void
enb_init_nr_cells(EnbCtx *enb, const EnbConfig *cfg)
{
    if (cfg->nr_cell_count == 0)
        return;
    enb->nr_paging_cycle_min = 8;
    for (int ph = 0; ph < ENB_PHASES; ph++) {
        enb->phase_nr_cells[ph] =
                static_cast<NrCell **>(tvk_mallocz(sizeof(NrCell *) * (size_t)cfg->nr_cell_count));
        if (!enb->phase_nr_cells[ph])
            enb_out_of_memory();
    }
    for (int i = 0; i < cfg->nr_cell_count; i++) {
        NrCell *cell = nr_cell_init(enb, cfg, &cfg->nr_cells[i]);
        CellCommon *cc = &cell->cell_common;
        list_add_tail(&cc->kind_link, &enb->nr_cell_list);
        list_add_tail(&cc->link, &enb->cell_list);
        enb->nr_cell_count++;
        if (cell->mu > enb->nr_max_mu)
            enb->nr_max_mu = cell->mu;
        cell->tick_step = 8 >> cell->mu;
        cc->ticks_per_tti = cell->tick_step;
        for (int ph = 0; ph < ENB_PHASES; ph += cell->tick_step) {
            enb->phase_events[ph]++;
            enb->phase_nr_cells[ph][enb->phase_nr_count[ph]++] = cell;
        }
    }
}

void
enb_resolve_nr_scg_cells(EnbCtx *enb)
{
#if ENB_HAVE_LTE_CELLS
    for (int i = 0; i < enb->lte_cell_count; i++) {
        LteCell *cell = enb->lte_cells[i];
        for (int k = 0; k < cell->nr_scg_count; k++) {
            const int id = cell->nr_scg_cell_id[k];
            const NrCell *nr = nr_find_cell_by_id(enb, id);
            if (!nr) {
                fprintf(stderr, "Could not find NR cell ID 0x%x\n", (unsigned)id);
                exit(1);
            }
            NrSmtc s;
            nr_cell_get_smtc(&s, nr);
            nr_smtc_add(&cell->nr_smtc, &s);
        }
        // NR neighbours naming a cell of this base station.
        ListHead *l = &cell->cell_common.ncell_list;
        for (ListHead *p = l->next; p && p != l; p = p->next) {
            LteNcell *n = list_entry(p, LteNcell, link);
            if (n->type != NCELL_TYPE_NR)
                continue;
            NrNcell *nn = reinterpret_cast<NrNcell *>(n);
            if (nn->cell_id < 0)
                continue;
            if (fill_nr_ncell_content(nn, nr_find_cell_by_id(enb, nn->cell_id), 0) < 0)
                exit(1);
            nr_smtc_add(&cell->nr_smtc, &nn->smtc);
        }
    }
#else
    (void)enb;
#endif
}

EnbCtx *
lte_enb_init(TrxDriverState *trx, void *, EnbConfig *cfg)
{
    // 1. The record, event counters, random generator, copies.
    EnbCtx *enb = static_cast<EnbCtx *>(tvk_mallocz(sizeof(EnbCtx)));
    if (!enb)
        return nullptr;
    if (cevent_init(&enb->counters, CEVENT_TYPE_ENB) < 0)
        enb_out_of_memory();
    enb->net = static_cast<EnbNetwork *>(tvk_mallocz(sizeof(EnbNetwork)));
    if (!enb->net)
        enb_out_of_memory();
    enb->rnd = rnd_init(0);
    if (!enb->rnd) {
        fprintf(stderr, "Can't seed the random generator\n");
        exit(1);
    }
    enb->gtp_addr = cfg->gtp_addr;
    enb->gtp_payload_mtu = cfg->gtp_payload_mtu;
    enb->ho_timers = {cfg->s1_t_reloc_prep_duration,   cfg->s1_t_reloc_overall_duration,
                      cfg->x2_t_reloc_prep_duration,   cfg->x2_t_reloc_overall_duration,
                      cfg->ng_t_reloc_prep_duration,   cfg->ng_t_reloc_overall_duration,
                      cfg->xn_t_reloc_prep_duration,   cfg->xn_t_reloc_overall_duration,
                      cfg->intra_t_reloc_overall_duration, cfg->nr_intra_t_reloc_overall_duration};
    enb->log = cfg->log;
    enb->sched = cfg->task_sched;
    enb->com = cfg->com;
    enb->trx = trx;
    enb->internal_time_ref = cfg->internal_time_ref;
    enb->rf_frontend_time_offset = cfg->rf_frontend_time_offset;
    enb->frame_epoch = cfg->frame_epoch;
    enb->label = cfg->label;
    enb->description = cfg->description;
    enb->log_time_source = 0;
    enb->prach_pool = cfg->prach_pool;
    enb->drb_pool = cfg->drb_pool;
    enb->rnti.last = 0;

    // 2. The UE-registry maps.
    enb->ue_id_map = lte_hash_map_new(ENB_UE_MAP_BITS);
    enb->mme_ue_id_map = lte_hash_map_new(ENB_UE_MAP_BITS);
    enb->amf_ue_id_map = lte_hash_map_new(ENB_UE_MAP_BITS);
    enb->erab_map = lte_hash_map_new(ENB_UE_MAP_BITS);
    if (!enb->ue_id_map || !enb->mme_ue_id_map || !enb->amf_ue_id_map || !enb->erab_map)
        enb_out_of_memory();

    // 3, 4. Log layers and the format line.
    LogCtx *log = enb->log;
    if (log) {
        for (int layer : enb_log_layers)
            lte_log_use_layer(log, layer);
        lte_log_header(log, "%s",
                       "# Log file format:\n# time layer dir ue_id {cell_id rnti sfn channel:} "
                       "message\n");
    }

    // 5. pcap recording from the configuration.
    if (cfg->pcap_enabled) {
        EnbPcapOptions po = {};
        po.filename = cfg->pcap_filename;
        po.max_data_len = cfg->pcap_max_data_len;
        po.bcch = cfg->pcap_bcch;
        po.use_pipe = cfg->pcap_use_pipe;
        if (enb_pcap_start(enb, &po) < 0)
            exit(1);
    }

    // 6. The main timer wheel, in ms from now.
    if (lte_timer_wheel_init(&enb->wheel, ENB_TIMER_WHEEL_BUCKETS, 0) < 0)
        enb_out_of_memory();
    enb->start_ms = enb_monotonic_ms();

    // 7. KPI integrity.
    if (cfg->kpi_integrity) {
        enb->kpi_integrity = static_cast<uint8_t *>(tvk_mallocz(ENB_KPI_INTEGRITY_SIZE));
        if (!enb->kpi_integrity)
            enb_out_of_memory();
        enb->kpi_integrity_timeout = cfg->kpi_integrity_ul_throughput_timeout;
    }

    // 8. Identity lines.
    char plmn[8];
    lte_plmn_to_str(plmn, cfg->plmn);
    if (cfg->enb_name) {
        enb->enb_name = tvk_strdup(cfg->enb_name);
        if (log) {
            lte_log_header(log, "# global_enb_id=%s.%u\n", plmn, cfg->enb_id);
            if (cfg->n_5gc_cells > 0)
                lte_log_header(log, "# global_ran_node_id=%s.%u\n", plmn, cfg->enb_id);
        }
    }

    // 9. Data hook.
    enb->data_hook = cfg->data_hook;
    if (enb->data_hook && log)
        lte_log_header(log, "# TVK hook enabled\n");

    // 10. The console with its table, the log display extension.
    enb->mon = mon_create(enb_mon_cmds, cfg->console_tty, "(enb) ", cfg->prog_path);
    if (!enb->mon) {
        fprintf(stderr, "Can't create the console\n");
        exit(1);
    }
    mon_set_opaque(enb->mon, enb);
    mon_set_display_stop_cb(enb->mon, enb_mon_display_stop);
    {
        char banner[256];
        enb_version_text(banner, sizeof(banner), 0);
        mon_set_version(enb->mon, banner);
    }
    if (log)
        mon_set_log(enb->mon, log, enb_mon_log_status, enb);
    enb->console_set = lte_pollset_new(nullptr);
    if (!enb->console_set)
        enb_out_of_memory();

    // 12. Remote-API messages and events, the console's remote side, the
    // radio's commands.
    if (enb->com) {
        enb_com_register(enb);
        enb->com_mon = enb->mon;
        com_attach_monitor(enb->com, enb->mon);
        // Events bound to the physical-layer log channels SRS, PUSCH, NPUSCH.
        com_event_register_channel(enb->com, 3, "srs");
        com_event_register_channel(enb->com, 0, "pusch");
        com_event_register_channel(enb->com, 18, "npusch");
        com_event_link_enable(enb->com);
        enb->ue_meas_report_event = com_event_register(enb->com, "ue_measurement_report");
        enb->carrier_sense_event = com_event_register(enb->com, "carrier_sense");
    }
    if (trx) {
        trx_register_console(enb->mon, trx);
        if (enb->com)
            trx_register_remote(enb->com, trx);
    }
    // The base station's statistics call the radio's part themselves.
    if (enb->com)
        com_set_stats_hook(enb->com, enb_com_stats, enb);

    // 13. Lists, transmit timing.
    init_list_head(&enb->cell_list);
    init_list_head(&enb->lte_cell_list);
    init_list_head(&enb->nb_cell_list);
    init_list_head(&enb->ue_free_deferred);
    init_list_head(&enb->nr_cell_list);
    init_list_head(&enb->mbs_sessions);
    enb->tx_time_offset = cfg->tx_time_offset;
    enb->tx_pad_duration = cfg->tx_pad_duration;
    enb->rx_ta_offset = cfg->rx_ta_offset;
    enb->tdd_legacy_timing = cfg->tdd_legacy_timing;
    enb->dl_no_output_wait = cfg->dl_no_output_wait;
    enb->port_jobs = cfg->port_jobs;

    // 14. RF ports.
    enb->rf_port_count = cfg->rf_port_count;
    if (cfg->rf_port_count > 0) {
        enb->rf_ports =
                static_cast<RfPort *>(tvk_mallocz(sizeof(RfPort) * (size_t)cfg->rf_port_count));
        if (!enb->rf_ports)
            enb_out_of_memory();
    }
    for (int p = 0; p < cfg->rf_port_count; p++)
        if (enb_rf_port_init(enb, &enb->rf_ports[p], p, cfg) < 0) {
            lte_enb_end(enb);
            return nullptr;
        }

    // 15. Identity, scratch, engine step, scheduler and RRC settings.
    memcpy(enb->plmn, cfg->plmn, sizeof(enb->plmn));
    enb->enb_type = cfg->enb_type;
    enb->enb_id = cfg->enb_id;
    enb->mme_count = cfg->mme_count;
    enb->n_5gc_cells = cfg->n_5gc_cells;
    enb->scratch = static_cast<uint8_t *>(tvk_mallocz(ENB_SCRATCH_SIZE));
    if (!enb->scratch)
        enb_out_of_memory();
    enb->step = 8;
    enb->rate_bucket_duration = cfg->rate_bucket_duration;
    enb->sched_rate_duration = cfg->sched_rate_duration;
    enb->sched_metric = cfg->sched_metric;
    enb->sched_latency_for_prb_max = cfg->sched_latency_for_prb_max;
    {
        // The UEs' rate averages decay by ticks of the main timer wheel.
        const RateAvgClock clock = {enb_wheel_now, enb, 0};
        if (rate_avg_window_init(&enb->sched_rate_window, &clock, enb->sched_rate_duration) < 0)
            enb_out_of_memory();
    }
    enb->smoothing = 0.9f;
    enb->en_dc_support = cfg->en_dc_support;
    enb->reuse_factor = cfg->reuse_factor;
    enb->icic_bitmap_dynamic_update = cfg->icic_bitmap_dynamic_update;
    enb->icic_dl_mode = cfg->icic[0].mode;
    enb->icic_ul_mode = cfg->icic[1].mode;
    enb->schedule_cc_on_ce_band[0] = cfg->icic[0].schedule_cc_on_ce_band;
    enb->schedule_cc_on_ce_band[1] = cfg->icic[1].schedule_cc_on_ce_band;
    enb->paging_cycle_min_5gc = INT32_MAX;
    if (cfg->cell_count > 0) {
        enb->lte_cells =
                static_cast<LteCell **>(tvk_mallocz(sizeof(LteCell *) * (size_t)cfg->cell_count));
        if (!enb->lte_cells)
            enb_out_of_memory();
    }

    // 16. LTE cells.
#if ENB_HAVE_LTE_CELLS
    for (int i = 0; i < cfg->cell_count; i++) {
        LteCell *cell = lte_cell_init(enb, cfg, &cfg->cells[i]);
        if (!cell)
            enb_out_of_memory();
        CellCommon *cc = &cell->cell_common;
        list_add_tail(&cc->kind_link, &enb->lte_cell_list);
        list_add_tail(&cc->link, &enb->cell_list);
        cc->ticks_per_tti = 8;
        enb->phase_events[0]++;
        enb->lte_cells[i] = cell;
        enb->lte_cell_count++;
        enb->lte_nb_cell_count++;
        if (i == 0 || cc->default_paging_cycle < enb->paging_cycle_min)
            enb->paging_cycle_min = cc->default_paging_cycle;
        if (cc->plmn_5gc_count > 0 && cc->default_paging_cycle < enb->paging_cycle_min_5gc)
            enb->paging_cycle_min_5gc = cc->default_paging_cycle;
    }
#endif

    // 17. Requested E-UTRA bands.
    if (cfg->automatic_requested_eutra_freq_bands && cfg->cell_count > 0)
        enb_collect_eutra_bands(enb, cfg);

        // 18. Cells grouped by carrier for the dynamic ICIC bitmaps.
#if ENB_HAVE_LTE_CELLS
    if (enb->icic_bitmap_dynamic_update)
        enb_group_cells(enb);
#endif

    // 19. NB-IoT carriers: each anchor, then its non-anchor carriers behind it.
    for (int i = 0; i < cfg->nb_cell_count; i++) {
        const NbCellConfig *nc = &cfg->nb_cells[i];
        NbCell *anchor = lte_nbcell_init(enb, cfg, nc);
        enb_add_nb_carrier(enb, anchor);
        for (int k = 0; k < nc->non_anchor_count; k++)
            enb_add_nb_carrier(enb, lte_nbcell_nac_init(anchor, nc, &nc->non_anchors[k]));
        nb_build_sib1(anchor);
    }
    for (ListHead *pos = enb->nb_cell_list.next; pos != &enb->nb_cell_list; pos = pos->next) {
        NbCell *c = list_entry(pos, NbCell, cell_common.kind_link);
        if (!c->is_nac)
            nb_cell_test_ues_init(c);
    }

    // 20. gNB identity.
    if (cfg->gnb_name) {
        enb->gnb_name = tvk_strdup(cfg->gnb_name);
        memcpy(enb->gnb_plmn, cfg->gnb_plmn, sizeof(enb->gnb_plmn));
        enb->gnb_id = cfg->gnb_id;
        enb->gnb_id_bits = cfg->gnb_id_bits;
        if (log) {
            char gplmn[8];
            lte_plmn_to_str(gplmn, cfg->gnb_plmn);
            lte_log_header(log, "# global_ran_node_id=%s.%u\n", gplmn, (unsigned)cfg->gnb_id);
        }
    }

    // 21. NR cells, in configuration order, each in the phases of its slots.
    enb->nr_cell_id_mask = cfg->nr_cell_id_mask;
    enb_init_nr_cells(enb, cfg);

    // 22. The LTE cells' NR secondary-cell-group candidates and NR
    // neighbours, with their SSB measurement timing.
    enb_resolve_nr_scg_cells(enb);

    // 23. References between NR cells, once they all exist.
    enb_nr_resolve_nrcells_ids(enb);

    // 24. Requested bands for UE capability enquiries.
    if (!cfg->no_automatic_requested_freq_bands_nr_and_mrdc)
        enb_collect_requested_bands(enb, cfg);

    // 25. Engine clock, the poll-set task; every cell's first event is due
    // at the first tick.
    enb->tick = enb->step;
    enb->phase_count = 0;
#if ENB_HAVE_LTE_CELLS
    for (int i = 0; i < enb->lte_cell_count; i++)
        enb->lte_cells[i]->clk.tick = enb->tick;
#endif
    for (ListHead *pos = enb->nr_cell_list.next; pos != &enb->nr_cell_list; pos = pos->next)
        list_entry(pos, NrCell, cell_common.kind_link)->tick = enb->tick;
    for (ListHead *p = enb->nb_cell_list.next; p != &enb->nb_cell_list; p = p->next)
        list_entry(p, NbCell, cell_common.kind_link)->tick = enb->tick;
    lte_deadline_queue_init(&enb->queue);
    lte_deadline_queue_set_time(&enb->queue, enb->tick);
    enb->poll_task.item.run = enb_poll_task;
    enb->poll_task.item.deadline = DEADLINE_NONE;
    enb->poll_task.arg = enb;
    lte_deadline_queue_push_nolock(&enb->queue, &enb->poll_task.item);

    // 26. Capacity floors.
    if (enb->dl_capacity < ENB_MIN_DL_CAPACITY)
        enb->dl_capacity = ENB_MIN_DL_CAPACITY;
    if (enb->ul_capacity < ENB_MIN_UL_CAPACITY)
        enb->ul_capacity = ENB_MIN_UL_CAPACITY;

    // 27. Carrier-aggregation checks of the cells' SCells.
#if ENB_HAVE_LTE_CELLS
    enb_check_cells_ca(enb, cfg);
#endif

    // 28. Remaining settings.
    enb->automatic_ue_info_request = cfg->automatic_ue_info_request;
    enb->fifteen_bearers = cfg->fifteen_bearers;
    enb->skip_smc_proc = cfg->skip_smc_proc;
    enb->rrc_dl_ded_msg_seg_size = cfg->rrc_dl_ded_msg_seg_size;
    enb->ul_max_consecutive_bad_ip_packets = cfg->ul_max_consecutive_bad_ip_packets;
    enb->pdsch_max_coderate = (uint16_t)lrintf(cfg->pdsch_max_coderate * 256.0f);

    // 29. Channel indexes, latency, simulators, job lists, FIFOs.
    int dl_first = 0, ul_first = 0;
    for (int p = 0; p < enb->rf_port_count; p++) {
        RfPort *port = &enb->rf_ports[p];
        port->first_dl_channel = dl_first;
        port->first_ul_channel = ul_first;
        dl_first += port->n_dl_channels;
        ul_first += port->n_ul_channels;
        if (port->latency == 0)
            rf_port_adjust_latency(port, 3 * (1 << port->dl_mu) + 1);
        if (port->chan.sim && rf_port_chan_sim_setup(port) < 0)
            enb_out_of_memory();
        dsu_job_list_init(&port->ul_jobs, port->ul_pool, 4);
        dsu_job_list_init(&port->dl_jobs, port->dl_pool, 65);
        port->jobs_ready = 1;
        if (enb_call_on_pool_node(port->dl_pool, rf_port_prepare_rx, port) < 0)
            enb_out_of_memory();
        port->fifo = lff_create(RF_PORT_FIFO_SIZE, -1);
        if (!port->fifo)
            enb_out_of_memory();
    }
    enb->dl_channel_count = dl_first;
    enb->ul_channel_count = ul_first;

    // 30. Simulator noise relative to the cell reference-signal level.
    for (int p = 0; p < enb->rf_port_count; p++) {
        RfPort *port = &enb->rf_ports[p];
        if (port->chan.sim)
            rf_port_chan_sim_noise_init(
                    port, port->output ? lte_output_get_min_symbols(port->output) : 12);
    }

    // 31. Start alignment, accelerator flag.
    pthread_mutex_init(&enb->start_mutex, nullptr);
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&enb->start_cond, &ca);
    pthread_condattr_destroy(&ca);
    enb->sync_init = 1;
    enb->vrb_enabled = cfg->vrb_enabled;
    enb_create_test_ues(enb);
    return enb;
}

void
lte_enb_end(EnbCtx *enb)
{
    if (!enb)
        return;
    // 1. Stop.
    enb_stop_cells(enb);

    // 2. Port jobs and simulator threads.
    for (int p = 0; p < enb->rf_port_count; p++) {
        RfPort *port = &enb->rf_ports[p];
        if (port->jobs_ready)
            dsu_job_list_wait_all(&port->dl_jobs);
        if (port->rx_pool) {
            dsu_thread_pool_free(port->rx_pool);
            port->rx_pool = nullptr;
        }
        rf_port_chan_sim_stop(port);
        if (port->jobs_ready)
            dsu_job_list_wait_all(&port->ul_jobs);
        if (port->input)
            lte_input_stop(port->input);
    }

    // 3. The UEs of the cells.
#if ENB_HAVE_UES
    for (int i = 0; i < enb->lte_cell_count; i++) {
        CellCommon *cc = &enb->lte_cells[i]->cell_common;
        while (!list_empty(&cc->ue_list))
            ue_free(reinterpret_cast<LteUeCtx *>(list_first_entry(&cc->ue_list, UECommon, link)));
    }
#endif

    // 4. The engine queue.
    if (enb->poll_task.item.run) {
        lte_deadline_queue_stop(&enb->queue);
        lte_deadline_queue_end(&enb->queue);
    }

    // 5, 6. The cells (the subframes skipped since the last line on them
    // are logged first).
#if ENB_HAVE_LTE_CELLS
    for (int i = 0; i < enb->lte_cell_count; i++)
        cell_dl_skip_log_rest(enb->lte_cells[i]);
    for (int i = 0; i < enb->lte_cell_count; i++) {
        list_del_init(&enb->lte_cells[i]->cell_common.kind_link);
        list_del_init(&enb->lte_cells[i]->cell_common.link);
        lte_cell_end(enb->lte_cells[i]);
        enb->lte_cells[i] = nullptr;
    }
#endif
    enb->lte_cell_count = 0;
    // NR cells.
    while (enb->nr_cell_list.next && !list_empty(&enb->nr_cell_list)) {
        NrCell *c = list_entry(enb->nr_cell_list.next, NrCell, cell_common.kind_link);
        list_del_init(&c->cell_common.kind_link);
        list_del_init(&c->cell_common.link);
        nr_cell_end(c);
    }
    enb->nr_cell_count = 0;
    for (int ph = 0; ph < ENB_PHASES; ph++) {
        tvk_free(enb->phase_nr_cells[ph]);
        enb->phase_nr_cells[ph] = nullptr;
        enb->phase_nr_count[ph] = 0;
    }
    // NB-IoT carriers, non-anchor carriers before their anchor.
    while (enb->nb_cell_list.next && !list_empty(&enb->nb_cell_list)) {
        NbCell *c = list_entry(enb->nb_cell_list.prev, NbCell, cell_common.kind_link);
        list_del_init(&c->cell_common.kind_link);
        list_del_init(&c->cell_common.link);
        lte_nbcell_end(c);
    }

    // 7. RF ports.
    for (int p = 0; p < enb->rf_port_count; p++) {
        RfPort *port = &enb->rf_ports[p];
        if (port->oran)
            trx_oran_port_set_input(port->oran, nullptr);
        rf_port_streams_end(port);
        rf_port_s72_end(port);
        rf_port_chan_sim_free(port);
        if (port->ext)
            trx_port_ext_free(port->ext);
        port->ext = nullptr;
        if (port->rx_bufs) {
            for (int i = 0; i < port->rx_buf_count; i++)
                tvk_free(port->rx_bufs[i]);
            tvk_free(port->rx_bufs);
        }
        if (port->fifo)
            lff_free(port->fifo);
        tvk_free(port->packet_config);
        tvk_free_stack_drain(&port->dl_list_free, tvk_free);
        pthread_mutex_destroy(&port->mutex);
    }
    tvk_free(enb->rf_ports);
    enb->rf_ports = nullptr;
    enb->rf_port_count = 0;

    // 8. Console, network, pcap, maps, generator, mutex, wheel, counters.
    if (enb->trx)
        trx_unregister(enb->trx);
    if (enb->mon) {
        if (enb->com)
            com_detach_monitor(enb->com);
        mon_destroy(enb->mon);
        enb->mon = nullptr;
    }
    if (enb->console_set)
        lte_pollset_free(enb->console_set);
    if (enb->poll_task.state) {
        enb_m2ap_end(enb);
        enb_network_end(enb->net);
    }
    tvk_free(enb->net);
    enb_pcap_close(enb);
    lte_hash_map_free(enb->ue_id_map);
    lte_hash_map_free(enb->mme_ue_id_map);
    lte_hash_map_free(enb->amf_ue_id_map);
    lte_hash_map_free(enb->erab_map);
    rnd_end(enb->rnd);
    if (enb->sync_init) {
        pthread_mutex_destroy(&enb->start_mutex);
        pthread_cond_destroy(&enb->start_cond);
    }
    if (enb->wheel.buckets)
        lte_timer_wheel_end(&enb->wheel);
    lte_band_custom_free();
    cevent_free(&enb->counters);
    tvk_free(enb->lte_cells);
    tvk_free(enb->scratch);
    rate_avg_window_free(&enb->sched_rate_window);
    tvk_free(enb->eutra_bands);
    tvk_free(enb->requested_bands);
    tvk_free(enb->kpi_integrity);
    for (int k = 0; k < enb->freq_group_count; k++)
        tvk_free(enb->freq_groups[k].cells);
    tvk_free(enb->freq_groups);
    tvk_free(enb->enb_name);
    tvk_free(enb->gnb_name);
    tvk_free(enb);
}
