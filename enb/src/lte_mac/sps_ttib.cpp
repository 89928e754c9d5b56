/// Semi-persistent scheduling (slots, SPS-C-RNTI, states), TTI bundling,
/// the PUCCH resources of format 3 and channel selection, and the random
/// shuffle of the engine.
#include "enb/lte_mac/ue_res.h"

#include "common/asn1.h"
#include "common/asn1/lte_rrc.h"
#include "common/log.h"
#include "common/rnd.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <string.h>

enum {
    SPS_TABLE_MAX = 640, ///< longest SPS interval
    TTIB_BLOCK = 4,      ///< subframes of a TTI bundle
    SPS_CRNTI_MAX = 65523,
};

/* ---- Random order ---- */

void
shuffle_ints(int *a, int n, RndState *rnd)
{
    for (int c = n; c >= 2; c--) {
        const int j = (int)(rnd_next_u32(rnd) % (uint32_t)c);
        const int t = a[c - 1];
        a[c - 1] = a[j];
        a[j] = t;
    }
}

/* ---- Format 3 and channel-selection resources ---- */

static inline LteCell *
pcell_of(const LteUeCtx *ue)
{
    return ue->c.serv_cells[0]->cell;
}

static inline RndState *
enb_rnd(const LteUeCtx *ue)
{
    return ue->c.enb->rnd;
}

// @p n distinct values modulo @p c from the base station's generator (a
// repeated draw is drawn again).
static void
draw_distinct(RndState *rnd, int *out, int n, int c)
{
    for (int i = 0; i < n; i++) {
        for (;;) {
            const int v = (int)(rnd_next_u32(rnd) % (uint32_t)c);
            bool dup = false;
            for (int j = 0; j < i && !dup; j++)
                dup = out[j] == v;
            if (!dup) {
                out[i] = v;
                break;
            }
        }
    }
}

int
ue_alloc_pucch3_resources(LteUeCtx *ue)
{
    const int c = pcell_of(ue)->n3_pucch_an_count;
    if (c <= 0)
        return -1;
    int *n3 = ue->res.n3_pucch;
    if (c <= UE_N3_PUCCH_COUNT) {
        for (int i = 0; i < UE_N3_PUCCH_COUNT; i++)
            n3[i] = i < c ? i : c - 1;
    } else {
        draw_distinct(enb_rnd(ue), n3, UE_N3_PUCCH_COUNT, c);
    }
    return 0;
}

int
ue_alloc_n1_an_cs_lists(LteUeCtx *ue, int n_lists)
{
    TVK_ASSERT(n_lists == 1 || n_lists == 2);
    const int c = pcell_of(ue)->n1_pucch_an_cs_count;
    if (c <= 0)
        return -1;
    UeRes *r = &ue->res;
    r->n_cs_lists = n_lists;
    if (c > 4 * n_lists) {
        int v[8];
        draw_distinct(enb_rnd(ue), v, 4 * n_lists, c);
        for (int t = 0; t < n_lists; t++)
            for (int i = 0; i < 4; i++)
                r->cs_list[t][i] = v[4 * t + i];
        return 0;
    }
    for (int t = 0; t < n_lists; t++)
        for (int i = 0; i < 4; i++) {
            const int v = n_lists == 1 ? i : 2 * i + t;
            r->cs_list[t][i] = v < c - 1 ? v : c - 1;
        }
    return 0;
}

/* ---- SPS states ---- */

static SchedElem *
pcell_elem(LteUeCtx *ue)
{
    UeServCell *sc = ue->c.serv_cells[0];
    LteCell *cell = sc->cell;
    if (sc->sched_elem_idx < 0 || sc->sched_elem_idx >= cell->sched_elem_count ||
        !cell->sched_elem)
        return nullptr;
    return &cell->sched_elem[sc->sched_elem_idx];
}

static inline bool
sps_active(int state)
{
    return state >= SPS_STATE_ACTIVE;
}

void
ue_set_sps_dl_state(LteUeCtx *ue, int state)
{
    LteCell *cell = pcell_of(ue);
    UeRes *r = &ue->res;
    const int iv = cell->sps.dl.sched_interval;
    ue->sched.dl_sps_state = (uint8_t)state;
    if (state == SPS_STATE_NONE && r->sps_dl_slot >= 0) {
        if (cell->res.sps_dl_table && iv > 0)
            periodic_table_mark(cell->res.sps_dl_table, r->sps_dl_slot, iv, iv, 1, nullptr, 0);
        r->sps_dl_slot = -1;
    }
    if (SchedElem *e = pcell_elem(ue)) {
        e->dl_sps_interval = (uint16_t)(iv > 0 ? iv : 0);
        e->dl_sps_offset =
                (int16_t)(sps_active(state) && r->sps_dl_slot >= 0 && iv > 0 ? r->sps_dl_slot % iv
                                                                             : -1);
    }
}

void
ue_set_sps_ul_state(LteUeCtx *ue, int state)
{
    LteCell *cell = pcell_of(ue);
    UeRes *r = &ue->res;
    const int iv = cell->sps.ul.sched_interval;
    ue->ul_sps_state = (uint8_t)state;
    if (state == SPS_STATE_CONFIGURED)
        ue->skip_ul_sps = (uint8_t)(cell->mac.skip_uplink_tx_sps_support && r->skip_ul_tx_cap);
    if (state == SPS_STATE_NONE && r->sps_ul_slot >= 0) {
        if (cell->res.sps_ul_table && iv > 0)
            periodic_table_mark(cell->res.sps_ul_table, r->sps_ul_slot, iv, iv,
                                ue->ttib ? TTIB_BLOCK : 1, nullptr, 0);
        r->sps_ul_slot = -1;
    }
    if (SchedElem *e = pcell_elem(ue)) {
        e->ul_sps_interval = (uint16_t)(iv > 0 ? iv : 0);
        e->ul_sps_offset =
                (int16_t)(sps_active(state) && r->sps_ul_slot >= 0 && iv > 0 ? r->sps_ul_slot % iv
                                                                             : -1);
    }
}

/* ---- SPS configuration ---- */

static uint8_t *
sps_table(uint8_t **t, int interval)
{
    if (!*t && interval > 0)
        *t = static_cast<uint8_t *>(tvk_mallocz((size_t)interval));
    return *t;
}

static void
asn1_u32_list_set(uint32_t **elems, uint64_t *count, uint64_t *capacity, const uint32_t *v, int n)
{
    *elems = static_cast<uint32_t *>(asn1_mallocz(sizeof(uint32_t) * (size_t)n));
    TVK_ASSERT(*elems);
    memcpy(*elems, v, sizeof(uint32_t) * (size_t)n);
    *count = *capacity = (uint64_t)n;
}

// A slot of @p interval for the UE: the forbidden offsets of its gaps, DRX
// window and carrier sense, and with TTI bundling only starts of blocks of 4.
static int
sps_find_slot(LteUeCtx *ue, uint8_t *table, int interval, int count)
{
    if (!table || interval <= 0 || interval > SPS_TABLE_MAX)
        return -1;
    uint8_t forbidden[SPS_TABLE_MAX];
    memset(forbidden, 0, (size_t)interval);
    ue_cqi_forbidden_mark(pcell_of(ue), ue, forbidden, interval);
    if (count == TTIB_BLOCK)
        for (int o = 0; o < interval; o++)
            if (o % TTIB_BLOCK != 0)
                forbidden[o] |= 2; // may continue a slot, never start one
    return hdfdd_alloc_offset(ue, table, 1, interval, interval, forbidden, count, nullptr);
}

void
enb_set_sps_config(LteUeCtx *ue, LteRrc_RadioResourceConfigDedicated *rr, SpsOptions *opt)
{
    TVK_ASSERT(opt->sps_release == 0 || opt->sps_setup == 0);
    LteCell *cell = pcell_of(ue);
    UeRes *r = &ue->res;
    const int setup = opt->sps_setup, release = opt->sps_release;
    opt->sps_setup = 0;
    if (!r->sps_cap || (cell->is_tdd && ue->ttib))
        return;
    LteRrc_SPS_Config *s = &rr->sps_Config;
    int done = 0;

    // 1. DL.
    if (cell->sps.dl.enabled) {
        const int iv = cell->sps.dl.sched_interval;
        if ((release & SPS_OPT_DL) && r->sps_dl_slot >= 0) {
            rr->sps_Config_present = 1;
            s->sps_ConfigDL_present = 1;
            s->sps_ConfigDL.choice = 0; // release
        } else if ((setup & SPS_OPT_DL) && r->sps_dl_slot < 0) {
            const int slot = sps_find_slot(ue, sps_table(&cell->res.sps_dl_table, iv), iv, 1);
            if (slot >= 0) {
                r->sps_dl_slot = slot;
                rr->sps_Config_present = 1;
                s->sps_ConfigDL_present = 1;
                s->sps_ConfigDL.choice = 1; // setup
                LteRrc_SPS_ConfigDL_setup *d = &s->sps_ConfigDL.u.setup;
                d->semiPersistSchedIntervalDL = (uint32_t)cell->sps.dl.sched_interval_index;
                d->numberOfConfSPS_Processes = (uint32_t)cell->sps.dl.n_proc;
                uint32_t n1[4];
                for (int i = 0; i < 4; i++)
                    n1[i] = (uint32_t)cell->res.sps_n1_pucch_an[i];
                asn1_u32_list_set(&d->n1PUCCH_AN_PersistentList.elems,
                                  &d->n1PUCCH_AN_PersistentList.count,
                                  &d->n1PUCCH_AN_PersistentList.capacity, n1, 4);
                cell->res.dl_sps_in_use = 1;
                done |= SPS_OPT_DL;
            } else {
                ue_mac_log(&ue->c, LOG_LEVEL_WARN, &cell->cell_common,
                           "Could not allocate DL SPS for UE\n");
            }
        }
    }

    // 2. UL: the short intervals (index 10 and up) need the UE's support.
    if (cell->sps.ul.enabled &&
        (cell->sps.ul.sched_interval_index < 10 || r->sps_short_cap[cell->is_tdd ? 1 : 0])) {
        const int iv = cell->sps.ul.sched_interval;
        if ((release & SPS_OPT_UL) && r->sps_ul_slot >= 0) {
            rr->sps_Config_present = 1;
            s->sps_ConfigUL_present = 1;
            s->sps_ConfigUL.choice = 0;
        } else if ((setup & SPS_OPT_UL) && r->sps_ul_slot < 0) {
            const int slot = sps_find_slot(ue, sps_table(&cell->res.sps_ul_table, iv), iv,
                                           ue->ttib ? TTIB_BLOCK : 1);
            if (slot >= 0) {
                r->sps_ul_slot = slot;
                rr->sps_Config_present = 1;
                s->sps_ConfigUL_present = 1;
                s->sps_ConfigUL.choice = 1;
                LteRrc_SPS_ConfigUL_setup *u = &s->sps_ConfigUL.u.setup;
                memset(u, 0, sizeof(*u));
                u->semiPersistSchedIntervalUL = (uint32_t)cell->sps.ul.sched_interval_index;
                u->implicitReleaseAfter = (uint32_t)cell->sps.implicit_release_after;
                done |= SPS_OPT_UL;
            } else {
                ue_mac_log(&ue->c, LOG_LEVEL_WARN, &cell->cell_common,
                           "Could not allocate UL SPS for UE\n");
            }
        }
    }

    // 3. SPS-C-RNTI.
    if (done && !ue->sps_crnti) {
        const int min = cell->br_enabled ? RNTI_UE_MIN_BR : RNTI_UE_MIN;
        const int rnti = rnti_alloc(&ue->c.enb->rnti, min, SPS_CRNTI_MAX);
        if (rnti < 0) {
            ue_mac_log(&ue->c, LOG_LEVEL_WARN, &cell->cell_common,
                       "Could not allocate SPS-C-RNTI\n");
            if (done & SPS_OPT_DL) {
                ue_set_sps_dl_state(ue, SPS_STATE_NONE);
                asn1_free(s->sps_ConfigDL.u.setup.n1PUCCH_AN_PersistentList.elems);
                memset(&s->sps_ConfigDL, 0, sizeof(s->sps_ConfigDL));
                s->sps_ConfigDL_present = 0;
            }
            if (done & SPS_OPT_UL) {
                ue_set_sps_ul_state(ue, SPS_STATE_NONE);
                memset(&s->sps_ConfigUL, 0, sizeof(s->sps_ConfigUL));
                s->sps_ConfigUL_present = 0;
            }
            done = 0;
            if (!s->sps_ConfigDL_present && !s->sps_ConfigUL_present)
                rr->sps_Config_present = 0;
        } else {
            ue->sps_crnti = (uint16_t)rnti;
        }
    }
    const bool keeps = (r->sps_dl_slot >= 0 && !(release & SPS_OPT_DL)) ||
                       (r->sps_ul_slot >= 0 && !(release & SPS_OPT_UL));
    if (keeps && ue->sps_crnti) {
        rr->sps_Config_present = 1;
        s->semiPersistSchedC_RNTI_present = 1;
        if (!s->semiPersistSchedC_RNTI.buf)
            s->semiPersistSchedC_RNTI.buf = static_cast<uint8_t *>(asn1_mallocz(2));
        TVK_ASSERT(s->semiPersistSchedC_RNTI.buf);
        s->semiPersistSchedC_RNTI.buf[0] = (uint8_t)(ue->sps_crnti >> 8);
        s->semiPersistSchedC_RNTI.buf[1] = (uint8_t)ue->sps_crnti;
        s->semiPersistSchedC_RNTI.len = 16;
    }

    // 4. What was done.
    opt->sps_setup = done;
    opt->sps_release = release;
}

/* ---- HARQ-ACK collection ---- */

int
ue_harq_ack_size_exceeded(const LteUeCtx *ue, const int *counts)
{
    const int n = ue->c.serv_cell_count;
    if (n < 2)
        return 0;
    int sum = 0;
    for (int i = 0; i < n; i++) {
        const UeServCell *sc = ue->c.serv_cells[i];
        int tm = sc->tm;
        if (tm <= 0)
            tm = sc->cell->csi.transmission_mode;
        const bool two = tm == 3 || tm == 4 || tm == 8 || tm == 9 || tm == 10;
        sum += counts[i] * (two ? 2 : 1);
    }
    return sum > (ue->res.tdd_fdd ? 21 : 20);
}

/* ---- TTI bundling ---- */

void
ue_set_tti_bundling(LteUeCtx *ue)
{
    UeServCell *sc = ue->c.serv_cells[0];
    LteCell *cell = sc->cell;
    UeRes *r = &ue->res;
    ue->ttib = 1;
    if (!cell->is_tdd && cell->mac.tti_bundling.e_harq_pattern && r->as_release > 3 &&
        r->e_harq_cap)
        r->ttib_e_harq = 1;
    // No PUSCH may be in progress while the processes change.
    TVK_ASSERT(!sc->pusch_state_list.next || list_empty(&sc->pusch_state_list));
    for (int i = 0; i < sc->n_ul_harq_process; i++) {
        const UlDataTransfer *uldt = &sc->ul_harq[i];
        TVK_ASSERT(uldt->state == UL_DT_NONE);
    }
    int n;
    if (cell->is_tdd) {
        static const int tdd_count[7] = {3, 2, 0, 0, 0, 0, 3};
        n = cell->uldl_config >= 0 && cell->uldl_config < 7 ? tdd_count[cell->uldl_config] : 0;
    } else {
        n = r->ttib_e_harq ? 3 : 4;
    }
    // The processes start afresh (their soft buffers live in the
    // demodulator's records, not in the process).
    for (int i = 0; i < LTE_UL_HARQ_MAX; i++)
        memset(&sc->ul_harq[i], 0, sizeof(sc->ul_harq[i]));
    sc->n_ul_harq_process = n;
    TVK_ASSERT(sc->n_ul_harq_process > 0);
}
