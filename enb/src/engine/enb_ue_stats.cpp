// UE statistics records, their reset and merge, the UE lines of the status
// display and the remote-API `ue_get`.
#include "enb/engine/enb_ue_stats.h"

#include "common/json_field.h"
#include "common/lte_util.h"
#include "enb/engine/enb_stats.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/nb_cell/nb_ue.h"
#include "libcutils/alloc.h"
#include "libcutils/cutils.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace
{

// Lists are circular with the head as sentinel, so a walk ends on returning to the head. The null
// test also ends it on a head whose next is still zero. The step reads p->next after the body has
// run, so the body must not unlink or free the current node.
#define FOR_LIST(p, head) for (ListHead *p = (head)->next; p && p != (head); p = p->next)

// Display output: @p opaque is the StatusDisplay.
void
line_out(void *opaque, const char *format, ...)
{
    // Gives the table code a printf-style callback: UeTable carries this function and the display
    // pointer as an opaque pair, and the arguments go on through the va_list form.
    va_list ap;
    va_start(ap, format);
    display_vprintf(static_cast<StatusDisplay *>(opaque), format, ap);
    va_end(ap);
}

// Combines two accumulators as if every sample had gone into one. It is a template because both
// the integer records and the floating-point MER records pass through it. The variance input sum2
// adds up like the plain sum, so no samples need to be kept.
template <typename A>
void
merge_acc(A *into, const A *from)
{
    if (from->count == 0)
        return;
    // An empty target takes a plain copy, because its min and max are not real samples. Merging
    // min 5, max 9 into a zeroed record field by field would leave min at 0; the copy gives 5.
    if (into->count == 0) {
        *into = *from;
        return;
    }
    if (from->min < into->min)
        into->min = from->min;
    if (from->max > into->max)
        into->max = from->max;
    into->sum += from->sum;
    into->sum2 += from->sum2;
    into->count += from->count;
}

// Same rules as merge_acc, for the turbo iteration record, which is merged without a sum of
// squares.
void
merge_iter(UeIterAcc *into, const UeIterAcc *from)
{
    if (from->count == 0)
        return;
    if (into->count == 0) {
        *into = *from;
        return;
    }
    if (from->min < into->min)
        into->min = from->min;
    if (from->max > into->max)
        into->max = from->max;
    into->sum += from->sum;
    into->count += from->count;
}

// What a serving cell shows besides its statistics.
UeInstant
sc_instant(const LteUeCtx *ue, const UeServCell *sc)
{
    UeInstant v = {};
    v.cqi = sc->wb_cqi;
    // A rank of 0 is turned into 1, so the minimum taken across serving cells in enb_print_ue_line
    // cannot fall to 0 through a cell that has none yet.
    v.ri = sc->ri ? sc->ri : 1;
    // Uplink values count as valid once at least one CRC result, good or bad, has been recorded.
    // Callers use this flag to decide whether the cell counts as an uplink carrier and whether
    // uplink fields are reported.
    v.pusch_valid = (sc->ul_crc_ok + sc->ul_crc_fail) > 0;
    v.pusch_snr = sc->ul_snr_raw;
    // EPRE is held per UE, not per serving cell, so it is attributed to serving cell index 0 and
    // the others get 0.
    v.epre = sc->serv_cell_index == 0 ? ue->pusch_epre : 0.0f;
    v.phr_valid = sc->phr_received;
    v.phr = sc->phr_db;
    // The power class also comes from the UE, so each of its serving cells shows the same value.
    v.p_ue = ue->pcell_power_class;
    v.path_loss = sc->path_loss;
    return v;
}

// Converts bytes to bits (x8) and scales by 1000 for an elapsed time in milliseconds: 125000 bytes
// over 1000 ms gives 1000000 bit/s. A zero or negative elapsed time returns -1 instead of
// dividing, and the check also keeps the unsigned cast from turning a negative value into a huge
// one.
int64_t
brate_of(uint64_t bytes, int elapsed)
{
    return elapsed > 0 ? (int64_t)(bytes * 8000 / (uint64_t)elapsed) : -1;
}

// The statistics part of a line (everything after "%5u %03x %04x").
void
print_stats_part(UeTable *t, const UeCellStats *st, int dl_count, int ul_count, const char *cqi_ri,
                 const UeInstant *v, int nb_iot, int elapsed)
{
    char buf[32];
    // Prints an average in a five-character column. The dash for an empty record has the same
    // width, which keeps the columns aligned, and the count test avoids a division by zero.
    auto mcs = [&](const UeStatAcc *a) {
        if (a->count == 0) {
            t->print(t->opaque, "    -");
        } else {
            snprintf(buf, sizeof(buf), "%4.1f", (double)a->sum / a->count);
            t->print(t->opaque, " %4s", buf);
        }
    };
    t->print(t->opaque, " %1d%s", dl_count, cqi_ri);
    mcs(&st->dl_mcs);
    enb_ue_table_value(t, (int)st->dl_retx, (int)st->dl_tx, brate_of(st->dl_bytes, elapsed));
    t->print(t->opaque, " %1d %4.1f", ul_count, v->pusch_snr);
    // NB-IoT lines show a dash here whatever the record holds, as they do for the power headroom
    // and path loss columns below.
    if (!nb_iot && st->pucch1_snr_valid)
        t->print(t->opaque, " %4.1f", st->pucch1_snr);
    else
        t->print(t->opaque, "    -");
    if (st->ul_n_layer.count >= 1)
        t->print(t->opaque, " %1.1f", (double)st->ul_n_layer.sum / st->ul_n_layer.count);
    else
        t->print(t->opaque, "   -");
    mcs(&st->ul_mcs);
    enb_ue_table_value(t, (int)st->ul_retx, (int)st->ul_tx, brate_of(st->ul_bytes, elapsed));
    // Shown as min/average/max, for example 2/3.5/8. The text is built in buf first so that the
    // whole group can be right-aligned as one eight-character column.
    if (st->turbo_iter.count)
        snprintf(buf, sizeof(buf), "%d/%0.1f/%d", st->turbo_iter.min,
                 (double)st->turbo_iter.sum / st->turbo_iter.count, st->turbo_iter.max);
    else
        snprintf(buf, sizeof(buf), "-");
    t->print(t->opaque, " %8s", buf);
    if (!nb_iot && v->phr_valid)
        t->print(t->opaque, " %3d %3.0f", v->phr, v->path_loss);
    else
        t->print(t->opaque, " %3s %3s", "-", "-");
    if (st->ta.count) {
        double ta = st->ta.sum / st->ta.count;
        // The average is clamped to -9..9 so that it fits the four-character column: -12.3 is
        // shown as -9.0. Both branches end the line, so nothing may be printed for this UE
        // afterwards.
        ta = ta < -9 ? -9 : ta > 9 ? 9 : ta;
        t->print(t->opaque, " %4.1f\n", ta);
    } else {
        t->print(t->opaque, " %4s\n", "-");
    }
}

// Applies the display's filters and prints the header when due.
bool
line_start(EnbCtx *enb, UeTable *t, const UECommon *ue, const UeCellStats *st, int elapsed)
{
    // Returns false when the UE must not be shown, and the caller then prints nothing. A null st
    // stands for a UE without statistics, as on the stopped and disconnected lines.
    StatusDisplay *d = &enb->display;
    const DisplayUeParams *f = &d->p.ue;
    t->print = line_out;
    t->opaque = d;
    t->cell_id = -1;
    t->cqi_threshold = -1;
    t->brate_threshold = -1;
    t->ratio_mode = (uint8_t)f->percent;
    // The line counter lives in the display between UEs. It is loaded into the table here and
    // written back after the header call, so the header logic sees a count that runs across the
    // separate UeTable objects.
    t->printed = d->line_count;
    // A negative ue_id in the filter means all UEs.
    if (f->ue_id >= 0 && f->ue_id != ue->enb_ue_id)
        return false;
    // One direction reaching the threshold is enough. With tx_count 10, a UE with 12 downlink and
    // 0 uplink transmissions is kept, while one with 9 and 9 is dropped. A UE without statistics
    // fails this filter.
    if (f->tx_count >= 1 &&
        (!st || (st->dl_tx < (uint32_t)f->tx_count && st->ul_tx < (uint32_t)f->tx_count)))
        return false;
    // As above, either direction may satisfy the threshold, and a UE without statistics is
    // dropped. When elapsed is not positive both rates are -1, so an active bitrate filter hides
    // the UE.
    if (f->bitrate >= 1) {
        if (!st) {
            if (f->tx_count < 1)
                return false;
        } else if (brate_of(st->dl_bytes, elapsed) < f->bitrate &&
                   brate_of(st->ul_bytes, elapsed) < f->bitrate) {
            return false;
        }
    }
    UeTableRow row = {0, 0, 0, 0};
    // Runs after the filters so that a UE that is filtered out cannot cause a header to be
    // printed.
    if (!enb_ue_table_header(t, -1, &row))
        return false;
    d->line_count = t->printed;
    return true;
}

} // namespace

/* ---- Records ---- */

void
ue_stat_acc_add(UeStatAcc *a, int32_t v)
{
    // The first sample sets both min and max, since the zeros of a cleared record are not samples.
    // Adding 10 and then 14 gives min 10, max 14, sum 24, sum2 296 and count 2.
    if (a->count == 0 || v < a->min)
        a->min = v;
    if (a->count == 0 || v > a->max)
        a->max = v;
    a->sum += v;
    // The cast comes before the multiplication so that the square is computed in 64 bits and
    // cannot overflow a 32-bit int.
    a->sum2 += (int64_t)v * v;
    a->count++;
}

// Starts a new measuring interval. The PUCCH SNR and its valid flag are left alone, so the last
// reading survives a reset. With a null enb the start tick becomes 0.
void
ue_cell_stats_reset(EnbCtx *enb, CellCommon *cell, UeCellStats *st)
{
    st->reset_tick = enb ? enb->tti : 0;
    memset(&st->turbo_iter, 0, sizeof(st->turbo_iter));
    memset(&st->ul_mcs, 0, sizeof(st->ul_mcs));
    memset(&st->ul_n_layer, 0, sizeof(st->ul_n_layer));
    memset(&st->dl_mcs, 0, sizeof(st->dl_mcs));
    memset(&st->ta, 0, sizeof(st->ta));
    // The MER records are cleared only where the cell computes them; a null cell means it is not
    // known, so they are cleared as well.
    if (!cell || cell->compute_mer)
        memset(st->ul_mer, 0, sizeof(st->ul_mer));
    st->dl_bytes = st->ul_bytes = 0;
    st->dl_tx = st->ul_tx = st->dl_err = st->ul_err = st->dl_retx = st->ul_retx = 0;
}

// Adds one record to another and leaves the source untouched. The target keeps its own reset_tick,
// so the merged figures count as starting at the target's last reset. The cell only decides
// whether the MER records take part, and should be the one the source belongs to.
void
ue_cell_stats_merge(CellCommon *cell, UeCellStats *into, const UeCellStats *from)
{
    merge_iter(&into->turbo_iter, &from->turbo_iter);
    merge_acc(&into->ul_mcs, &from->ul_mcs);
    merge_acc(&into->ul_n_layer, &from->ul_n_layer);
    merge_acc(&into->dl_mcs, &from->dl_mcs);
    merge_acc(&into->ta, &from->ta);
    if (!cell || cell->compute_mer)
        for (int i = 0; i < UE_MER_MODULATIONS; i++)
            merge_acc(&into->ul_mer[i], &from->ul_mer[i]);
    into->dl_bytes += from->dl_bytes;
    into->ul_bytes += from->ul_bytes;
    into->dl_tx += from->dl_tx;
    into->ul_tx += from->ul_tx;
    into->dl_err += from->dl_err;
    into->ul_err += from->ul_err;
    into->dl_retx += from->dl_retx;
    into->ul_retx += from->ul_retx;
    // An SNR cannot be summed like the counters, so the first valid value wins. On the combined
    // display line, the primary cell's reading is therefore kept and a secondary cell only fills
    // in when there is none.
    if (!into->pucch1_snr_valid && from->pucch1_snr_valid) {
        into->pucch1_snr = from->pucch1_snr;
        into->pucch1_snr_valid = 1;
    }
}

// Bounds-checked access to a UE's record for one serving cell index. The type test must come
// before lte_ue is used, and null is returned for a null UE, another type or an index outside the
// table, so callers test the result.
UeCellStats *
ue_cell_stats_of(UECommon *ue, int idx)
{
    if (!ue || ue->type != UE_TYPE_LTE || idx < 0 || idx >= UE_CELL_STATS_MAX)
        return nullptr;
    return &lte_ue(ue)->sc_stats[idx];
}

void
enb_ue_stats_reset_all(EnbCtx *enb)
{
    for (int i = 0; i < enb->lte_cell_count; i++) {
        CellCommon *cell = &enb->lte_cells[i]->cell_common;
        FOR_LIST(q, &cell->ue_list)
        {
            UECommon *ue = reinterpret_cast<UECommon *>(q);
            if (ue->type != UE_TYPE_LTE)
                continue;
            // All serving cells of the UE are reset, not just the cell being walked. Each record
            // is reset with its own cell, since compute_mer may differ between cells. Slots may be
            // null.
            for (int k = 0; k < ue->serv_cell_count; k++) {
                UeServCell *sc = ue->serv_cells[k];
                UeCellStats *st = sc ? ue_cell_stats_of(ue, sc->serv_cell_index) : nullptr;
                if (st)
                    ue_cell_stats_reset(enb, &sc->cell->cell_common, st);
            }
        }
    }
    FOR_LIST(p, &enb->nb_cell_list)
    {
        // The list node is embedded in CellCommon as kind_link, so the member's offset is
        // subtracted to get back to the enclosing cell. A plain cast, as used for the UE nodes,
        // would be wrong here.
        CellCommon *cell = reinterpret_cast<CellCommon *>(reinterpret_cast<char *>(p) -
                                                          offsetof(CellCommon, kind_link));
        FOR_LIST(q, &cell->ue_list)
        {
            UECommon *ue = reinterpret_cast<UECommon *>(q);
            if (ue->type == UE_TYPE_NBIOT)
                nb_ue_stats_reset(enb, cell, reinterpret_cast<NbUeCtx *>(ue));
        }
    }
    // NR cells add nothing in this version.
}

void
nb_ue_stats_reset(EnbCtx *enb, CellCommon *cell, NbUeCtx *ue)
{
    ue_cell_stats_reset(enb, cell, &ue->stats);
}

/* ---- Display lines ---- */

void
enb_print_ue_line(EnbCtx *enb, UECommon *ue, CellCommon *cell, int elapsed)
{
    // A negative cell filter gives one line combining all serving cells; otherwise the line
    // describes the matching serving cell alone.
    const int f = enb->display.p.ue.cell_id;
    UeTable t;
    // These UEs get a short line with identity and state only. They are handled before the LTE and
    // serving cell checks, since the line needs neither.
    if (ue->state == UE_STATE_STOPPED || ue->state == UE_STATE_DISCONNECTED) {
        if (f >= 0 && f != cell->cell_id)
            return;
        if (!line_start(enb, &t, ue, nullptr, elapsed))
            return;
        t.print(t.opaque, "%5u %03x %04x", (unsigned)ue->enb_ue_id, cell->cell_id, ue->rnti);
        t.print(t.opaque, ue->state == UE_STATE_STOPPED ? " [stopped]\n" : " [disconnected]\n");
        return;
    }
    if (ue->type != UE_TYPE_LTE || ue->serv_cell_count <= 0 || !ue->serv_cells[0])
        return;
    LteUeCtx *lue = lte_ue(ue);
    // A local copy, so that merging the other cells below does not alter the live counters.
    UeCellStats st = {};
    UeInstant v;
    int dl_count = 1, ul_count = 1;
    if (f < 0) {
        UeServCell *p = ue->serv_cells[0];
        const UeCellStats *s0 = ue_cell_stats_of(ue, p->serv_cell_index);
        if (s0)
            st = *s0;
        v = sc_instant(lue, p);
        for (int k = 1; k < ue->serv_cell_count; k++) {
            UeServCell *sc = ue->serv_cells[k];
            if (!sc)
                continue;
            const UeInstant w = sc_instant(lue, sc);
            // Only active secondary cells raise the carrier counts and take part in the CQI and
            // rank minimum: 12 on the primary and 9 on an active secondary shows 9. The remaining
            // instant values stay those of the primary cell.
            if (sc->active) {
                dl_count++;
                if (w.pusch_valid)
                    ul_count++;
                v.cqi = w.cqi < v.cqi ? w.cqi : v.cqi;
                v.ri = w.ri < v.ri ? w.ri : v.ri;
            }
            // Merged whether or not the cell is active, so traffic counted before a deactivation
            // stays in the totals.
            const UeCellStats *sk = ue_cell_stats_of(ue, sc->serv_cell_index);
            if (sk)
                ue_cell_stats_merge(&sc->cell->cell_common, &st, sk);
        }
    } else {
        // Any serving cell may match the filter, including a secondary one, whether active or not.
        // The carrier counts then stay at 1.
        UeServCell *found = nullptr;
        for (int k = 0; k < ue->serv_cell_count; k++)
            if (ue->serv_cells[k] && ue->serv_cells[k]->cell->cell_common.cell_id == f)
                found = ue->serv_cells[k];
        if (!found)
            return;
        const UeCellStats *s0 = ue_cell_stats_of(ue, found->serv_cell_index);
        if (s0)
            st = *s0;
        v = sc_instant(lue, found);
    }
    // Called after the merge so that the transmission and bitrate thresholds apply to the figures
    // that will be shown.
    if (!line_start(enb, &t, ue, &st, elapsed))
        return;
    t.print(t.opaque, "%5u %03x %04x", (unsigned)ue->enb_ue_id, cell->cell_id, ue->rnti);
    char cr[16];
    snprintf(cr, sizeof(cr), " %3d %2d", v.cqi, v.ri);
    print_stats_part(&t, &st, dl_count, ul_count, cr, &v, 0, elapsed);
}

void
nb_print_ue_line(EnbCtx *enb, UECommon *ue, CellCommon *cell, int elapsed)
{
    const int f = enb->display.p.ue.cell_id;
    // An NB-IoT UE line belongs to this one cell, so the cell filter can be settled before
    // anything else.
    if (f >= 0 && f != cell->cell_id)
        return;
    UeTable t;
    if (ue->state == UE_STATE_STOPPED || ue->state == UE_STATE_DISCONNECTED) {
        if (!line_start(enb, &t, ue, nullptr, elapsed))
            return;
        t.print(t.opaque, "%5u %03x %04x", (unsigned)ue->enb_ue_id, cell->cell_id, ue->rnti);
        t.print(t.opaque, ue->state == UE_STATE_STOPPED ? " [stopped]\n" : " [disconnected]\n");
        return;
    }
    // Starts zeroed, so a UE of another type in this list is shown with empty columns and its
    // memory is not read as an NbUeCtx.
    UeCellStats st = {};
    if (ue->type == UE_TYPE_NBIOT)
        st = reinterpret_cast<NbUeCtx *>(ue)->stats;
    if (!line_start(enb, &t, ue, &st, elapsed))
        return;
    t.print(t.opaque, "%5u %03x %04x", (unsigned)ue->enb_ue_id, cell->cell_id, ue->rnti);
    UeInstant v = {};
    if (ue->type == UE_TYPE_NBIOT)
        v.pusch_snr = reinterpret_cast<NbUeCtx *>(ue)->ul_snr_filt;
    // The dashes take seven characters, the same width as the CQI and rank text on LTE lines. The
    // other instant values stay zero, and the NB-IoT flag makes the headroom columns show dashes.
    print_stats_part(&t, &st, 1, 1, "   -  -", &v, 1, elapsed);
}

/* ---- ue_get ---- */

namespace
{

// Appends a zeroed row, or returns null with the count unchanged if the array cannot grow. Growing
// may move the array, so a row pointer must not be used after the next call.
UeGetEntry *
add_row(UeGetState *s)
{
    if (s->count >= s->capacity &&
        tvk_array_grow(reinterpret_cast<void **>(&s->rows), sizeof(UeGetEntry), &s->capacity,
                       s->count + 1, 1) < 0)
        return nullptr;
    UeGetEntry *e = &s->rows[s->count++];
    memset(e, 0, sizeof(*e));
    // Here -1 means absent: row_to_json leaves out the CQI, the ranks and the BWP pairs while they
    // are negative, whereas 0 would be written out.
    e->cqi = e->ri = e->ul_rank = e->ue_ul_bwp_id = e->ul_bwp_id = e->ue_dl_bwp_id = e->dl_bwp_id =
            -1;
    return e;
}

// Stopped UEs count too, so ue_get still reports them with full rows although the display gives
// them only a short line.
bool
ue_conn_set_up(const UECommon *ue)
{
    return ue->state == UE_STATE_CONNECTED || ue->state == UE_STATE_STOPPED;
}

// The core network's identifier of an E-UTRA UE (LTE or NB-IoT), once known.
void
collect_cn_id(UeGetEntry *e, UECommon *ue)
{
    // The type test guards the lte_ue access that follows, which serves both E-UTRA types.
    if (ue->type != UE_TYPE_LTE && ue->type != UE_TYPE_NBIOT)
        return;
    const LteUeCtx *l = lte_ue(ue);
    // The core network type selects which known flag is tested and which identifier is copied, so
    // the two choices must stay in step. Until the identifier is known, has_cn_id stays 0 and the
    // reply omits it.
    if (ue->cn_5gc ? l->amf_ue_id_known : l->mme_ue_id_known) {
        e->has_cn_id = 1;
        e->cn_ue_id = ue->cn_5gc ? l->amf_ue_id : l->mme_ue_id;
    }
}

// Fills one of the two lists, depending on the core network. The collected records belong to the
// row and are released by rows_free.
void
collect_lists(UeGetEntry *e, UECommon *ue)
{
    if (ue->cn_5gc) {
        e->is_5gc = 1;
        e->flows.short_form = 1;
        if (ue_conn_set_up(ue))
            ue_collect_qos_flows(ue, &e->flows);
    } else {
        e->erabs.short_form = 1;
        if (ue_conn_set_up(ue))
            ue_collect_erabs(ue, &e->erabs);
    }
}

// Writes one row per reported serving cell. The first row of a UE carries its identity and the
// following ones only cell data, so the rows of a UE must stay adjacent and in order for the reply
// to group them.
void
collect_lte_cell(EnbCtx *enb, UeGetState *s, CellCommon *cell)
{
    FOR_LIST(q, &cell->ue_list)
    {
        UECommon *ue = reinterpret_cast<UECommon *>(q);
        if (ue->type != UE_TYPE_LTE || !ue_conn_set_up(ue))
            continue;
        if (s->ue_id >= 0 && ue->enb_ue_id != s->ue_id)
            continue;
        LteUeCtx *lue = lte_ue(ue);
        // A flag rather than a test for k == 0, because slot 0 may be null and the identity must
        // then go into the next row that is written.
        bool first = true;
        for (int k = 0; k < ue->serv_cell_count; k++) {
            UeServCell *sc = ue->serv_cells[k];
            // Slot 0 is reported whatever its active flag says; secondary cells only while active.
            // A UE with three cells, one secondary inactive, gives two rows.
            if (!sc || (k > 0 && !sc->active))
                continue;
            UeGetEntry *e = add_row(s);
            if (!e)
                return;
            if (first) {
                e->ue_id = (uint32_t)ue->enb_ue_id;
                collect_cn_id(e, ue);
                UECommon *peer = ue_get_mrdc_peer(ue);
                if (peer) {
                    e->has_linked = 1;
                    e->linked_id = (uint32_t)peer->enb_ue_id;
                }
                e->rnti = ue->rnti;
                e->initial_ta = lue->ra_ta;
                e->catm = lue->lte_m_ind;
            } else {
                // Marks a continuation row, which the reply attaches to the UE row before it. A
                // value of 0 would not do, as it is a valid UE id.
                e->ue_id = 0xFFFFFFFFu;
            }
            e->cell_id = sc->cell->cell_common.cell_id;
            if (s->stats) {
                const UeInstant v = sc_instant(lue, sc);
                e->cqi = (int8_t)v.cqi;
                e->ri = (int8_t)v.ri;
                e->ue_dl_bwp_id = -1;
                if (v.pusch_valid) {
                    e->ul_rank = 1;
                    e->ue_ul_bwp_id = -1;
                    e->pusch_valid = 1;
                    e->pusch_snr = v.pusch_snr;
                    e->epre = v.epre;
                    if (v.phr_valid) {
                        e->phr_valid = 1;
                        e->ul_phr = (int8_t)v.phr;
                        e->ul_path_loss = v.path_loss;
                        e->p_ue = (int8_t)v.p_ue;
                    }
                }
                UeCellStats *st = ue_cell_stats_of(ue, sc->serv_cell_index);
                if (st) {
                    e->stats = *st;
                    // In the copied record, reset_tick changes meaning: it holds the ticks since
                    // the last reset instead of the tick of the reset. A reset at 14000 read at
                    // 15000 gives 1000, which row_to_json passes on as the duration.
                    e->stats.reset_tick = enb->tti - st->reset_tick;
                    e->has_stats = 1;
                    // Reading with stats consumes the counters, so each such request reports the
                    // interval since the previous reset. This must follow the copy and the
                    // subtraction, as it overwrites both the counters and the start tick.
                    ue_cell_stats_reset(enb, &sc->cell->cell_common, st);
                }
                // Bearers belong to the UE and not to a cell, so they are collected once, in its
                // first row.
                if (first)
                    collect_lists(e, ue);
            }
            first = false;
        }
    }
}

// An NB-IoT UE has a single statistics record and gives exactly one row, so each row here is a
// first row with identity. The filters match those of collect_lte_cell.
void
nb_collect_cell(EnbCtx *enb, UeGetState *s, CellCommon *cell)
{
    FOR_LIST(q, &cell->ue_list)
    {
        UECommon *ue = reinterpret_cast<UECommon *>(q);
        if (!ue_conn_set_up(ue) || (s->ue_id >= 0 && ue->enb_ue_id != s->ue_id))
            continue;
        UeGetEntry *e = add_row(s);
        if (!e)
            return;
        e->ue_id = (uint32_t)ue->enb_ue_id;
        collect_cn_id(e, ue);
        e->rnti = ue->rnti;
        if (ue->type == UE_TYPE_NBIOT)
            e->initial_ta = reinterpret_cast<const NbUeCtx *>(ue)->ra_ta;
        e->cell_id = cell->cell_id;
        if (s->stats) {
            e->has_stats = 1;
            if (ue->type == UE_TYPE_NBIOT) {
                NbUeCtx *nu = reinterpret_cast<NbUeCtx *>(ue);
                e->stats = nu->stats;
                // As for LTE, the copy gets the elapsed ticks before the reset below overwrites
                // the start tick.
                e->stats.reset_tick = enb->tti - nu->stats.reset_tick;
                nb_ue_stats_reset(enb, cell, nu);
            }
            collect_lists(e, ue);
        }
    }
}

void
row_to_json(JSONValue *o, const UeGetEntry *e, int stats)
{
    json_object_set(o, "cell_id", json_new_uint(e->cell_id));
    if (stats && e->has_stats) {
        // The counters are moved into the cell snapshot type so that the shared traffic helper can
        // write them. Fields not set here stay zero.
        CellStatsSnapshot t = {};
        t.dl_bytes = e->stats.dl_bytes;
        t.ul_bytes = e->stats.ul_bytes;
        t.dl_tx = e->stats.dl_tx;
        t.ul_tx = e->stats.ul_tx;
        t.dl_err = e->stats.dl_err;
        t.ul_err = e->stats.ul_err;
        t.dl_retx = e->stats.dl_retx;
        t.ul_retx = e->stats.ul_retx;
        json_add_traffic_stats(o, &t, e->stats.reset_tick);
        if (e->stats.pucch1_snr_valid)
            json_object_set(o, "pucch1_snr", json_new_number_rounded(e->stats.pucch1_snr, 1));
    }
    if (e->pusch_valid) {
        json_object_set(o, "pusch_snr", json_new_number_rounded(e->pusch_snr, 1));
        json_object_set(o, "epre", json_new_number_rounded(e->epre, 1));
        // Nested because headroom is only collected along with valid uplink data; a row never has
        // phr_valid without pusch_valid.
        if (e->phr_valid) {
            json_object_set(o, "ul_phr", json_new_int(e->ul_phr));
            json_object_set(o, "ul_path_loss", json_new_number_rounded(e->ul_path_loss, 1));
            json_object_set(o, "p_ue", json_new_int(e->p_ue));
        }
    }
    if (e->ul_rank >= 0)
        json_object_set(o, "ul_rank", json_new_int(e->ul_rank));
    if (e->ue_ul_bwp_id >= 0) {
        json_object_set(o, "ue_ul_bwp_id", json_new_int(e->ue_ul_bwp_id));
        json_object_set(o, "ul_bwp_id", json_new_int(e->ul_bwp_id));
    }
    if (stats && e->has_stats) {
        const UeCellStats *st = &e->stats;
        // Writes an average with one decimal, or no key at all for an empty record. A missing key
        // thus means no samples, which differs from an average of 0.
        auto avg = [&](const char *name, const UeStatAcc *a) {
            if (a->count)
                json_object_set(o, name, json_new_number_rounded((double)a->sum / a->count, 1));
        };
        avg("dl_mcs", &st->dl_mcs);
        avg("ul_mcs", &st->ul_mcs);
        avg("ul_n_layer", &st->ul_n_layer);
        if (st->turbo_iter.count) {
            json_object_set(o, "turbo_decoder_min", json_new_int(st->turbo_iter.min));
            json_object_set(
                    o, "turbo_decoder_avg",
                    json_new_number_rounded((double)st->turbo_iter.sum / st->turbo_iter.count, 3));
            json_object_set(o, "turbo_decoder_max", json_new_int(st->turbo_iter.max));
        }
        // Indexed in step with ul_mer, so the order of the names must follow the order of the
        // records. The names become part of the JSON keys, as in ul_mer_qpsk_avg.
        static const char *const mod[UE_MER_MODULATIONS] = {"bpsk",  "qpsk",   "16QAM",
                                                            "64qam", "256qam", "1024qam"};
        for (int m = 0; m < UE_MER_MODULATIONS; m++) {
            const UeStatAccD *a = &st->ul_mer[m];
            if (!a->count)
                continue;
            char n[40];
            snprintf(n, sizeof(n), "ul_mer_%s_min", mod[m]);
            json_object_set(o, n, json_new_number_rounded(a->min, 1));
            snprintf(n, sizeof(n), "ul_mer_%s_max", mod[m]);
            json_object_set(o, n, json_new_number_rounded(a->max, 1));
            snprintf(n, sizeof(n), "ul_mer_%s_avg", mod[m]);
            json_object_set(o, n, json_new_number_rounded(a->sum / a->count, 1));
        }
    }
    if (e->cqi >= 0)
        json_object_set(o, "cqi", json_new_int(e->cqi));
    if (e->ri >= 0)
        json_object_set(o, "ri", json_new_int(e->ri));
    if (e->ue_dl_bwp_id >= 0) {
        json_object_set(o, "ue_dl_bwp_id", json_new_int(e->ue_dl_bwp_id));
        json_object_set(o, "dl_bwp_id", json_new_int(e->dl_bwp_id));
    }
    // The initial timing advance is a property of the UE, so it is written only with the row that
    // carries the identity.
    if (e->ue_id != 0xFFFFFFFFu)
        json_object_set(o, "initial_ta", json_new_int(e->initial_ta));
}

// The lists inside the rows must be freed before the array that holds their pointers. Clearing the
// pointer and both counts leaves an empty state that add_row could fill again.
void
rows_free(UeGetState *s)
{
    for (int i = 0; i < s->count; i++) {
        tvk_free(s->rows[i].erabs.rec);
        tvk_free(s->rows[i].flows.rec);
    }
    tvk_free(s->rows);
    s->rows = nullptr;
    s->count = s->capacity = 0;
}

} // namespace

// Runs in phases on state kept in req->priv. The main phase is called repeatedly and collects one
// cell per call, the reply phase turns the rows into JSON, and the release phase frees them.
void
enb_ue_get(ComRequest *req, int type)
{
    EnbCtx *enb = static_cast<EnbCtx *>(req->opaque);
    UeGetState *s = static_cast<UeGetState *>(req->priv);
    if (!enb || !s)
        return;
    switch (type) {
    case COM_CALL_MAIN: {
        int ue_id = -1, stats = 0;
        // The parameters are parsed again on each main call, with the same result. The default of
        // -1 lies outside the accepted range and means all UEs.
        if (json_get_int_range_opt(req->msg, "ue_id", 0, 16777215, -1, &ue_id) < 0 ||
            json_get_bool_opt(req->msg, "stats", 0, &stats) < 0) {
            com_msg_set_error(req, nullptr);
            return;
        }
        s->ue_id = ue_id;
        s->stats = stats;
        ListHead *lte = &enb->lte_cell_list, *nb = &enb->nb_cell_list;
        // A null cursor means the walk has not started, and a cursor equal to the head means it is
        // finished. On an empty list, next is the head itself, so the walk is finished at once.
        if (!s->lte_cursor)
            s->lte_cursor = lte->next;
        if (s->lte_cursor && s->lte_cursor != lte) {
            ListHead *p = static_cast<ListHead *>(s->lte_cursor);
            collect_lte_cell(enb, s,
                             reinterpret_cast<CellCommon *>(reinterpret_cast<char *>(p) -
                                                            offsetof(CellCommon, kind_link)));
            // Moved on before the retry so that the next call takes the following cell. With two
            // LTE cells and one NB-IoT cell, three calls collect and a fourth finds both cursors
            // at their heads and completes.
            s->lte_cursor = p->next;
            com_info_retry1(req, 0);
            return;
        }
        // Reached only once the LTE walk has finished, so LTE rows come before NB-IoT rows in the
        // reply.
        if (!s->nb_cursor)
            s->nb_cursor = nb->next;
        if (s->nb_cursor && s->nb_cursor != nb) {
            ListHead *p = static_cast<ListHead *>(s->nb_cursor);
            nb_collect_cell(enb, s,
                            reinterpret_cast<CellCommon *>(reinterpret_cast<char *>(p) -
                                                           offsetof(CellCommon, kind_link)));
            s->nb_cursor = p->next;
            com_info_retry1(req, 0);
            return;
        }
        // NR cells add nothing in this version.
        if (s->stats)
            enb->display.ue_get_pending = 1;
        break;
    }
    case COM_CALL_REPLY: {
        // "com" thread: only the rows collected in the main phases are read.
        JSONValue *list = json_new_array();
        json_object_set(req->reply, "ue_list", list);
        // Holds the cell array of the UE being written. It stays set across iterations so that
        // continuation rows land in the array of the last UE row.
        JSONValue *cells = nullptr;
        for (int i = 0; i < s->count; i++) {
            UeGetEntry *e = &s->rows[i];
            if (e->ue_id != 0xFFFFFFFFu) {
                JSONValue *u = json_new_object();
                json_array_push(list, u);
                if (!e->is_5gc) {
                    json_object_set(u, "enb_ue_id", json_new_uint(e->ue_id));
                    if (e->has_linked)
                        json_object_set(u, "linked_ran_ue_id", json_new_uint(e->linked_id));
                    if (e->has_cn_id)
                        json_object_set(u, "mme_ue_id", json_new_uint64(e->cn_ue_id));
                    if (s->stats)
                        json_object_set(u, "erab_list", json_erab_list(&e->erabs));
                    if (e->catm)
                        json_object_set(u, "catm", json_new_bool(1));
                } else {
                    json_object_set(u, "ran_ue_id", json_new_uint(e->ue_id));
                    if (e->has_linked)
                        json_object_set(u,
                                        e->linked_is_lte ? "linked_enb_ue_id" : "linked_ran_ue_id",
                                        json_new_uint(e->linked_id));
                    if (e->has_cn_id)
                        json_object_set(u, "amf_ue_id", json_new_uint64(e->cn_ue_id));
                    if (s->stats)
                        json_object_set(u, "qos_flow_list", json_qos_flow_list(&e->flows));
                    if (e->redcap == 1)
                        json_object_set(u, "redcap", json_new_bool(1));
                    else if (e->redcap == 2)
                        json_object_set(u, "eredcap", json_new_bool(1));
                }
                json_object_set(u, "rnti", json_new_uint(e->rnti));
                cells = json_new_array();
                json_object_set(u, "cells", cells);
            }
            // A continuation row with no UE row before it has nowhere to go and is skipped.
            if (!cells)
                continue;
            JSONValue *c = json_new_object();
            row_to_json(c, e, s->stats);
            json_array_push(cells, c);
        }
        break;
    }
    case COM_CALL_RELEASE:
        // The rows must live until this phase, since the reply phase reads them and does not free
        // them.
        rows_free(s);
        break;
    default:
        break;
    }
}
