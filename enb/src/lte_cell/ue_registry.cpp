/// The UE registry: RNTI and identifier allocation, lookups, allocation and
/// freeing of UE contexts, state changes, the UE timers and log helpers.
#include "common/cevent.h"
#include "common/lte_util.h"
#include "enb/lte_cell/cell_common.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/rf_port.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_mac/mac_sched.h"
#include "enb/lte_mac/sched_services.h"
#include "enb/lte_mac/ul_sched.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_ecid.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/lte_rrc/rrc_meas.h"
#include "enb/lte_rrc/rrc_reconf.h"
#include "enb/lte_rrc/rrc_release.h"
#include "enb/lte_rrc/ue_caps.h"
#include "enb/nb_cell/nb_rrc.h"
#include "enb/ngap/ngap_ue.h"
#include "enb/nr_mac/nr_ul_req.h"
#include "enb/nr_rrc/nr_inactive.h"
#include "enb/nr_rrc/nr_meas.h"
#include "enb/nr_rrc/nr_ue.h"
#include "enb/s1ap/cn_bearer_proc.h"
#include "enb/s1ap/s1ap_ue.h"
#include "enb/x2ap/x2_icic.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"
#include "libcutils/cutils.h"

#include <stdarg.h>
#include <string.h>

static_assert(std::is_standard_layout_v<UECommon>);
static_assert(std::is_standard_layout_v<LteUeCtx>);
static_assert(offsetof(LteUeCtx, c) == 0);
static_assert(offsetof(LteCell, cell_common) == 0);

static inline CellCommon *
lte_cell_common(LteCell *cell)
{
    return &cell->cell_common;
}

/* ---- RNTI allocator ---- */

static inline bool
get_bit(const uint8_t *table, int n)
{
    return (table[n >> 3] >> (7 - (n & 7))) & 1;
}

static inline void
set_bit(uint8_t *table, int n)
{
    table[n >> 3] |= (uint8_t)(0x80 >> (n & 7));
}

static inline void
clear_bit(uint8_t *table, int n)
{
    table[n >> 3] &= (uint8_t) ~(0x80 >> (n & 7));
}

static inline int
rnti_next(int r, int start, int end)
{
    return (r >= end || r < start) ? start : r + 1;
}

int
rnti_alloc(RntiAllocator *ra, int start, int end)
{
    // Each candidate of [start, end] is tested once: the search ends when it
    // is back at its first candidate (the last RNTI may lie outside the range).
    const int first = rnti_next(ra->last, start, end);
    int r = first;
    do {
        if (!get_bit(ra->table, r)) {
            set_bit(ra->table, r);
            ra->last = r;
            return r;
        }
        r = rnti_next(r, start, end);
    } while (r != first);
    return -1;
}

void
rnti_mark_used(RntiAllocator *ra, int rnti)
{
    set_bit(ra->table, rnti & 0xFFFF);
}

void
rnti_free(RntiAllocator *ra, int rnti)
{
    rnti &= 0xFFFF;
    TVK_ASSERT(get_bit(ra->table, rnti) != 0);
    clear_bit(ra->table, rnti);
}

bool
rnti_is_used(const RntiAllocator *ra, int rnti)
{
    return get_bit(ra->table, rnti & 0xFFFF);
}

/* ---- Log ---- */

int
ue_log_start(LogCtx *log, int ue_id, int layer, int level)
{
    if (!log || log->level[layer] < level)
        return 0;
    lte_log_start(log, layer, level);
    lte_log_set_ids(log, ue_id, LOG_DIR_NONE, -1);
    return 1;
}

static void
ue_vlog(UECommon *ue, int layer, int level, int cell_id, const char *format, va_list ap)
{
    if (!ue_log_start(ue->log, ue->enb_ue_id, layer, level))
        return;
    if (cell_id >= 0)
        lte_log_set_ids(ue->log, ue->enb_ue_id, LOG_DIR_NONE, cell_id);
    lte_vlog(ue->log, format, ap);
    lte_log_stop(ue->log);
}

void
ue_mac_log(UECommon *ue, int level, const CellCommon *cell, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    ue_vlog(ue, LOG_LAYER_MAC, level, cell ? cell->cell_id : -1, format, ap);
    va_end(ap);
}

void
ue_rrc_log(UECommon *ue, int level, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    ue_vlog(ue, LOG_LAYER_RRC, level, ue->cell_common ? ue->cell_common->cell_id : -1, format, ap);
    va_end(ap);
}

/* ---- Lookups ---- */

// The maps hash the key bytes as the map itself does (lte_hash()), so the
// bucket of a 2- or 4-byte key k is the top bits of (k + 1) x 0x9E370001.
static LteHashEntry *
map_bucket(const LteHashMap *map, const void *key, int key_len)
{
    return map->buckets[lte_hash(key, key_len, map->bits)];
}

UECommon *
cell_find_ue_by_rnti(CellCommon *cell, int rnti)
{
    const uint16_t key = (uint16_t)rnti;
    if (!cell->rnti_map)
        return nullptr;
    for (LteHashEntry *e = map_bucket(cell->rnti_map, &key, 2); e; e = e->next) {
        if (e->key_len == 2 && *(const uint16_t *)e->key == key)
            return container_of(e, UECommon, rnti_node);
    }
    return nullptr;
}

int
ue_no_resync(const UECommon *ue)
{
    return ue->released || lte_timer_is_active(&ue->removal_timer) ||
           lte_timer_is_active(&ue->release_timer);
}

UECommon *
enb_find_ue_by_id(EnbCtx *enb, int id, bool include_released, bool include_nr_sub_state)
{
    const int32_t key = id;
    if (!enb->ue_id_map)
        return nullptr;
    for (LteHashEntry *e = map_bucket(enb->ue_id_map, &key, 4); e; e = e->next) {
        if (e->key_len != 4 || *(const int32_t *)e->key != key)
            continue;
        UECommon *ue = container_of(e, UECommon, id_node);
        if (!include_released && ue->released)
            return nullptr;
        if (!include_nr_sub_state && ue->type == UE_TYPE_NR && ue->nr_sub_state == 2)
            return nullptr;
        return ue;
    }
    return nullptr;
}

UECommon *
enb_find_ue(EnbCtx *enb, int id)
{
    return enb_find_ue_by_id(enb, id, false, false);
}

UECommon *
enb_find_lte_ue_by_cn_type(EnbCtx *enb, int id, int cn_type)
{
    UECommon *ue = enb_find_ue(enb, id);
    if (!ue || (ue->type != UE_TYPE_LTE && ue->type != UE_TYPE_NBIOT))
        return nullptr;
    if (cn_type == CN_TYPE_MME)
        return ue->cn_5gc ? nullptr : ue;
    if (cn_type == CN_TYPE_AMF_NG_ENB)
        return ue->cn_5gc ? ue : nullptr;
    return nullptr;
}

UECommon *
ue_get_nr_peer(UECommon *ue)
{
    return ue->mrdc_master ? ue->mrdc_peer : nullptr;
}

UECommon *
ue_get_mrdc_peer(UECommon *ue)
{
    if (ue->type == UE_TYPE_LTE)
        return ue->mrdc_peer;
    if (ue->type == UE_TYPE_NR)
        return ue_get_nr_peer(ue);
    return nullptr;
}

static inline bool
hash_entry_linked(const LteHashEntry *e)
{
    return e->pprev != nullptr;
}

void
ue_change_ue_id(UECommon *ue, UECommon *other)
{
    EnbCtx *enb = ue->enb;
    ue_rrc_log(ue, LOG_LEVEL_DEBUG, "Changing UE_ID to 0x%x\n", other->enb_ue_id);
    if (hash_entry_linked(&ue->id_node))
        lte_hash_map_del(enb->ue_id_map, &ue->id_node);
    if (hash_entry_linked(&other->id_node))
        lte_hash_map_del(enb->ue_id_map, &other->id_node);
    ue->enb_ue_id = other->enb_ue_id;
    lte_hash_map_add(enb->ue_id_map, &ue->id_node, &ue->enb_ue_id, 4);
    rbs_set_log_id(&ue->rbs, (uint32_t)ue->enb_ue_id);
}

/* ---- Timers ---- */

static void
ue_nop_timer_cb(void *, Timer *)
{
}

static void
ue_removal_timer_cb(void *opaque, Timer *)
{
    UECommon *ue = (UECommon *)opaque;
    if (ue->type == UE_TYPE_LTE) {
        LteUeCtx *lue = lte_ue(ue);
        LteCell *renew =
                lue->test_ue_renew ? reinterpret_cast<LteCell *>(ue->cell_common) : nullptr;
        ue_free(lue);
        if (renew)
            cell_create_test_ue(renew);
    } else if (ue->type == UE_TYPE_NBIOT) {
        enb_nbue_free(nb_ue(ue));
    } else if (ue->type == UE_TYPE_NR) {
        nr_ue_free(nr_ue(ue));
    } else {
        ue_free_common(ue);
        tvk_free(ue);
    }
}

static void
ue_ta_timer_cb(void *opaque, Timer *)
{
    UECommon *ue = (UECommon *)opaque;
    ue->ta_due = 1;
}

static void
ue_stop_timer_cb(void *opaque, Timer *)
{
    UECommon *ue = (UECommon *)opaque;
    ue->stop_pending = 0;
    enb_set_ue_state(ue, UE_STATE_STOPPED);
}

static void
ue_empty_bsr_timer_cb(void *opaque, Timer *)
{
    UECommon *ue = (UECommon *)opaque;
    if (ue->type == UE_TYPE_LTE)
        empty_bsr_grant_stop(lte_ue(ue));
    else if (ue->type == UE_TYPE_NR)
        nr_ue_empty_bsr_grant_stop(nr_ue(ue));
    else
        ue_mac_log(ue, LOG_LEVEL_DEBUG, nullptr, "empty BSR grant stop\n");
}

static void
ue_lcg_rate_timer_cb(void *opaque, Timer *)
{
    ue_ul_lcg_release_withheld((LteUeCtx *)opaque);
}

static void
ue_disconnect_timer_cb(void *opaque, Timer *)
{
    enb_set_ue_state((UECommon *)opaque, UE_STATE_DISCONNECTED);
}

static void
ue_periodic_update_cb(void *opaque, Timer *t)
{
    LteUeCtx *ue = (LteUeCtx *)opaque;
    if (ue->update_period == 0)
        return;
    lte_timer_start(t, t->expiry + ue->update_period);
}

static void
ue_sched_refresh_cb(void *opaque, Timer *)
{
    LteUeCtx *ue = (LteUeCtx *)opaque;
    ue->sched_refresh = 1;
}

static void
ue_scell_act_timer_cb(void *opaque, Timer *)
{
    LteUeCtx *ue = (LteUeCtx *)opaque;
    if (ue->c.state == UE_STATE_DISCONNECTED)
        return;
    for (int i = 1; i < ue->c.serv_cell_count; i++) {
        UeServCell *sc = ue->c.serv_cells[i];
        if (ue->scell_act_mask & (1u << sc->serv_cell_index)) {
            if (sc->active == 1)
                continue;
            ue_mac_log(&ue->c, LOG_LEVEL_DEBUG, nullptr, "enabling scell %d\n",
                       sc->serv_cell_index);
            sc->active = 1;
            if (sc->sched_elem_idx < 0)
                ue_add_sched_elem(sc);
        } else if (sc->active == 2) {
            sc->active = 0;
        }
    }
    // The SCells are all deactivated: the pending SCell reconfiguration goes.
    if (ue->scell_reconf_pending && ue->scell_act_mask == 0)
        enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_SCELL);
}

// Every common timer of a context, for starting their records and stopping
// them all.
static Timer *
ue_common_timer(UECommon *ue, int i)
{
    Timer *const timers[] = {
            &ue->release_timer,    &ue->removal_timer,       &ue->ta_timer,
            &ue->inactivity_timer, &ue->nop_timer[0],        &ue->nop_timer[1],
            &ue->stop_timer,       &ue->buffered_data_timer, &ue->empty_bsr_timer,
    };
    return timers[i];
}
static constexpr int kUeCommonTimers = 9;

static void
ue_common_timers_init(UECommon *ue)
{
    TimerWheel *w = &ue->enb->wheel;
    lte_timer_init(w, &ue->release_timer, ue_release_command_timeout_cb, ue);
    lte_timer_init(w, &ue->removal_timer, ue_removal_timer_cb, ue);
    lte_timer_init(w, &ue->ta_timer, ue_ta_timer_cb, ue);
    lte_timer_init(w, &ue->inactivity_timer, ue_inactivity_timer_cb, ue);
    lte_timer_init(w, &ue->nop_timer[0], ue_nop_timer_cb, ue);
    lte_timer_init(w, &ue->nop_timer[1], ue_nop_timer_cb, ue);
    lte_timer_init(w, &ue->stop_timer, ue_stop_timer_cb, ue);
    lte_timer_init(w, &ue->buffered_data_timer, ue_nop_timer_cb, ue);
    lte_timer_init(w, &ue->empty_bsr_timer, ue_empty_bsr_timer_cb, ue);
}

static void
lte_ue_timers_init(LteUeCtx *ue)
{
    TimerWheel *w = &ue->c.enb->wheel;
    lte_timer_init(w, &ue->disconnect_timer, ue_disconnect_timer_cb, ue);
    lte_timer_init(w, &ue->ho_timer, ho_timer_cb, ue);
    lte_timer_init(w, &ue->ho_cmd_timer, ue_pending_ho_command_cb, ue);
    lte_timer_init(w, &ue->periodic_timer, ue_periodic_update_cb, ue);
    lte_timer_init(w, &ue->sched_refresh_timer, ue_sched_refresh_cb, ue);
    lte_timer_init(w, &ue->scell_act_timer, ue_scell_act_timer_cb, ue);
    lte_timer_init(w, &ue->scell_reconf_timer, ue_scell_reconf_timer_cb, ue);
    lte_timer_init(w, &ue->ul_lcg_rate_timer, ue_lcg_rate_timer_cb, ue);
    lte_timer_init(w, &ue->ap_cqi_timer, ue_ap_cqi_timer_cb, ue);
}

static void
lte_ue_timers_stop(LteUeCtx *ue)
{
    lte_timer_stop(&ue->disconnect_timer);
    lte_timer_stop(&ue->periodic_timer);
    lte_timer_stop(&ue->sched_refresh_timer);
    lte_timer_stop(&ue->scell_act_timer);
    lte_timer_stop(&ue->scell_reconf_timer);
    lte_timer_stop(&ue->ul_lcg_rate_timer);
    lte_timer_stop(&ue->ap_cqi_timer);
}

/* ---- Serving cells ---- */

int
ue_alloc_scell_idx(LteUeCtx *ue, uint32_t excluded)
{
    int n = 32;
    if (ue->c.type == UE_TYPE_LTE && !(ue->scell_32_cap && ue->ue_category >= 5))
        n = UE_SERV_CELL_IDX_LTE;
    // An excluded index counts as taken.
    const uint32_t taken = ue->serv_cell_idx_mask | excluded;
    for (int i = 0; i < n; i++) {
        if (!(taken & (1u << i))) {
            ue->serv_cell_idx_mask |= 1u << i;
            return i;
        }
    }
    return -1;
}

// Payload bits of DCI format 0 and 1A (TS 36.212 5.3.3.1.1, 5.3.3.1.3): the
// larger of the two, 1A padded to format 0's size when smaller, both with the
// FDD HARQ number and the UL index/DAI fields of TDD.
static int
dci_0_1a_size(const LteCell *cell)
{
    int n_ul = cell->ul_demod_cfg.n_rb_ul;
    int n_dl = cell->dl_mod_cfg.n_rb_dl;
    auto log2_ceil = [](int v) {
        int b = 0;
        while ((1 << b) < v)
            b++;
        return b;
    };
    if (n_ul <= 0 || n_dl <= 0)
        return 0;
    const int tdd = cell->is_tdd ? 1 : 0;
    // Format 0: flag, hopping, RIV, MCS/RV, NDI, TPC, cyclic shift, CQI request
    // (+ UL index or DAI, 2 bits, in TDD).
    int f0 = 1 + 1 + log2_ceil(n_ul * (n_ul + 1) / 2) + 5 + 1 + 2 + 3 + 1 + 2 * tdd;
    // Format 1A: flag, localized/distributed, RIV, MCS, HARQ (3 FDD, 4 TDD),
    // NDI, RV, TPC (+ DAI, 2 bits, in TDD).
    int f1a = 1 + 1 + log2_ceil(n_dl * (n_dl + 1) / 2) + 5 + (tdd ? 4 : 3) + 1 + 2 + 2 + 2 * tdd;
    int n = f0 > f1a ? f0 : f1a;
    // Sizes of TS 36.212 Table 5.3.3.1.2-1 get one padding bit.
    static const int ambiguous[] = {12, 14, 16, 20, 24, 26, 32, 40, 44, 56};
    for (int a : ambiguous)
        if (n == a)
            n++;
    return n;
}

UeServCell *
ue_scell_new(LteUeCtx *ue, LteCell *cell, int idx)
{
    if (ue->c.serv_cell_count >= UE_SERV_CELL_MAX)
        return nullptr;
    UeServCell *sc = tvk_new<UeServCell>();
    if (!sc)
        return nullptr;
    sc->cell = cell;
    sc->ue = ue;
    sc->serv_cell_index = idx;
    sc->sched_elem_idx = -1;
    sc->ul_bits_per_re = lte_cell_common(cell)->gbr_init_ul_bits_per_re;
    sc->dl_bits_per_re = lte_cell_common(cell)->gbr_init_dl_bits_per_re;
    sc->dci_size_0_1a = dci_0_1a_size(cell);
    // The cell's forced CSI values, as its options give them.
    sc->forced_ri = cell->csi.forced_ri;
    sc->forced_cqi = cell->csi.forced_cqi;
    sc->forced_pmi = cell->csi.forced_pmi;
    sc_dl_init(sc);
    ue_sc_res_init(sc);
    ue->c.serv_cells[ue->c.serv_cell_count++] = sc;
    return sc;
}

void
ue_scell_free(LteUeCtx *ue, UeServCell *sc)
{
    int n = ue->c.serv_cell_count;
    for (int i = 0; i < n; i++) {
        if (ue->c.serv_cells[i] != sc)
            continue;
        memmove(&ue->c.serv_cells[i], &ue->c.serv_cells[i + 1], sizeof(sc) * (size_t)(n - i - 1));
        ue->c.serv_cells[--ue->c.serv_cell_count] = nullptr;
        break;
    }
    ue_sc_free_resources(ue, sc);
    ue_uci_items_clear(sc);
    const int idx = sc->serv_cell_index;
    if (idx > 0 && idx < UE_SERV_CELL_MAX) {
        // Cross-carrier scheduling links from and to the cell go with it.
        const int sched = ue->scell_ca[idx].sched_cell_idx;
        memset(&ue->scell_ca[idx], 0, sizeof(ue->scell_ca[idx]));
        ue->scell_ca[idx].sched_cell_id = -1;
        ue->scell_ca[idx].sched_cell_idx = -1;
        bool still = false;
        for (int i = 0; i < ue->c.serv_cell_count; i++) {
            UeServCell *o = ue->c.serv_cells[i];
            const int oi = o->serv_cell_index;
            if (oi <= 0 || oi >= UE_SERV_CELL_MAX || !o->cross_carrier)
                continue;
            if (ue->scell_ca[oi].sched_cell_idx == idx) {
                ue->scell_ca[oi].sched_cell_id = -1;
                ue->scell_ca[oi].sched_cell_idx = -1;
                o->cross_carrier = 0;
            } else if (sched >= 0 && ue->scell_ca[oi].sched_cell_idx == sched) {
                still = true;
            }
        }
        if (sched >= 0 && sched < UE_SERV_CELL_MAX && !still)
            ue->scell_ca[sched].sched_other = 0;
    }
    if (idx >= 0 && idx < 32)
        ue->serv_cell_idx_mask &= ~(1u << idx);
    // Its PHICH slots leave the cell's lists of the coming TTIs.
    ue_sc_ul_harq_end(sc);
    ue_delete_sched_elem(sc->cell, &sc->sched_elem_idx);
    ue_sc_pusch_states_detach(sc);
    // The transport blocks its DL HARQ processes still hold go back to
    // their pool (or the heap).
    for (DlDataTransfer &d : sc->dl_harq)
        for (DlTbRecord &tb : d.tb)
            if (tb.buf) {
                tvk_ref_release(tb.buf);
                tb.buf = nullptr;
            }
    tvk_free(sc);
}

/* ---- Allocation ---- */

void
ue_alloc_common(UECommon *ue, EnbCtx *enb, CellCommon *cell, int rnti)
{
    ue->enb = enb;
    ue->log = enb->log;
    ue->cell_common = cell;
    ue->rnti = (uint16_t)rnti;
    ue->state = UE_STATE_DISCONNECTED;
    lte_hash_map_add(cell->rnti_map, &ue->rnti_node, &ue->rnti, 2);

    int32_t id;
    do {
        id = (int32_t)enb->next_ue_id;
        enb->next_ue_id = (enb->next_ue_id + 1) & ENB_UE_ID_MASK;
    } while (enb_find_ue_by_id(enb, id, true, true));
    ue->enb_ue_id = id;
    lte_hash_map_add(enb->ue_id_map, &ue->id_node, &ue->enb_ue_id, 4);

    init_list_head(&ue->erab_list);
    ue_common_timers_init(ue);

    for (int i = 0; i < UE_RRC_TRANS_COUNT; i++) {
        ue_rrc_transaction_free(ue, &ue->rrc_trans[i]);
        memset(&ue->rrc_trans[i], 0, sizeof(ue->rrc_trans[i]));
        ue->rrc_trans[i].id = (uint8_t)i;
    }
    ue->dl_dcch_queue = nullptr;
    ue->cn_stream = 1;

    list_add_tail(&ue->link, &cell->ue_list);
    cell->ue_ctx_count++;

    switch (ue->type) {
    case UE_TYPE_LTE:
        ue->max_drb_count = UE_MAX_DRB_LTE;
        break;
    case UE_TYPE_NR:
        ue->max_drb_count = UE_MAX_DRB_NR;
        break;
    case UE_TYPE_NBIOT:
        ue->max_drb_count = UE_MAX_DRB_NBIOT;
        break;
    default:
        TVK_ASSERT(ue->type == UE_TYPE_LTE || ue->type == UE_TYPE_NR || ue->type == UE_TYPE_NBIOT);
    }

    for (UeFeatureOpt &f : ue->feature)
        f.configured = -1;

    cell->stats.ue_state[UE_STATE_DISCONNECTED]++;
    ue->alloc_time = enb->tti;
    ue_mac_log(ue, LOG_LEVEL_INFO, nullptr, "Allocating new UE\n");
}

int
cell_rnti_alloc(CellCommon *cell, int start, int end)
{
    const int rnti = rnti_alloc(&cell->enb->rnti, start, end);
    LogCtx *log = cell->log;
    if (rnti < 0 && log && log->level[LOG_LAYER_RRC] >= LOG_LEVEL_ERROR) {
        lte_log_start(log, LOG_LAYER_RRC, LOG_LEVEL_ERROR);
        lte_log_set_ids(log, -1, LOG_DIR_NONE, cell->cell_id);
        lte_log_printf(log, "not enough RNTI\n");
        lte_log_stop(log);
    }
    return rnti;
}

LteUeCtx *
ue_alloc(LteCell *cell, int rnti)
{
    CellCommon *cc = lte_cell_common(cell);
    EnbCtx *enb = cc->enb;

    if (cc->ue_ctx_count + 1 > cc->ue_ctx_count_max)
        return nullptr;

    if (rnti == -1) {
        rnti = cell_rnti_alloc(cc, cell->br_enabled ? RNTI_UE_MIN_BR : RNTI_UE_MIN, RNTI_UE_MAX);
        if (rnti < 0)
            return nullptr;
    } else {
        rnti_mark_used(&enb->rnti, rnti);
    }

    LteUeCtx *ue = tvk_new<LteUeCtx>();
    if (!ue) {
        // The RNTI goes back unless it is the cell's reserved one.
        if (rnti != cc->test_mode_rnti)
            rnti_free(&enb->rnti, rnti);
        return nullptr;
    }
    ue->c.type = UE_TYPE_LTE;
    ue->inactivity_timer_ms = cell->inactivity_timer;
    init_list_head(&ue->ra_link);
    ue_res_init(ue);
    ue_alloc_common(&ue->c, enb, cc, rnti);

    // TS 36.213 9.1.1: Y_-1 = n_RNTI, Y_k = (A x Y_k-1) mod D.
    uint32_t y = (uint16_t)rnti;
    for (int k = 0; k < 10; k++) {
        y = (39827u * y) % 65537u;
        ue->y_k[k] = y;
    }

    RbsInit params;
    ue_rbs_params_init(&params, enb, &ue->c);
    rbs_init(&ue->c.rbs, &params);
    lte_ue_timers_init(ue);

    int serv_cell_index = ue_alloc_scell_idx(ue, 0);
    TVK_ASSERT(serv_cell_index == 0);
    const int reserved = cc->forced_scells_index_start;
    if (reserved > 1)
        for (int i = 0; i < reserved && i < 32; i++)
            ue->serv_cell_idx_mask |= 1u << i;

    UeServCell *pcell = ue_scell_new(ue, cell, 0);
    if (!pcell) {
        ue_free(ue);
        return nullptr;
    }
    pcell->active = 1;
    timer_entry_copy(&ue->sched.dl_rate, &enb->sched_rate_window);
    timer_entry_copy(&ue->sched.ul_rate, &enb->sched_rate_window);
    ue->sched.ul_req_prio = 254;
    ue->sched.gap_offset[0] = ue->sched.gap_offset[1] = -1;
    ue_add_sched_elem(pcell);
    return ue;
}

/* ---- States ---- */

static inline bool
state_connected(int s)
{
    return s == UE_STATE_CONNECTED || s == UE_STATE_STOPPED;
}

void
enb_set_ue_state(UECommon *ue, int state)
{
    const int old = ue->state;
    if (state == old)
        return;
    TVK_ASSERT(state >= 0 && state < UE_STATE_COUNT);
    CellCommon *cell = ue->cell_common;

    if (ue->type == UE_TYPE_LTE || ue->type == UE_TYPE_NR) {
        if (state_connected(old)) {
            cell->gbr_ul_used -= ue->gbr_ul_need;
            cell->gbr_dl_used -= ue->gbr_dl_need;
        }
        if (state_connected(state)) {
            cell->gbr_ul_used += ue->gbr_ul_need;
            cell->gbr_dl_used += ue->gbr_dl_need;
        }
    }

    if (state == UE_STATE_DISCONNECTED) {
        if (old != UE_STATE_INACTIVE)
            ue_mac_log(ue, LOG_LEVEL_INFO, nullptr, "set UE to disconnected state\n");
        // A disconnected UE holds no resources and flags no neighbour any
        // more; the ICIC flags follow the cell's counts.
        const bool masks = ue->type == UE_TYPE_LTE && ue_icic_masks_clear(lte_ue(ue));
        const bool counted = ue->counted;
        if (counted) {
            ue->counted = 0;
            cell->ue_count--;
        }
        if (ue->type == UE_TYPE_LTE && (counted || masks))
            cell_send_x2_load_information(reinterpret_cast<LteCell *>(cell));
    } else if (state == UE_STATE_INACTIVE) {
        const UECommon *r = ue;
        TVK_ASSERT(r->type == UE_TYPE_NR);
        // A suspended UE gives back its connected-state resources; a context
        // put there without its record (tests of the MAC) keeps them.
        if (nr_ue(ue)->rrc_inactive)
            enb_nr_set_ue_to_inactive_state(nr_ue(ue));
    }

    cell->stats.ue_state[old]--;
    cell->stats.ue_state[state]++;
    if (state == UE_STATE_STOPPED && old != UE_STATE_DISCONNECTED)
        ue_mac_log(ue, LOG_LEVEL_INFO, nullptr, "set UE to stopped state\n");
    ue->state = state;
    if (ue->type == UE_TYPE_LTE)
        for (int i = 0; i < ue->serv_cell_count; i++)
            ue_update_sched_elem(ue->serv_cells[i]);
    else if (ue->type == UE_TYPE_NR)
        nr_ue_update_sched_elems(nr_ue(ue));
}

/* ---- Freeing ---- */

void
ue_free_common(UECommon *ue)
{
    EnbCtx *enb = ue->enb;
    CellCommon *cell = ue->cell_common;

    ue_mac_log(ue, LOG_LEVEL_INFO, nullptr, "Freeing UE\n");
    for (int i = 0; i < kUeCommonTimers; i++)
        lte_timer_stop(ue_common_timer(ue, i));
    if (ue->rbs.pdcp_list.next)
        rbs_free(&ue->rbs);
    ue_flush_dl_dcch_queue(ue, false);
    ue_abort_cn_bearer_procs(ue, 0, 1);

    if (ue->type == UE_TYPE_LTE && ue->cn_5gc)
        ue_ngap_free(lte_ue(ue));
    while (!list_empty(&ue->erab_list)) {
        Erab *e = list_first_entry(&ue->erab_list, Erab, link);
        // A 5GC UE's entries are PDU sessions, freed by their own code; an
        // entry left here is unlinked so that the list stays sound.
        if (e->type == CN_BEARER_MME && !ue->cn_5gc)
            enb_erab_free(ue, e);
        else
            list_del_init(&e->link);
    }

    // The NR secondary cell group of an LTE master goes with it (its
    // release unlinks both sides). Another partner context stays with its
    // own side; neither keeps a pointer to the other once this one is gone.
    if (UECommon *peer = ue->mrdc_peer; peer && ue->type == UE_TYPE_LTE && ue->mrdc_master &&
                                        peer->type == UE_TYPE_NR && peer->mrdc_peer == ue)
        nr_ue_free(nr_ue(peer));
    if (UECommon *peer = ue->mrdc_peer) {
        if (peer->mrdc_peer == ue) {
            peer->mrdc_peer = nullptr;
            peer->mrdc_master = 0;
        }
        ue->mrdc_peer = nullptr;
    }
    ue_caps_end(ue);
    ue_ul_seg_free(ue);
    if (ue->caps_request) {
        com_msg_set_error(ue->caps_request,
                          "UE capability information not received before UE removal");
        com_info_async_done(ue->caps_request);
        ue->caps_request = nullptr;
    }

    if (hash_entry_linked(&ue->id_node))
        lte_hash_map_del(enb->ue_id_map, &ue->id_node);
    if (ue->rnti != cell->test_mode_rnti)
        rnti_free(&enb->rnti, ue->rnti);
    if (hash_entry_linked(&ue->rnti_node))
        lte_hash_map_del(cell->rnti_map, &ue->rnti_node);
    list_del(&ue->link);
    cell->ue_ctx_count--;
    if (ue->counted)
        cell->ue_count--;
    cell->stats.ue_state[ue->state]--;
}

void
ue_free(LteUeCtx *ue)
{
    CellCommon *cell = ue->c.cell_common;
    if (ue->free_deferred && ue->free_link.next)
        list_del_init(&ue->free_link);
    for (int i = 0; i < UE_RRC_TRANS_COUNT; i++)
        ue_rrc_transaction_free(&ue->c, &ue->c.rrc_trans[i]);
    ue_ecid_ctx_free(ue);
    // The neighbours it flagged are no longer flagged by it.
    const bool counted = ue_icic_masks_clear(ue) || ue->c.counted;
    ue_free_common(&ue->c);
    ue_s1ap_free(ue);
    if (ue->sps_crnti) {
        rnti_free(&ue->c.enb->rnti, ue->sps_crnti);
        ue->sps_crnti = 0;
    }
    lte_ue_timers_stop(ue);
    ue_ho_free(ue);
    ue_res_end(ue);
    for (int i = 0; i < ue->c.serv_cell_count; i++)
        ue->c.serv_cells[i]->active = 0;
    LteCell *lcell = (LteCell *)cell;
    if (lcell->ra_preambles)
        ra_preamble_free(ue, lcell->ra_preambles);
    if (ue->ra_link.next)
        list_del_init(&ue->ra_link);
    if (ue->br_pdsch_pending) {
        list_del_init(&ue->br_pdsch_link);
        ue->br_pdsch_pending = 0;
    }
    while (ue->c.serv_cell_count > 0)
        ue_scell_free(ue, ue->c.serv_cells[ue->c.serv_cell_count - 1]);
    const LteUeCtx *r = ue;
    TVK_ASSERT(r->n_ul_active == 0);
    ue_meas_config_free(ue->meas_config);
    if (ue->op_meas_config)
        asn1_free_value(asn1_type_lte_rrc_MeasConfig, ue->op_meas_config);
    tvk_free(ue->op_sib1);
    if (counted)
        cell_send_x2_load_information(lcell);
    tvk_free(ue);
}

void
ue_free_deferred(LteUeCtx *ue)
{
    if (ue->free_deferred)
        return;
    EnbCtx *enb = ue->c.enb;
    if (!enb->ue_free_deferred.next)
        init_list_head(&enb->ue_free_deferred);
    ue->free_deferred = 1;
    list_add_tail(&ue->free_link, &enb->ue_free_deferred);
}

void
enb_ue_free_deferred_run(EnbCtx *enb)
{
    ListHead *l = &enb->ue_free_deferred;
    if (!l->next)
        return;
    while (!list_empty(l)) {
        LteUeCtx *ue = list_entry(l->next, LteUeCtx, free_link);
        list_del_init(&ue->free_link);
        ue_free(ue);
    }
}

/* ---- Options, contention resolution, confirmations ---- */

template <typename T>
static bool
dup_array(T **dst, const T *src, int n)
{
    *dst = nullptr;
    if (n <= 0 || !src)
        return true;
    *dst = static_cast<T *>(tvk_malloc(sizeof(T) * (size_t)n));
    if (!*dst)
        return false;
    memcpy(*dst, src, sizeof(T) * (size_t)n);
    return true;
}

BandComb *
ue_caps_band_comb_dup(const BandComb *list, int count)
{
    if (count <= 0)
        return nullptr;
    BandComb *out = tvk_new_array<BandComb>((size_t)count);
    if (!out)
        return nullptr;
    for (int i = 0; i < count; i++) {
        const BandComb &src = list[i];
        // Counted only once its array exists, so that a failure frees
        // exactly what was made.
        if (!dup_array(&out[i].bands, src.bands, src.count))
            goto fail;
        out[i].count = out[i].bands ? src.count : 0;
        for (int j = 0; j < out[i].count; j++) {
            BandCombBand &b = out[i].bands[j];
            b.ul = nullptr;
            b.dl = nullptr;
        }
        for (int j = 0; j < out[i].count; j++) {
            BandCombBand &b = out[i].bands[j];
            const BandCombBand &sb = src.bands[j];
            if (!dup_array(&b.ul, sb.ul, sb.n_ul) || !dup_array(&b.dl, sb.dl, sb.n_dl))
                goto fail;
        }
    }
    return out;
fail:
    band_comb_array_free(out, count);
    return nullptr;
}

int
ue_supports_band(const UECommon *ue, int band)
{
    for (int i = 0; i < ue->eutra_caps.band_count; i++)
        if (ue->eutra_caps.bands[i].band == band)
            return 1;
    return 0;
}

static bool
ue_feature_enable_vetoed(const UECommon *ue)
{
    // A reconfiguration in flight or a partner on its way out: enabling the
    // option now would reconfigure against a state about to change.
    for (const UeRrcTransaction &t : ue->rrc_trans)
        if (t.kind == UE_RRC_TRANS_RECONF)
            return true;
    // A positioning measurement on a frequency that needs gaps keeps them.
    if (ue->type == UE_TYPE_LTE) {
        const EcidCtx *e = reinterpret_cast<const LteUeCtx *>(ue)->ecid_ctx;
        if (e && e->gaps && e->state != ECID_STATE_STOPPING)
            return true;
    }
    const UECommon *peer = ue->mrdc_peer;
    return peer && peer->released;
}

int
ue_set_feature_flag(UECommon *ue, int opt, int value)
{
    if (opt < 0 || opt > 1)
        return -1;
    if (opt == 0 && value == 1 && ue_feature_enable_vetoed(ue))
        return -1;
    UeFeatureOpt *f = &ue->feature[opt];
    f->current = (value != 0 && f->configured != -1) ? (uint8_t)value : 0;
    if (UECommon *peer = ue->mrdc_peer) {
        peer->feature[opt].current = f->current;
        // An NR secondary cell group keeps the gap in its own entries.
        if (peer->type == UE_TYPE_NR && ue->type != UE_TYPE_NR)
            nr_ue_update_meas_gap_state(nr_ue(peer), opt, f->current);
    }
    return 0;
}

void
ue_set_dummy_uecri(UECommon *ue)
{
    uint32_t v;
    do {
        v = rnd_next_u32(ue->enb->rnd);
    } while (v == 0);
    // The identity is 48 bits, most significant byte first: the value goes
    // over its first 32 bits and its low 16 bits over the last 16.
    uint8_t *cri = ue->rbs.ue_cri;
    cri[0] ^= (uint8_t)(v >> 24);
    cri[1] ^= (uint8_t)(v >> 16);
    cri[2] ^= (uint8_t)(v >> 8);
    cri[3] ^= (uint8_t)v;
    cri[4] ^= (uint8_t)(v >> 8);
    cri[5] ^= (uint8_t)v;
    ue_mac_log(ue, LOG_LEVEL_DEBUG, nullptr, "Set dummy UECRI MAC CE\n");
}

void
ue_rrc_tx_cnf_cb(UECommon *ue, int event)
{
    if (event == 2) {
        // A NAS PDU whose delivery the core network asked to hear about.
        if ((ue->type == UE_TYPE_LTE || ue->type == UE_TYPE_NBIOT) && !ue->cn_5gc)
            enb_send_s1ap_nas_delivery_indication(lte_ue(ue));
        return;
    }
    if (event == RRC_CONFIRM_NR_SUSPEND && ue->type == UE_TYPE_NR) {
        // An RRCRelease with suspendConfig: the suspension completes.
        nr_ue_tx_cnf_rrc_suspend(nr_ue(ue));
        return;
    }
    if (event != 1)
        return;
    if (ue->removal_held)
        ue->removal_due = 1;
    else
        lte_timer_start(&ue->removal_timer, ue->enb->tti);
}

/* ---- Cell helpers ---- */

const LteDrbConfig *
cell_find_qci_drb_config(const LteCell *cell, int qci)
{
    for (int i = 0; i < cell->drb_config_count; i++)
        if (cell->drb_config[i].qci == qci)
            return &cell->drb_config[i];
    return nullptr;
}

int64_t
cell_get_time_ms(const CellCommon *cell)
{
    return cell->enb->tti + (cell->rf_port ? cell->rf_port->start_time_ms : 0);
}

int
cell_check_ue_capacity(CellCommon *cell)
{
    if (cell->ue_count + 1 > cell->ue_count_max) {
        cevent_inc(&cell->counters, CEV_UE_COUNT_MAX_REACHED);
        return 1;
    }
    if (cell->drb_count + 1 > cell->erab_count_max) {
        cevent_inc(&cell->counters, CEV_DRB_COUNT_MAX_REACHED);
        return 1;
    }
    return 0;
}

int
cell_serves_plmn(const uint8_t *plmn, const CellCommon *cell)
{
    for (int i = 0; i < cell->plmn_count; i++)
        if (!memcmp(cell->plmn_list[i].plmn, plmn, 3))
            return 1;
    return 0;
}

void
cell_common_end(CellCommon *s)
{
    if (s->rnti_map) {
        lte_hash_map_free(s->rnti_map);
        s->rnti_map = nullptr;
    }
    for (int i = 0; i < UE_STATE_COUNT; i++)
        TVK_ASSERT(s->stats.ue_state[i] == 0);
    TVK_ASSERT(s->ue_ctx_count == 0);
    TVK_ASSERT(s->ue_count == 0);
    TVK_ASSERT(s->drb_count == 0);
    if (s->link.next)
        list_del_init(&s->link);
    if (s->kind_link.next)
        list_del_init(&s->kind_link);
    cevent_free(&s->counters);
    tvk_free(s);
}

/* ---- UE table printers ---- */

int
enb_ue_table_header(UeTable *t, int cell_id, const UeTableRow *ue)
{
    if (t->cell_id >= 0 && t->cell_id != cell_id)
        return 0;
    if (t->cqi_threshold >= 0 && ue->dl_cqi < t->cqi_threshold && ue->ul_cqi < t->cqi_threshold)
        return 0;
    if (t->brate_threshold >= 0 && ue->dl_brate < t->brate_threshold &&
        ue->ul_brate < t->brate_threshold)
        return 0;
    if (t->printed % 10 == 0) {
        const char *dash = t->ratio_mode ? "----" : "---------";
        const char *dl = t->ratio_mode ? "retx" : "retx txok";
        const char *ul = t->ratio_mode ? "retx" : "retx rxok";
        t->print(t->opaque,
                 "               ----DL--------%s------ "
                 "----UL---------------%s----------------------------\n",
                 dash, dash);
        t->print(t->opaque,
                 "UE_ID  CL RNTI C cqi ri  mcs %s brate C  snr puc1  nl  mcs %s brate     #its phr "
                 " pl   ta\n",
                 dl, ul);
    }
    t->printed++;
    return 1;
}

void
enb_ue_table_value(UeTable *t, int retx, int ok, int64_t brate)
{
    if (t->ratio_mode) {
        const long total = (long)retx + ok;
        if (total == 0)
            t->print(t->opaque, "    -");
        else
            t->print(t->opaque, "%4ld%%", (long)retx * 100 / total);
    } else {
        t->print(t->opaque, " %4d %4d", retx, ok);
    }
    if (brate < 0) {
        t->print(t->opaque, "     -");
    } else {
        char buf[32];
        lte_format_number_si(buf, sizeof(buf), brate);
        t->print(t->opaque, " %5s", buf);
    }
}

uint64_t
enb_get_ntp_time(int64_t wall_ms)
{
    const uint64_t t = (uint64_t)(wall_ms + INT64_C(2208988800000));
    return (t / 1000) * (UINT64_C(1) << 32) + (t % 1000) * (UINT64_C(1) << 32) / 1000;
}
