// E-CID positioning measurements of LTE UEs: the context, its registered
// and expected measurements, the report storage and timer, and the
// timing-advance report values of TS 36.133 10.3.
#include "enb/lte_rrc/rrc_ecid.h"

#include "rrc_ded_priv.h"

#include "common/asn1/lte_rrc.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/lte_rrc/rrc.h"
#include "enb/lte_rrc/rrc_ho.h"
#include "enb/lte_rrc/rrc_meas.h"
#include "enb/lte_rrc/rrc_reconf.h"
#include "enb/pos/pos.h"
#include "libcutils/alloc.h"
#include "libcutils/assert.h"

#include <math.h>
#include <string.h>

namespace
{

// Periods in milliseconds, ascending, indexed by a context's periodicity. The order is the index
// mapping, so a new entry shifts the entries after it, and the last one doubles as the fallback in
// ecid_periodicity_ms.
constexpr int32_t kPeriodicityMs[ECID_PERIODICITY_COUNT] = {
        120, 240, 480, 640, 1024, 2048, 5120, 10240, 60000, 360000, 720000, 1800000, 3600000};

// Chooses the ASN.1 descriptor under which a measurement object is copied, compared and freed. The
// flag must match the type the object was allocated as, since the pointer itself is untyped.
const ASN1Type *
object_type(bool nr)
{
    return nr ? asn1_type_lte_rrc_MeasObjectNR_r15 : asn1_type_lte_rrc_MeasObjectEUTRA;
}

// Releases both owned values and zeroes the slot, so a second call finds null pointers and frees
// nothing. The nr flag is read before the memset because it selects the descriptor for the free.
void
meas_free(EcidMeas *m)
{
    if (m->meas_object)
        asn1_free_value(object_type(m->nr), m->meas_object);
    if (m->report_config)
        asn1_free_value(asn1_type_lte_rrc_ReportConfigToAddMod, m->report_config);
    memset(m, 0, sizeof(*m));
}

// Makes a deep copy, so the registered and expected lists own separate values. The destination
// must be an empty slot, because its old pointers are overwritten without being freed.
bool
meas_copy(EcidMeas *dst, const EcidMeas *src)
{
    // The flags go in before the values because meas_free picks its descriptor from them if a copy
    // fails halfway.
    dst->extended = src->extended;
    dst->nr = src->nr;
    dst->meas_object = asn1_dup_value(object_type(src->nr), src->meas_object);
    dst->report_config = asn1_dup_value(asn1_type_lte_rrc_ReportConfigToAddMod, src->report_config);
    if (!dst->meas_object || !dst->report_config) {
        meas_free(dst);
        return false;
    }
    return true;
}

void
clear_expected(EcidCtx *c)
{
    for (int i = 0; i < c->exp_count; i++)
        meas_free(&c->exp[i]);
    c->exp_count = 0;
}

// Drops one round of results but keeps the measurement lists. Both scalars return to -1 rather
// than 0, because ecid_ta_type1 takes 0 as a genuine reading.
void
clear_results(EcidCtx *c)
{
    tvk_free(c->mr);
    tvk_free(c->ncells);
    tvk_free(c->inter_rat);
    c->mr = nullptr;
    c->ncells = nullptr;
    c->inter_rat = nullptr;
    c->ncell_count = 0;
    c->inter_rat_count = 0;
    c->rx_tx_time_diff = -1;
    c->current_sfn = -1;
}

// The internal PLMN of an RRC PLMN-Identity; without its MCC the serving
// PLMN's is taken (TS 36.331 6.3.4).
void
plmn_from_rrc(uint8_t out[3], const LteRrc_PLMN_Identity *id, const uint8_t serving[3])
{
    int d[6];
    // Digits sit high nibble first, so MCC digit i is in byte i / 2. These serving digits stay in
    // place when the identity carries no three-digit MCC.
    for (int i = 0; i < 3; i++)
        d[i] = (serving[i / 2] >> (i & 1 ? 0 : 4)) & 15;
    if (id->mcc_present && id->mcc.count == 3)
        for (int i = 0; i < 3; i++)
            d[i] = (int)id->mcc.elems[i] & 15;
    d[3] = d[4] = 0;
    // 15 fills the last digit of a two-digit MNC. MCC 001 with MNC 01 gives the digits 0, 0, 1, 0,
    // 1, 15 and hence the bytes 00 10 1f.
    d[5] = 15;
    const int n = id->mnc.count == 3 ? 3 : 2;
    for (int i = 0; i < n && i < (int)id->mnc.count; i++)
        d[3 + i] = (int)id->mnc.elems[i] & 15;
    for (int i = 0; i < 3; i++)
        out[i] = (uint8_t)(d[2 * i] << 4 | d[2 * i + 1]);
}

// Reads a bit string with the first bit as the most significant one. Ten bits held in the bytes 81
// 40 are 1000000101, which yields 517. Bits past the 64th are ignored.
uint64_t
bits_value(const ASN1BitString *b)
{
    uint64_t v = 0;
    for (uint64_t i = 0; i < b->len && i < 64; i++)
        v = v << 1 | ((b->buf[i >> 3] >> (7 - (i & 7))) & 1);
    return v;
}

// Returns a zeroed entry in a list that is allocated at full capacity on first use, so entries do
// not move as the list grows. Null means the allocation failed or ECID_RESULTS_MAX is reached, and
// the callers then stop adding neighbours.
EcidResult *
result_append(EcidResult **arr, int32_t *count)
{
    if (!*arr) {
        *arr = static_cast<EcidResult *>(tvk_mallocz(sizeof(EcidResult) * ECID_RESULTS_MAX));
        if (!*arr)
            return nullptr;
    }
    if (*count >= ECID_RESULTS_MAX)
        return nullptr;
    EcidResult *r = &(*arr)[(*count)++];
    memset(r, 0, sizeof(*r));
    // -1 marks an unknown tracking area code, which zeroed memory could not tell apart from code
    // 0.
    r->tac = -1;
    return r;
}

// The Rx-Tx time difference is not consulted here. The store step allocates the serving cell's
// entry before it takes that value, so a stored difference implies a non-null mr.
bool
has_results(const EcidCtx *c)
{
    return c->mr || c->ncell_count > 0 || c->inter_rat_count > 0;
}

void
send_reconf(LteUeCtx *ue)
{
    enb_send_rrc_reconfiguration(&ue->c, RRC_RECONF_ECID);
}

} // namespace

// An index outside the table, negative ones included, yields the longest period of 3600000 ms
// instead of reading out of bounds.
int
ecid_periodicity_ms(int index)
{
    if (index < 0 || index >= ECID_PERIODICITY_COUNT)
        return kPeriodicityMs[ECID_PERIODICITY_COUNT - 1];
    return kPeriodicityMs[index];
}

// Builds an idle context that points to the UE but is not yet linked from it; the caller has to
// set ue->ecid_ctx. Null is returned when memory runs out, before the measurement counter is
// touched.
EcidCtx *
ecid_ctx_new(EnbCtx *enb, LteUeCtx *ue, uint32_t routing_id, int transaction_id)
{
    EcidCtx *c = static_cast<EcidCtx *>(tvk_mallocz(sizeof(EcidCtx)));
    if (!c)
        return nullptr;
    c->ue = ue;
    c->state = ECID_STATE_IDLE;
    c->routing_id = routing_id;
    c->transaction_id = transaction_id;
    c->server_meas_id = -1;
    c->rx_tx_time_diff = -1;
    c->current_sfn = -1;
    // The identity cycles through 1 to ECID_MEAS_ID_MAX and skips 0: a counter of 0 gives 1, and a
    // counter at the maximum wraps to 1 again.
    enb->ecid_meas_counter = enb->ecid_meas_counter % ECID_MEAS_ID_MAX + 1;
    c->ran_meas_id = enb->ecid_meas_counter;
    lte_timer_init(&enb->wheel, &c->report_timer, ue_ecid_report_timer_cb, c);
    return c;
}

void
ecid_ctx_clear_registered(EcidCtx *c)
{
    for (int i = 0; i < c->reg_count; i++)
        meas_free(&c->reg[i]);
    c->reg_count = 0;
}

void
ecid_ctx_free(EcidCtx *c)
{
    if (!c)
        return;
    // The timer goes first because its callback receives this context as its argument.
    lte_timer_stop(&c->report_timer);
    tvk_free(c->nr_routing_id);
    ecid_ctx_clear_registered(c);
    clear_expected(c);
    clear_results(c);
    tvk_free(c);
}

// Unlinks the context from the UE before freeing it. Callers that compare ue->ecid_ctx with a
// saved pointer can therefore detect that the context has gone.
void
ue_ecid_ctx_free(LteUeCtx *ue)
{
    EcidCtx *c = ue->ecid_ctx;
    ue->ecid_ctx = nullptr;
    ecid_ctx_free(c);
}

void
ue_ecid_clear_results(LteUeCtx *ue)
{
    if (ue->ecid_ctx)
        clear_results(ue->ecid_ctx);
}

int
ue_meas_config_pending(const LteUeCtx *ue)
{
    // Looks for a reconfiguration transaction that still holds a measurement configuration. While
    // one exists, start and stop only record the wanted state, and ue_ecid_reconf_complete picks
    // it up later.
    for (int i = 0; i < UE_RRC_TRANS_COUNT; i++) {
        const UeRrcTransaction *t = &ue->c.rrc_trans[i];
        if (t->kind == RRC_TRANS_RECONFIGURATION && t->pending.value &&
            t->pending.type == asn1_type_lte_rrc_MeasConfig)
            return 1;
    }
    return 0;
}

void
ue_ecid_start_meas(LteUeCtx *ue)
{
    EcidCtx *c = ue->ecid_ctx;
    if (!c)
        return;
    // Idle doubles as "start wanted": if the pending check below returns early,
    // ue_ecid_reconf_complete finds this state and calls here again.
    c->state = ECID_STATE_IDLE;
    if (ue_meas_config_pending(ue))
        return;
    send_reconf(ue);
    // The reconfiguration may have ended the UE's context with its own.
    if (ue->ecid_ctx != c)
        return;
    c->state = ECID_STATE_RUNNING;
    // The expected list is copied after the reconfiguration call, so it reflects the registered
    // measurements as that call left them.
    enb_init_expected_ecid_rrc_reconf(ue);
}

void
ue_ecid_stop_meas(LteUeCtx *ue)
{
    EcidCtx *c = ue->ecid_ctx;
    if (!c)
        return;
    // The state is set before the pending check so that a postponed stop is remembered.
    // ue_ecid_reconf_complete then re-enters this function, which removes the measurements and
    // frees the context.
    c->state = ECID_STATE_STOPPING;
    lte_timer_stop(&c->report_timer);
    if (ue_meas_config_pending(ue))
        return;
    // A stopping context contributes no measurement: the delta removes them.
    send_reconf(ue);
    ue_ecid_ctx_free(ue);
}

// Resumes whatever start or stop had to wait for an earlier measurement configuration. A running
// context needs nothing here.
void
ue_ecid_reconf_complete(LteUeCtx *ue)
{
    EcidCtx *c = ue->ecid_ctx;
    if (!c || ue_meas_config_pending(ue))
        return;
    if (c->state == ECID_STATE_IDLE)
        ue_ecid_start_meas(ue);
    else if (c->state == ECID_STATE_STOPPING)
        ue_ecid_stop_meas(ue);
}

void
ue_ecid_meas_config_reset(LteUeCtx *ue)
{
    EcidCtx *c = ue->ecid_ctx;
    if (!c)
        return;
    lte_timer_stop(&c->report_timer);
    // A stopping context has no further use for its measurements, so it is freed at once without
    // another reconfiguration.
    if (c->state == ECID_STATE_STOPPING) {
        ue_ecid_ctx_free(ue);
        return;
    }
    // Results gathered so far are discarded and the state returns to idle, so the next completed
    // reconfiguration starts the measurement again. The expected list and the timer are rearmed
    // meanwhile.
    clear_results(c);
    c->state = ECID_STATE_IDLE;
    enb_init_expected_ecid_rrc_reconf(ue);
}

// Registers one object and report configuration pair of a measurement configuration. Both
// identities must exist in it, or the assertion fires. Objects that are neither E-UTRA nor NR are
// ignored, as is a pair that finds the list full.
void
enb_set_ecid_meas_id(EcidCtx *c, const LteRrc_MeasConfig *mc, int obj_id, int rc_id)
{
    const void *obj = nullptr;
    int type = -1, carrier;
    const int found = meas_config_find_meas_object(mc, obj_id, &obj, &type, &carrier);
    const LteRrc_ReportConfigToAddMod *rc = meas_config_find_report_config(mc, rc_id);
    TVK_ASSERT(found && obj && rc);
    const bool nr = type == 5; // measObjectNR-r15
    if ((type != 0 /* measObjectEUTRA */ && !nr) || c->reg_count >= ECID_MEAS_MAX)
        return;
    // This temporary only borrows the two values, which is why it is never passed to meas_free. An
    // object identity above MEAS_OBJECT_ID_MAX is recorded as extended.
    EcidMeas src = {const_cast<void *>(obj), const_cast<LteRrc_ReportConfigToAddMod *>(rc),
                    (uint8_t)(obj_id > MEAS_OBJECT_ID_MAX), (uint8_t)nr};
    // The slot counts only if both values were copied; after a failure it is zeroed and can be
    // reused.
    meas_copy(&c->reg[c->reg_count], &src) && ++c->reg_count;
}

void
enb_init_expected_ecid_rrc_reconf(LteUeCtx *ue)
{
    EcidCtx *c = ue->ecid_ctx;
    if (!c)
        return;
    // The deadline is one reporting period plus a margin, counted from now. Periodicity index 3
    // gives 640 ms plus ECID_REPORT_MARGIN_MS.
    lte_timer_start(&c->report_timer, ue->c.enb->wheel.tick + ecid_periodicity_ms(c->periodicity) +
                                              ECID_REPORT_MARGIN_MS);
    clear_expected(c);
    for (int i = 0; i < c->reg_count; i++)
        if (meas_copy(&c->exp[c->exp_count], &c->reg[i]))
            c->exp_count++;
}

// Ticks off one expected measurement and returns 1, or returns 0 if none matches. Matching is by
// content, not by measurement identity. Equal entries are removed one per call, so each needs its
// own report.
int
enb_recv_ecid_meas_id(EcidCtx *c, const void *obj, int nr, int extended,
                      const LteRrc_ReportConfigToAddMod *rc)
{
    for (int i = 0; i < c->exp_count; i++) {
        EcidMeas *m = &c->exp[i];
        // The flags are compared first because the value comparison is meaningful only between
        // objects of the same ASN.1 type.
        if (m->extended != (extended != 0) || m->nr != (nr != 0) ||
            asn1_compare_value(object_type(m->nr), m->meas_object, obj) != 0 ||
            asn1_compare_value(asn1_type_lte_rrc_ReportConfigToAddMod, m->report_config, rc) != 0)
            continue;
        meas_free(m);
        memmove(&c->exp[i], &c->exp[i + 1], sizeof(c->exp[0]) * (size_t)(c->exp_count - i - 1));
        c->exp_count--;
        // The move leaves a second copy of the last entry's pointers behind the new end. Zeroing
        // it prevents a double free: with three entries and the first removed, slot 2 is cleared.
        memset(&c->exp[c->exp_count], 0, sizeof(c->exp[0]));
        return 1;
    }
    return 0;
}

// Merges one measurement report into the context. Neighbours accumulate over several reports until
// clear_results runs, whereas the serving cell and the time difference are overwritten by the
// latest report.
void
ue_ecid_store_meas_results(LteUeCtx *ue, const LteRrc_MeasResults *r, int carrier)
{
    EcidCtx *c = ue->ecid_ctx;
    if (!c)
        return;
    const LteCell *pcell = ue->c.serv_cells[0]->cell;
    const CellCommon *cc = &pcell->cell_common;
    const uint8_t *plmn = ue->c.enb->plmn;
    // 1. The serving cell.
    if (!c->mr) {
        c->mr = static_cast<EcidResult *>(tvk_mallocz(sizeof(EcidResult)));
        if (!c->mr)
            return;
    }
    EcidResult *mr = c->mr;
    mr->pci = pcell->dl_mod_cfg.n_id_cell;
    mr->carrier = cc->dl_earfcn;
    mr->tac = cc->tac;
    mr->cgi_present = 1;
    memcpy(mr->plmn, plmn, 3);
    mr->cell_id = cc->cell_identity;
    mr->rsrp_present = mr->rsrq_present = 1;
    mr->rsrp = (int32_t)r->measResultPCell.rsrpResult;
    mr->rsrq = (int32_t)r->measResultPCell.rsrqResult;

    // 2. E-UTRA neighbours.
    if (r->measResultNeighCells_present && r->measResultNeighCells.choice == 0) {
        const auto &l = r->measResultNeighCells.u.measResultListEUTRA;
        for (uint64_t i = 0; i < l.count; i++) {
            const LteRrc_MeasResultEUTRA *n = &l.elems[i];
            EcidResult *e = result_append(&c->ncells, &c->ncell_count);
            if (!e)
                break;
            e->pci = (int32_t)n->physCellId;
            e->carrier = carrier;
            // An identity the UE read itself takes precedence over the configured neighbour list.
            // If neither source knows the cell, cgi_present stays 0 and the tracking area code
            // stays -1.
            if (n->cgi_Info_present) {
                plmn_from_rrc(e->plmn, &n->cgi_Info.cellGlobalId.plmn_Identity, plmn);
                e->cell_id = bits_value(&n->cgi_Info.cellGlobalId.cellIdentity);
                e->tac = (int32_t)bits_value(&n->cgi_Info.trackingAreaCode);
                e->cgi_present = 1;
            } else {
                // The lookup may rewrite the EARFCN it is given, so it gets a copy and the entry
                // keeps the carrier that was measured.
                int earfcn = carrier;
                const LteNcell *nc =
                        cell_find_ncell_eutra(const_cast<CellCommon *>(cc), e->pci, &earfcn);
                if (nc) {
                    memcpy(e->plmn, nc->plmn, 3);
                    e->cell_id = nc->cell_id;
                    e->tac = nc->tac;
                    e->cgi_present = 1;
                }
            }
            if (n->measResult.rsrpResult_present) {
                e->rsrp_present = 1;
                e->rsrp = (int32_t)n->measResult.rsrpResult;
            }
            if (n->measResult.rsrqResult_present) {
                e->rsrq_present = 1;
                e->rsrq = (int32_t)n->measResult.rsrqResult;
            }
        }
    }

    // 3. NR neighbours (reported for the NR item of the measurement).
    if (r->measResultNeighCells_present && r->measResultNeighCells.choice == 4) {
        const auto &l = r->measResultNeighCells.u.measResultNeighCellListNR_r15;
        for (uint64_t i = 0; i < l.count; i++) {
            const auto *n = &l.elems[i];
            EcidResult *e = result_append(&c->inter_rat, &c->inter_rat_count);
            if (!e)
                break;
            e->pci = (int32_t)n->pci_r15;
            e->carrier = carrier;
            if (n->measResultCell_r15.rsrpResult_r15_present) {
                e->rsrp_present = 1;
                e->rsrp = (int32_t)n->measResultCell_r15.rsrpResult_r15;
            }
            if (n->measResultCell_r15.rsrqResult_r15_present) {
                e->rsrq_present = 1;
                e->rsrq = (int32_t)n->measResultCell_r15.rsrqResult_r15;
            }
        }
    }

    // 4. The UE Rx-Tx time difference.
    if (r->measResultForECID_r9_present) {
        c->rx_tx_time_diff = (int32_t)r->measResultForECID_r9.ue_RxTxTimeDiffResult_r9;
        c->current_sfn = (int32_t)bits_value(&r->measResultForECID_r9.currentSFN_r9);
    }

    // 5. Everything expected has arrived.
    if (c->exp_count == 0)
        ue_ecid_report_send(ue, 1);
}

// Sends what has been collected. A periodic context then begins a new round and ignores
// stop_after. A one-shot context ends, either through a stop that also reconfigures the UE or,
// with stop_after 0, by being freed directly.
void
ue_ecid_report_send(LteUeCtx *ue, int stop_after)
{
    EcidCtx *c = ue->ecid_ctx;
    if (!c)
        return;
    lte_timer_stop(&c->report_timer);
    if (c->periodic) {
        enb_send_ecid_result(ue, 0);
        // Sending may have ended or replaced the context, so c must not be touched unless the UE
        // still points to it.
        if (ue->ecid_ctx != c)
            return;
        clear_results(c);
        enb_init_expected_ecid_rrc_reconf(ue);
        return;
    }
    enb_send_ecid_result(ue, 1);
    if (ue->ecid_ctx != c)
        return;
    if (stop_after)
        ue_ecid_stop_meas(ue);
    else
        ue_ecid_ctx_free(ue);
}

void
ue_ecid_report_timer_cb(void *opaque, Timer *)
{
    EcidCtx *c = static_cast<EcidCtx *>(opaque);
    LteUeCtx *ue = c->ue;
    // At the deadline a partial set of results is still reported. Only when nothing was stored
    // does the server get a failure indication, after which the measurement is stopped, a periodic
    // one included.
    if (has_results(c)) {
        ue_ecid_report_send(ue, 1);
        return;
    }
    enb_send_ecid_failure_indication(ue, POS_CAUSE_RN_REQUESTED_ITEM_TEMPORARILY_NOT_AVAILABLE);
    if (ue->ecid_ctx == c)
        ue_ecid_stop_meas(ue);
}

/* ---- Timing advance (TS 36.133 10.3) ---- */

int64_t
ecid_ue_rxtx_ts(int r)
{
    // TS 36.133 9.1.9.3: 2 Ts steps up to 4096 Ts, 8 Ts steps above.
    return r <= 2048 ? 2 * (int64_t)r : 8 * (int64_t)r - 12288;
}

// Maps a time in Ts to a report value from 0 to 7690, in steps of 2 Ts below 4097 and 8 Ts above.
// For example 4096 gives 2048, 4104 gives 2049 and 49231 gives 7689.
int
ecid_ta_map(int64_t t)
{
    if (t < 2)
        return 0;
    if (t > 49231)
        return 7690;
    if (t < 4097)
        return (int)(t / 2);
    return (int)((t - 4096) / 8 + 2048);
}

// Adds the UE's Rx-Tx difference to the base station's own. A UE report of 100 is 200 Ts and a
// mean of 2.5 units is 40 Ts, so the sum of 240 maps to 120. A missing report or an empty
// accumulator contributes 0.
int
ecid_ta_type1(const LteUeCtx *ue)
{
    const EcidCtx *c = ue->ecid_ctx;
    const int64_t ue_ts = c && c->rx_tx_time_diff >= 0 ? ecid_ue_rxtx_ts(c->rx_tx_time_diff) : 0;
    // The eNB Rx-Tx difference is the UE's timing advance: 16 Ts per unit.
    const double mean = ue->ta_accum.count > 0 ? ue->ta_accum.sum / ue->ta_accum.count : 0.0;
    const int64_t enb_ts = (int64_t)lround(16.0 * mean);
    return ecid_ta_map(ue_ts + enb_ts);
}

// Uses only the timing advance stored as ra_ta, at 16 Ts per unit: a value of 10 is 160 Ts and
// maps to 80.
int
ecid_ta_type2(const LteUeCtx *ue)
{
    return ecid_ta_map(16 * (int64_t)ue->ra_ta);
}
