// Cell statistics snapshots, the status display `t` and its printers, the
// scheduler-statistics lines of the MAC log, and the remote-API `stats` and
// `kpi_get`.
#include "enb/engine/enb_stats.h"

#include "radio_ops/trx_cmd.h"

#include "common/cevent.h"
#include "common/json_field.h"
#include "common/json_field_extra.h"
#include "common/log.h"
#include "common/lte_util.h"
#include "enb/engine/enb_ue_stats.h"
#include "enb/engine/engine.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/mbms_cfg.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/ue.h"
#include "enb/nb_cell/nb_sched.h"
#include "enb/nr_cell/nr_cell.h"
#include "libcutils/alloc.h"
#include "libltephy/vrb.h"
#include "network/gtpu.h"
#include "network/network.h"
#include "radio/trx_ops.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

namespace
{

CellCommon *
cell_of_link(ListHead *p)
{
    return reinterpret_cast<CellCommon *>(reinterpret_cast<char *>(p) - offsetof(CellCommon, link));
}

#define FOR_LIST(p, head) for (ListHead *p = (head)->next; p && p != (head); p = p->next)

// The TTI counter a cell's statistics run on: the base station's, or the
// carrier's own subframe count for a carrier without a base station.
int64_t
cell_tti_now(CellCommon *cell)
{
    if (cell->enb)
        return cell->enb->tti;
    if (cell->type == CELL_TYPE_NBIOT) {
        const NbCell *c = reinterpret_cast<const NbCell *>(cell);
        return ((int64_t)c->hfn * 1024 + c->sfn) * 10 + c->sf;
    }
    return 0;
}

// Display output: @p opaque is the StatusDisplay.
void
mon_out(void *opaque, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    display_vprintf(static_cast<StatusDisplay *>(opaque), format, ap);
    va_end(ap);
}

void
trx_out(void *opaque, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    if (opaque)
        mon_vprintf(static_cast<MonCtx *>(opaque), format, ap);
    else
        vprintf(format, ap);
    va_end(ap);
}

// Bit rate text of @p bytes over @p elapsed ms (0 when elapsed is 0).
const char *
brate_text(char *buf, size_t size, uint64_t bytes, int64_t elapsed)
{
    const int64_t r = elapsed > 0 ? (int64_t)(bytes * 8000 / (uint64_t)elapsed) : 0;
    return lte_format_number_si(buf, size, r);
}

void
snapshot_zero_accumulators(CellStatsSnapshot *s)
{
    ListHead link = s->link;
    memset(s, 0, sizeof(*s));
    s->link = link;
}

void
counters_to_snapshot(CellStatsSnapshot *s, const EnbStatsCounters *c)
{
    s->dl_bytes = (uint64_t)c->v64[0];
    s->ul_bytes = (uint64_t)c->v64[1];
    s->dl_tx = (uint32_t)c->v32[0];
    s->ul_tx = (uint32_t)c->v32[1];
    s->dl_err = (uint32_t)c->v32[2];
    s->ul_err = (uint32_t)c->v32[3];
    s->dl_retx = (uint32_t)c->v32[4];
    s->ul_retx = (uint32_t)c->v32[5];
}

void
snapshot_to_counters(const CellStatsSnapshot *s, EnbStatsCounters *c)
{
    c->v64[0] = (int64_t)s->dl_bytes;
    c->v64[1] = (int64_t)s->ul_bytes;
    c->v32[0] = (int32_t)s->dl_tx;
    c->v32[1] = (int32_t)s->ul_tx;
    c->v32[2] = (int32_t)s->dl_err;
    c->v32[3] = (int32_t)s->ul_err;
    c->v32[4] = (int32_t)s->dl_retx;
    c->v32[5] = (int32_t)s->ul_retx;
}

} // namespace

/* ---- Accumulators ---- */

void
stat_acc_add(StatAcc *a, int64_t v)
{
    if (a->count == 0 || v < a->min)
        a->min = (int32_t)v;
    if (a->count == 0 || v > a->max)
        a->max = (int32_t)v;
    a->sum += v;
    a->sum2 += v * v;
    a->count++;
}

void
stat_acc_d_add(StatAccD *a, double v)
{
    if (a->count == 0 || v < a->min)
        a->min = v;
    if (a->count == 0 || v > a->max)
        a->max = v;
    a->sum += v;
    a->sum2 += v * v;
    a->count++;
}

double
stat_acc_avg(const StatAcc *a)
{
    return a->count ? (double)(float)((double)a->sum / a->count) : 0.0;
}

double
stat_acc_d_avg(const StatAccD *a)
{
    return a->count ? a->sum / a->count : 0.0;
}

int
stats_prec(double v, int count)
{
    return (count == 0 || fabs(v) < 10) ? 1 : 0;
}

/* ---- Cell statistics ---- */

CellStatsBlock *
cell_stats_block(CellCommon *cell)
{
    CellStatsBlock *b = nullptr;
    if (!cell)
        return nullptr;
    if (cell->type == CELL_TYPE_LTE) {
        b = &reinterpret_cast<LteCell *>(cell)->stats_blk;
    } else if (cell->type == CELL_TYPE_NBIOT) {
        NbCell *c = reinterpret_cast<NbCell *>(cell);
        if (!c->sched)
            return nullptr;
        b = &c->sched->stats;
        // The carrier's scheduler initialised its list at start.
        if (b->list.next)
            b->ready = 1;
    } else if (cell->type == CELL_TYPE_NR) {
        b = &reinterpret_cast<NrCell *>(cell)->stats_blk;
    } else {
        return nullptr;
    }
    if (!b->ready) {
        init_list_head(&b->list);
        list_add_tail(&b->log.link, &b->list);
        b->ready = 1;
    }
    return b;
}

void
cell_stats_counters(CellCommon *cell, EnbStatsCounters *out)
{
    memset(out, 0, sizeof(*out));
    CellStatsBlock *b = cell_stats_block(cell);
    if (!b)
        return;
    CellStatsSnapshot tmp = {};
    tmp.dl_bytes = b->dl_bytes;
    tmp.ul_bytes = b->ul_bytes;
    tmp.dl_tx = b->dl_tx;
    tmp.ul_tx = b->ul_tx;
    tmp.dl_err = b->dl_err;
    tmp.ul_err = b->ul_err;
    tmp.dl_retx = b->dl_retx;
    tmp.ul_retx = b->ul_retx;
    if (cell->type == CELL_TYPE_LTE) {
        // The PUSCH results keep the cell's UL counters.
        const LteCell *c = reinterpret_cast<const LteCell *>(cell);
        tmp.ul_bytes += (uint64_t)c->ul_rx_bytes;
        tmp.ul_tx += (uint32_t)c->ul_crc_ok;
        tmp.ul_err += (uint32_t)c->ul_crc_fail;
    }
    snapshot_to_counters(&tmp, out);
}

void
cell_stats_link(CellCommon *cell, CellStatsSnapshot *s)
{
    if (s->link.next)
        return;
    CellStatsBlock *b = cell_stats_block(cell);
    if (b)
        list_add_tail(&s->link, &b->list);
}

void
cell_stats_unlink(CellStatsSnapshot *s)
{
    if (!s->link.next)
        return;
    list_del(&s->link);
    s->link.next = s->link.prev = nullptr;
}

void
cell_stats_reset(CellCommon *cell, CellStatsSnapshot *s)
{
    snapshot_zero_accumulators(s);
    EnbStatsCounters c;
    cell_stats_counters(cell, &c);
    counters_to_snapshot(s, &c);
    s->reset_time = cell_tti_now(cell);
}

void
cell_stats_diff(CellCommon *cell, CellStatsSnapshot *s)
{
    EnbStatsCounters now, old;
    cell_stats_counters(cell, &now);
    snapshot_to_counters(s, &old);
    stats_diff(&old, &now);
    counters_to_snapshot(s, &old);
}

void
cell_stats_add_sched(CellCommon *cell, int dl, int rbs_used, double use, int n_sched, int iter,
                     const int32_t *reasons)
{
    CellStatsBlock *b = cell_stats_block(cell);
    if (!b)
        return;
    FOR_LIST(p, &b->list)
    {
        CellStatsSnapshot *s = list_entry(p, CellStatsSnapshot, link);
        stat_acc_add(dl ? &s->rbdat_dl : &s->rbdat_ul, rbs_used);
        stat_acc_d_add(dl ? &s->dl_use : &s->ul_use, use);
        stat_acc_add(dl ? &s->sched_dl : &s->sched_ul, n_sched);
        stat_acc_add(dl ? &s->iter_dl : &s->iter_ul, iter);
        StatAcc *r = dl ? s->reason_dl : s->reason_ul;
        for (int i = 0; i < CELL_STATS_REASONS; i++)
            stat_acc_add(&r[i], reasons ? reasons[i] : 0);
    }
}

void
cell_stats_add_tti_counts(CellCommon *cell)
{
    CellStatsBlock *b = cell_stats_block(cell);
    if (!b)
        return;
    const int act = cell->stats.ue_state[4] + cell->stats.ue_state[5];
    const int v[CELL_STATS_TTI_COUNTS] = {cell->ue_ctx_count, act, cell->stats.ue_state[7],
                                          cell->drb_count};
    FOR_LIST(p, &b->list)
    {
        CellStatsSnapshot *s = list_entry(p, CellStatsSnapshot, link);
        for (int i = 0; i < CELL_STATS_TTI_COUNTS; i++)
            stat_acc_add(&s->tti_count[i], v[i]);
    }
}

void
enb_stats_reset_all(EnbCtx *enb)
{
    FOR_LIST(p, &enb->cell_list)
    {
        CellCommon *cell = cell_of_link(p);
        CellStatsBlock *b = cell_stats_block(cell);
        if (!b)
            continue;
        cell_stats_link(cell, &b->display);
        cell_stats_reset(cell, &b->display);
    }
    enb->display.rt_skip_count = 0;
    enb->display.late_ttis_prev = enb->late_ttis;
    enb_sum_cell_counters(enb, enb->display.prev_rrc_counts);
}

void
display_reason_percent(const StatAcc *iter, const StatAcc *reasons, double out[15])
{
    // The average is a float: 1/20 is not above 0.05.
    const float a = (float)stat_acc_avg(iter);
    for (int i = 0; i < 15; i++) {
        const int r = i < 14 ? i + 1 : 0;
        const StatAcc *x = &reasons[r];
        out[i] =
                a > 0.05f ? (float)((x->count ? (double)x->sum / x->count * 100.0 : 0.0) / a) : 0.0;
    }
}

void
cell_print_sched_stats(CellCommon *cell)
{
    CellStatsBlock *b = cell_stats_block(cell);
    if (!b)
        return;
    const int64_t now = cell_tti_now(cell);
    const int elapsed = (int)(now - b->last_print_tti);
    if (elapsed < 100)
        return;
    LogCtx *log = cell->log;
    if (log && log->level[LOG_LAYER_MAC] >= LOG_LEVEL_DEBUG &&
        (log->options[LOG_LAYER_MAC] & LOG_OPT_VERBOSE)) {
        CellStatsSnapshot *s = &b->log;
        cell_stats_diff(cell, s);
        for (int dir = 0; dir < 2; dir++) {
            if ((dir == 0 ? s->dl_tx : s->ul_tx) == 0)
                continue;
            const StatAcc *iter = dir == 0 ? &s->iter_dl : &s->iter_ul;
            const double A = stat_acc_avg(iter);
            const double B = stat_acc_avg(dir == 0 ? &s->sched_dl : &s->sched_ul);
            const double rbdat = stat_acc_avg(dir == 0 ? &s->rbdat_dl : &s->rbdat_ul);
            const double use = stat_acc_d_avg(dir == 0 ? &s->dl_use : &s->ul_use) * 100.0;
            char br[16];
            brate_text(br, sizeof(br), dir == 0 ? s->dl_bytes : s->ul_bytes, elapsed);
            if (lte_log_start(log, LOG_LAYER_MAC, LOG_LEVEL_DEBUG)) {
                lte_log_set_ids(log, -1, dir, cell->cell_id);
                lte_log_printf(log,
                               "brate=%-5s iter=%-3.*f sched=%-3.*f rbdat=%-3.*f rbuse=%.1f%%\n",
                               br, stats_prec(A, iter->count), A, stats_prec(B, 1), B,
                               stats_prec(rbdat, 1), rbdat, use);
                lte_log_stop(log);
            }
            if ((float)A > 0.05f && B < 0.95 * A &&
                lte_log_start(log, LOG_LAYER_MAC, LOG_LEVEL_DEBUG)) {
                double pct[15];
                display_reason_percent(iter, dir == 0 ? s->reason_dl : s->reason_ul, pct);
                // pct[i] is reason i + 1 (i < 14), pct[14] reason 0.
                auto P = [&](int r) { return r == 0 ? pct[14] : pct[r - 1]; };
                static const int dl_order[13] = {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 14, 0};
                static const int ul_order[13] = {1, 2, 5, 6, 7, 8, 10, 9, 11, 12, 13, 14, 0};
                static const char *const dl_names[13] = {"ss",  "cce", "an", "csi", "gap",
                                                         "drx", "hrq", "rb", "dat", "hd",
                                                         "rep", "slc", "otr"};
                static const char *const ul_names[13] = {"ss",  "cce", "gap", "drx", "hrq",
                                                         "rb",  "dat", "amb", "hd",  "rep",
                                                         "uts", "slc", "otr"};
                lte_log_set_ids(log, -1, dir, cell->cell_id);
                for (int i = 0; i < 13; i++) {
                    const int r = dir == 0 ? dl_order[i] : ul_order[i];
                    const double v = P(r);
                    lte_log_printf(log, "%s%s=%-3.*f", i ? " " : "",
                                   dir == 0 ? dl_names[i] : ul_names[i], stats_prec(v, 1), v);
                }
                lte_log_printf(log, "\n");
                lte_log_stop(log);
            }
        }
    }
    if (cell->type == CELL_TYPE_NBIOT)
        nb_print_2harq_stats(reinterpret_cast<NbCell *>(cell));
    b->last_print_tti = now;
    cell_stats_reset(cell, &b->log);
}

/* ---- Display printers ---- */

void
display_cell_line(DisplayPrintFn *pr, void *opaque, int32_t *line_count, int cell_id,
                  const CellStatsSnapshot *s, int elapsed, int sched, int nb_iot)
{
    if (*line_count == 0 || *line_count == 10) {
        if (sched == 0) {
            pr(opaque, "          -------------- DL ------------------|---------------- UL "
                       "--------------\n");
            pr(opaque, "  ID  act brate     sched        rbdat    rb%%   brate    sched       "
                       "rbdat    rb%%\n");
        } else {
            pr(opaque, "-------- # -----------|------------------ no sched %% "
                       "-----------------------------\n");
            pr(opaque, "  ID     iter   sched   ss cce  an csi gap drx hrq  rb amb dat  hd rep "
                       "uts slc otr\n");
        }
        *line_count = 1;
    } else {
        (*line_count)++;
    }
    if (sched == 0) {
        char dl[16], ul[16];
        brate_text(dl, sizeof(dl), s->dl_bytes, elapsed);
        brate_text(ul, sizeof(ul), s->ul_bytes, elapsed);
        const StatAcc *act = &s->tti_count[1];
        const double a = stat_acc_avg(act);
        const double sd = stat_acc_avg(&s->sched_dl), rd = stat_acc_avg(&s->rbdat_dl);
        const double su = stat_acc_avg(&s->sched_ul), ru = stat_acc_avg(&s->rbdat_ul);
        const double ud = stat_acc_d_avg(&s->dl_use) * 100.0;
        const double uu = stat_acc_d_avg(&s->ul_use) * 100.0;
        pr(opaque,
           "%4d %3.*f  %5s  %3d/%3.*f/%-3d  %3d/%3.*f/%-3d %3.*f  %5s  %3d/%3.*f/%-3d "
           "%3d/%3.*f/%-3d %3.*f\n",
           cell_id, stats_prec(a, act->count), a, dl, s->sched_dl.min,
           stats_prec(sd, s->sched_dl.count), sd, s->sched_dl.max, s->rbdat_dl.min,
           stats_prec(rd, s->rbdat_dl.count), rd, s->rbdat_dl.max, stats_prec(ud, s->dl_use.count),
           ud, ul, s->sched_ul.min, stats_prec(su, s->sched_ul.count), su, s->sched_ul.max,
           s->rbdat_ul.min, stats_prec(ru, s->rbdat_ul.count), ru, s->rbdat_ul.max,
           stats_prec(uu, s->ul_use.count), uu);
        return;
    }
    const bool dl = sched == 1;
    const StatAcc *iter = dl ? &s->iter_dl : &s->iter_ul;
    const StatAcc *sc = dl ? &s->sched_dl : &s->sched_ul;
    const double ia = stat_acc_avg(iter), sa = stat_acc_avg(sc);
    pr(opaque, "%4d %3d/%3.*f/%-3d %3.*f   ", cell_id, iter->min, stats_prec(ia, iter->count), ia,
       nb_iot ? 0 : iter->max, stats_prec(sa, sc->count), sa);
    double pct[15];
    display_reason_percent(iter, dl ? s->reason_dl : s->reason_ul, pct);
    for (int i = 0; i < 15; i++)
        pr(opaque, "%s%3.*f", i ? " " : "", stats_prec(pct[i], 1), pct[i]);
    pr(opaque, "\n");
}

/* ---- The console command ---- */

void
display_vprintf(StatusDisplay *d, const char *format, va_list ap)
{
    if (d->print)
        d->print(d->print_opaque, format, ap);
    else if (d->mon)
        mon_vprintf(d->mon, format, ap);
    else
        vprintf(format, ap);
}

void
display_printf(StatusDisplay *d, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    display_vprintf(d, format, ap);
    va_end(ap);
}

StatusDisplay *
enb_status_display(EnbCtx *enb)
{
    return &enb->display;
}

namespace
{

// Scans the ue parameters from argv[*pos]; stops at the first other word.
void
scan_ue_params(DisplayUeParams *u, int *pos, int argc, char **argv)
{
    for (; *pos < argc; (*pos)++) {
        const char *a = argv[*pos];
        if (!strncmp(a, "ue=", 3))
            u->ue_id = (int32_t)strtol(a + 3, nullptr, 0);
        else if (!strncmp(a, "cell=", 5))
            u->cell_id = (int32_t)strtol(a + 5, nullptr, 0);
        else if (!strcmp(a, "%"))
            u->percent = 1;
        else if (!strncmp(a, "bitrate=", 8))
            u->bitrate = strtoll(a + 8, nullptr, 0);
        else if (!strncmp(a, "tx_count=", 9))
            u->tx_count = (int32_t)strtol(a + 9, nullptr, 0);
        else
            break;
    }
}

void
display_timer_cb(void *opaque, Timer *)
{
    enb_status_display_tick(static_cast<EnbCtx *>(opaque));
}

void
display_arm(EnbCtx *enb, int64_t delay)
{
    // The main wheel counts milliseconds of the monotonic clock.
    lte_timer_stop(&enb->status_timer);
    lte_timer_init(&enb->wheel, &enb->status_timer, display_timer_cb, enb);
    lte_timer_start(&enb->status_timer, enb->wheel.tick + delay);
}

void
print_g_line(EnbCtx *enb)
{
    StatusDisplay *d = &enb->display;
    const int elapsed = (int)(enb->tti - d->start_tick);
    CellStatsSnapshot tot = {};
    int conn = 0, stop = 0, disc = 0;
    FOR_LIST(p, &enb->cell_list)
    {
        CellCommon *cell = cell_of_link(p);
        CellStatsBlock *b = cell_stats_block(cell);
        if (b) {
            cell_stats_diff(cell, &b->display);
            const CellStatsSnapshot *s = &b->display;
            tot.dl_bytes += s->dl_bytes;
            tot.ul_bytes += s->ul_bytes;
            tot.dl_tx += s->dl_tx;
            tot.ul_tx += s->ul_tx;
            tot.dl_err += s->dl_err;
            tot.ul_err += s->ul_err;
            tot.dl_retx += s->dl_retx;
            tot.ul_retx += s->ul_retx;
            cell_stats_reset(cell, &b->display);
        }
        FOR_LIST(q, &cell->ue_list)
        {
            const UECommon *ue = reinterpret_cast<const UECommon *>(q);
            if (ue->state == 5)
                stop++;
            else if (ue->state == 6)
                disc++;
            else
                conn++;
        }
    }
    uint32_t rrc[4];
    enb_sum_cell_counters(enb, rrc);
    if (d->line_count == 0 || d->line_count == 10) {
        mon_out(d, "--#UE---------       --RRC------------ --DL------------- "
                   "--UL------------- -RT--\n");
        mon_out(d, "conn stop disc prach reqst reest pagng  retx  txok brate  retx  rxok "
                   "brate  skip\n");
        d->line_count = 1;
    } else {
        d->line_count++;
    }
    mon_out(d, "%4d %4d %4d", conn, stop, disc);
    for (int k = 0; k < 4; k++) {
        mon_out(d, " %5d", (int)(rrc[k] - d->prev_rrc_counts[k]));
        d->prev_rrc_counts[k] = rrc[k];
    }
    char dl[32], ul[32];
    brate_text(dl, sizeof(dl), tot.dl_bytes, elapsed);
    brate_text(ul, sizeof(ul), tot.ul_bytes, elapsed);
    mon_out(d, " %5d %5d %5s", (int)tot.dl_retx, (int)tot.dl_tx, dl);
    mon_out(d, " %5d %5d %5s", (int)tot.ul_retx, (int)tot.ul_tx, ul);
    // Real-time skips: the TTIs the RF ports sent too late since the last line.
    d->rt_skip_count += (uint32_t)(enb->late_ttis - d->late_ttis_prev);
    d->late_ttis_prev = enb->late_ttis;
    mon_out(d, " %5d", (int)d->rt_skip_count);
    d->rt_skip_count = 0;
    mon_out(d, "\n");
}

} // namespace

int
enb_status_display_cmd(MonCtx *mon, int argc, char **argv)
{
    EnbCtx *enb = static_cast<EnbCtx *>(mon_get_opaque(mon));
    StatusDisplay *d = &enb->display;
    int mode = DISPLAY_UE;
    int pos = 1;
    union {
        DisplayUeParams ue;
        DisplayCellParams cell;
        int32_t s72_cell_id;
        struct {
            uint32_t port_mask;
            uint8_t dbm;
        } trx;
        uint8_t raw[32];
    } p;
    memset(&p, 0, sizeof(p));
    p.ue.ue_id = -1;
    p.ue.cell_id = -1;
    TrxTraceOptions to = {};
    if (argc <= 1) {
        // ue mode without filter
    } else if (!strcmp(argv[1], "ue")) {
        pos = 2;
        scan_ue_params(&p.ue, &pos, argc, argv);
    } else if (trx_trace_parse_cpu(&to, &pos, argc, argv)) {
        mode = DISPLAY_CPU;
    } else if (trx_trace_parse_spl(&to, &pos, argc, argv)) {
        mode = DISPLAY_SPL;
    } else if (!strcmp(argv[1], "cell")) {
        mode = DISPLAY_CELL;
        memset(&p, 0, sizeof(p));
        p.cell.cell_id = -1;
        for (pos = 2; pos < argc; pos++) {
            if (!strncmp(argv[pos], "cell=", 5))
                p.cell.cell_id = (int32_t)strtol(argv[pos] + 5, nullptr, 0);
            else if (!strcmp(argv[pos], "sched=dl"))
                p.cell.sched = 1;
            else if (!strcmp(argv[pos], "sched=ul"))
                p.cell.sched = 2;
            else
                break;
        }
    } else if (!strcmp(argv[1], "g")) {
        mode = DISPLAY_G;
        pos = 2;
    } else if (!strcmp(argv[1], "s72")) {
        mode = DISPLAY_S72;
        memset(&p, 0, sizeof(p));
        p.s72_cell_id = -1;
        for (pos = 2; pos < argc && !strncmp(argv[pos], "cell=", 5); pos++)
            p.s72_cell_id = (int32_t)strtol(argv[pos] + 5, nullptr, 0);
    } else if (!strcmp(argv[1], "vrb")) {
        if (!enb->vrb_enabled) {
            mon_printf(mon, "VRB not activated\n");
            return 0;
        }
        mode = DISPLAY_VRB;
        pos = 2;
    } else {
        pos = 1;
        scan_ue_params(&p.ue, &pos, argc, argv);
    }
    if (mode == DISPLAY_CPU || mode == DISPLAY_SPL) {
        memset(&p, 0, sizeof(p));
        p.trx.port_mask = to.port_mask;
        p.trx.dbm = (uint8_t)to.dbm;
    }
    int period = 2000;
    if (pos < argc) {
        const double v = strtod(argv[pos], nullptr) * 1000.0;
        if (!(v >= 10 && v <= 3600000)) {
            mon_cmd_print_syntax(mon, argv[0]);
            return -1;
        }
        period = (int)v;
    }
    // A new display replaces the running one.
    if (enb->trx && (enb->status_type == DISPLAY_CPU || enb->status_type == DISPLAY_SPL))
        trx_trace_stop(enb->trx);
    mon_set_prompt(mon, "");
    enb->status_type = mode;
    enb->status_period = period;
    d->line_count = 0;
    d->start_tick = enb->tti;
    d->ue_get_pending = 0;
    d->mon = mon;
    memcpy(d->p.raw, p.raw, sizeof(d->p.raw));
    int first = period;
    switch (mode) {
    case DISPLAY_UE:
        enb_ue_stats_reset_all(enb);
        first = period < 100 ? period : 100;
        break;
    case DISPLAY_CPU:
    case DISPLAY_SPL:
        if (enb->trx)
            trx_trace_start(enb->trx, to.flags, to.port_mask, trx_out, mon);
        break;
    case DISPLAY_CELL:
    case DISPLAY_G:
        enb_stats_reset_all(enb);
        first = period < 100 ? period : 100;
        break;
    case DISPLAY_VRB:
        vrb_monitor_reset();
        break;
    case DISPLAY_S72:
        enb_oran_stats_start(enb);
        break;
    default:
        break;
    }
    mon_printf(mon, "Press [return] to stop the trace\n");
    mon_set_input_suspended(mon, 1);
    display_arm(enb, first);
    return 0;
}

void
enb_status_display_tick(EnbCtx *enb)
{
    StatusDisplay *d = &enb->display;
    switch (enb->status_type) {
    case DISPLAY_UE: {
        if (d->ue_get_pending) {
            d->ue_get_pending = 0;
            fprintf(stderr, "Warning, remote API ue_get (stats = true) pending...\n");
            break;
        }
        const int elapsed = (int)(enb->tti - d->start_tick);
        for (int i = 0; i < enb->lte_cell_count; i++) {
            CellCommon *cell = &enb->lte_cells[i]->cell_common;
            FOR_LIST(q, &cell->ue_list)
            enb_print_ue_line(enb, reinterpret_cast<UECommon *>(q), cell, elapsed);
        }
        FOR_LIST(p, &enb->nb_cell_list)
        {
            CellCommon *cell = reinterpret_cast<CellCommon *>(reinterpret_cast<char *>(p) -
                                                              offsetof(CellCommon, kind_link));
            FOR_LIST(q, &cell->ue_list)
            nb_print_ue_line(enb, reinterpret_cast<UECommon *>(q), cell, elapsed);
        }
        fflush(stdout);
        enb_ue_stats_reset_all(enb);
        d->start_tick = enb->tti;
        break;
    }
    case DISPLAY_CPU:
        if (enb->trx)
            trx_trace_print(enb->trx, 0);
        break;
    case DISPLAY_SPL:
        if (enb->trx)
            trx_trace_print(enb->trx, d->p.trx.dbm);
        break;
    case DISPLAY_CELL: {
        const int elapsed = (int)(enb->tti - d->start_tick);
        FOR_LIST(p, &enb->cell_list)
        {
            CellCommon *cell = cell_of_link(p);
            CellStatsBlock *b = cell_stats_block(cell);
            if (!b)
                continue;
            if (d->p.cell.cell_id == -1 || d->p.cell.cell_id == cell->cell_id) {
                cell_stats_diff(cell, &b->display);
                display_cell_line(mon_out, d, &d->line_count, cell->cell_id, &b->display, elapsed,
                                  d->p.cell.sched, cell->type == CELL_TYPE_NBIOT);
            }
            cell_stats_reset(cell, &b->display);
        }
        fflush(stdout);
        d->start_tick = enb->tti;
        break;
    }
    case DISPLAY_G:
        print_g_line(enb);
        d->start_tick = enb->tti;
        break;
    case DISPLAY_S72:
        enb_oran_stats_line(enb, d->p.s72_cell_id);
        break;
    case DISPLAY_VRB:
        vrb_monitor_print(&d->line_count, trx_out, d->mon);
        break;
    default:
        return;
    }
    fflush(stdout);
    lte_timer_start(&enb->status_timer, enb->wheel.tick + enb->status_period);
}

void
enb_status_display_stop(EnbCtx *enb)
{
    if (enb->trx && (enb->status_type == DISPLAY_CPU || enb->status_type == DISPLAY_SPL))
        trx_trace_stop(enb->trx);
    enb->status_type = DISPLAY_NONE;
    lte_timer_stop(&enb->status_timer);
}

/* ---- JSON helpers ---- */

void
json_add_traffic_stats(JSONValue *obj, const CellStatsSnapshot *s, int64_t interval_ms)
{
    uint64_t dl = 0, ul = 0;
    if (interval_ms) {
        dl = s->dl_bytes * 8000 / (uint64_t)interval_ms;
        ul = s->ul_bytes * 8000 / (uint64_t)interval_ms;
    }
    json_object_set(obj, "dl_bitrate", json_new_uint64(dl));
    json_object_set(obj, "ul_bitrate", json_new_uint64(ul));
    json_object_set(obj, "dl_tx", json_new_uint(s->dl_tx));
    json_object_set(obj, "ul_tx", json_new_uint(s->ul_tx));
    json_object_set(obj, "dl_err", json_new_uint(s->dl_err));
    json_object_set(obj, "ul_err", json_new_uint(s->ul_err));
    json_object_set(obj, "dl_retx", json_new_uint(s->dl_retx));
    json_object_set(obj, "ul_retx", json_new_uint(s->ul_retx));
}

namespace
{

void
add_three(JSONValue *obj, const char *name, double mn, double mx, double avg)
{
    char n[32];
    snprintf(n, sizeof(n), "%s_min", name);
    json_object_set(obj, n, json_new_number_rounded(mn, 3));
    snprintf(n, sizeof(n), "%s_max", name);
    json_object_set(obj, n, json_new_number_rounded(mx, 3));
    snprintf(n, sizeof(n), "%s_avg", name);
    json_object_set(obj, n, json_new_number_rounded(avg, 3));
}

} // namespace

void
json_add_stats_d(JSONValue *obj, const char *name, const StatAccD *a)
{
    add_three(obj, name, a->min, a->max, stat_acc_d_avg(a));
}

void
json_add_stats_scaled(JSONValue *obj, const char *name, const StatAcc *a, double scale)
{
    const double avg = a->count ? (double)a->sum / a->count : 0.0;
    add_three(obj, name, a->min * scale, a->max * scale, avg * scale);
}

/* ---- stats ---- */

namespace
{

typedef struct StatsCellEntry {
    CellCommon *cell;
    CellStatsSnapshot snap; ///< linked into the cell
    CellStatsSnapshot last; ///< the interval reported
    int32_t cell_id;
    uint8_t is_nr; ///< copied in the main phase: the reply phase reads no cell
    char label[64];
    int32_t n_rb_dl, n_rb_ul;
    int64_t gbr_dl, gbr_ul;
    uint64_t mbms_bytes, mbms_prev;
    uint64_t mbms_growth; ///< since the previous request (0: no "mbms_bitrate")
    CEventCounters counters;
    int32_t rb_power_count;
    struct RbPower {
        int32_t prb;
        int64_t count;
        double epre;
    } * rb_power; ///< the cell's measured RBs at the last main phase (owned)
} StatsCellEntry;

// The base station's part of one connection's statistics.
typedef struct EnbStatsConn {
    int32_t pending;
    int32_t calls; ///< main phases that measured an interval (first: linking)
    int64_t interval_ms;
    int64_t prev_tti;
    int32_t initial_delay_ms;
    StatsCellEntry *cells;
    int32_t cell_count;
    int32_t rf_port_count;
    RfPortTxStats *port_acc;  ///< one per port, fed by the port's DL timing (linked)
    RfPortTxStats *port_last; ///< the interval reported
    RfPort *ports;
    uint8_t linked;
    uint8_t replied; ///< a reply has been made: later ones carry the interval
    uint8_t counters_ready;
    CEventCounters counters; ///< the base station's, copied in the main phase
    uint8_t gtp_seen;        ///< the GTP-U counts below were read by an earlier request
    int64_t gtp_time_us;     ///< monotonic time of that reading
    int64_t gtp_rx_bytes;
    int64_t gtp_tx_bytes;
} EnbStatsConn;

// From a connection's second request on: the GTP-U receive and send bit
// rates since its previous request. Main thread: the GTP-U instances are the
// base station's.
void
stats_add_gtp_bitrates(EnbCtx *enb, EnbStatsConn *st, JSONValue *reply)
{
    if (!enb->net || !enb->net->gtp)
        return;
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    const int64_t now = (int64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000;
    const int64_t rx = gtp_u_rx_bytes(&enb->net->gtp_rx);
    const int64_t tx = gtp_u_tx_bytes(enb->net->gtp);
    if (st->replied && st->gtp_seen && now > st->gtp_time_us) {
        const int64_t us = now - st->gtp_time_us;
        json_object_set(reply, "gtp_rx_bitrate",
                        json_new_int64((rx - st->gtp_rx_bytes) * 8000000 / us));
        json_object_set(reply, "gtp_tx_bitrate",
                        json_new_int64((tx - st->gtp_tx_bytes) * 8000000 / us));
    }
    st->gtp_seen = 1;
    st->gtp_time_us = now;
    st->gtp_rx_bytes = rx;
    st->gtp_tx_bytes = tx;
}

EnbStatsConn **
conn_slot(ComRequest *req)
{
    ComStatsConnData *h = static_cast<ComStatsConnData *>(req->conn_data);
    return h ? reinterpret_cast<EnbStatsConn **>(&h->hook_state) : nullptr;
}

void
port_stats_link(RfPort *port, RfPortTxStats *acc)
{
    RfPortTxStats **a = static_cast<RfPortTxStats **>(
            tvk_realloc(port->tx_stats, sizeof(*a) * (size_t)(port->tx_stats_count + 1)));
    if (!a)
        return;
    a[port->tx_stats_count++] = acc;
    port->tx_stats = a;
}

void
port_stats_unlink(RfPort *port, RfPortTxStats *acc)
{
    for (int i = 0; i < port->tx_stats_count; i++)
        if (port->tx_stats[i] == acc) {
            port->tx_stats[i] = port->tx_stats[--port->tx_stats_count];
            return;
        }
}

void
stats_conn_free(EnbStatsConn *st)
{
    if (!st)
        return;
    for (int i = 0; i < st->cell_count; i++) {
        cell_stats_unlink(&st->cells[i].snap);
        cevent_free(&st->cells[i].counters);
        tvk_free(st->cells[i].rb_power);
    }
    tvk_free(st->cells);
    for (int p = 0; st->port_acc && p < st->rf_port_count; p++)
        port_stats_unlink(&st->ports[p], &st->port_acc[p]);
    tvk_free(st->port_acc);
    tvk_free(st->port_last);
    if (st->counters_ready)
        cevent_free(&st->counters);
    tvk_free(st);
}

// Closed connection: the snapshots leave the cells on the main thread.
void
stats_conn_free_task(LteTask *, int64_t)
{
}

void
stats_conn_free_cb(void *opaque)
{
    stats_conn_free(static_cast<EnbStatsConn *>(opaque));
}

void
stats_fill_cells(EnbCtx *enb, EnbStatsConn *st)
{
    if (!st->cells) {
        int n = 0;
        FOR_LIST(p, &enb->cell_list)
        n++;
        st->cells = static_cast<StatsCellEntry *>(
                tvk_mallocz(sizeof(StatsCellEntry) * (size_t)(n ? n : 1)));
        if (!st->cells)
            return;
        int i = 0;
        FOR_LIST(p, &enb->cell_list)
        {
            st->cells[i].cell = cell_of_link(p);
            cevent_init(&st->cells[i].counters, st->cells[i].cell->counters.ev_type);
            i++;
        }
        st->cell_count = n;
    }
    for (int i = 0; i < st->cell_count; i++) {
        StatsCellEntry *e = &st->cells[i];
        CellCommon *cell = e->cell;
        e->cell_id = cell->cell_id;
        e->is_nr = cell->type == CELL_TYPE_NR;
        snprintf(e->label, sizeof(e->label), "%s", cell->label ? cell->label : "");
        e->gbr_dl = cell->gbr_dl_limit;
        e->gbr_ul = cell->gbr_ul_limit;
        if (cell->type == CELL_TYPE_LTE) {
            const LteCell *c = reinterpret_cast<const LteCell *>(cell);
            e->n_rb_dl = c->dl_mod_cfg.n_rb_dl;
            e->n_rb_ul = c->ul_demod_cfg.n_rb_ul;
            e->mbms_bytes = c->mbms ? (uint64_t)c->mbms->tx_bytes : 0;
            // The measured RBs' mean received power; the sums restart.
            if (c->rb_power_acc && c->rb_power_meas_count > 0) {
                if (!e->rb_power)
                    e->rb_power = static_cast<StatsCellEntry::RbPower *>(
                            tvk_mallocz(sizeof(*e->rb_power) * (size_t)c->rb_power_meas_count));
                if (e->rb_power) {
                    e->rb_power_count = c->rb_power_meas_count;
                    for (int k = 0; k < c->rb_power_meas_count; k++) {
                        LteRbPowerAcc *a = &c->rb_power_acc[k];
                        e->rb_power[k].prb = c->rb_power_meas[k];
                        e->rb_power[k].count = a->count;
                        e->rb_power[k].epre = a->count ? 10.0 * log10(a->sum / (double)a->count) +
                                                                 cell->rx_epre_offset
                                                       : -200.0;
                        a->count = 0;
                        a->sum = 0;
                    }
                }
            }
        }
        cevent_copy(&e->counters, &cell->counters);
        if (!st->linked) {
            cell_stats_link(cell, &e->snap);
            cell_stats_reset(cell, &e->snap);
        } else {
            cell_stats_diff(cell, &e->snap);
            ListHead link = e->last.link;
            e->last = e->snap;
            e->last.link = link;
            cell_stats_reset(cell, &e->snap);
        }
        // The growth since the previous request; the value is remembered
        // on every request.
        e->mbms_growth = e->mbms_bytes > e->mbms_prev ? e->mbms_bytes - e->mbms_prev : 0;
        e->mbms_prev = e->mbms_bytes;
    }
    st->linked = 1;
}

} // namespace

void
enb_com_stats(ComRequest *req, int type)
{
    EnbCtx *enb = static_cast<EnbCtx *>(req->opaque);
    EnbStatsConn **slot = conn_slot(req);
    if (type == COM_CALL_CLOSED) {
        if (slot && *slot) {
            // Never unlinked from the "com" thread while the engine walks the lists.
            if (enb && enb->sched)
                lte_task_post(enb->sched, stats_conn_free_task, stats_conn_free_cb, *slot, 0);
            else
                stats_conn_free(*slot);
            *slot = nullptr;
        }
        if (enb && enb->trx) {
            void *saved = req->opaque;
            req->opaque = enb->trx;
            trx_stats_com_hook(req, type);
            req->opaque = saved;
        }
        return;
    }
    if (!enb || !slot)
        return;
    EnbStatsConn *st = *slot;
    switch (type) {
    case COM_CALL_BEGIN: {
        // "com" thread: the request and this connection's record only.
        if (!st) {
            double delay = 0.4;
            if (json_get_double_opt(req->msg, "initial_delay", 0.4, &delay) < 0 || delay < 0) {
                com_msg_set_error(req, nullptr);
                return;
            }
            st = static_cast<EnbStatsConn *>(tvk_mallocz(sizeof(EnbStatsConn)));
            if (!st) {
                com_msg_set_error(req, "Out of memory");
                return;
            }
            st->initial_delay_ms = (int32_t)(delay * 1000.0);
            *slot = st;
        }
        if (__atomic_exchange_n(&st->pending, 1, __ATOMIC_ACQ_REL)) {
            com_msg_set_error(req, "Request pending");
            // This request must not clear the other one's flag.
            req->conn_data = nullptr;
            return;
        }
        break;
    }
    case COM_CALL_MAIN: {
        if (!st || !__atomic_load_n(&st->pending, __ATOMIC_ACQUIRE))
            return;
        stats_add_gtp_bitrates(enb, st, req->reply);
        if (enb->trx) {
            void *saved = req->opaque;
            req->opaque = enb->trx;
            trx_stats_com_hook(req, type);
            req->opaque = saved;
        }
        const bool first = !st->linked;
        // The first main phase of a connection starts its first interval.
        if (first)
            st->prev_tti = enb->tti;
        st->interval_ms = enb->tti - st->prev_tti;
        stats_fill_cells(enb, st);
        if (first && enb->rf_port_count > 0) {
            st->rf_port_count = enb->rf_port_count;
            st->ports = enb->rf_ports;
            st->port_acc = static_cast<RfPortTxStats *>(
                    tvk_mallocz(sizeof(RfPortTxStats) * (size_t)st->rf_port_count));
            st->port_last = static_cast<RfPortTxStats *>(
                    tvk_mallocz(sizeof(RfPortTxStats) * (size_t)st->rf_port_count));
            if (!st->port_acc || !st->port_last) {
                tvk_free(st->port_acc);
                tvk_free(st->port_last);
                st->port_acc = st->port_last = nullptr;
            } else {
                for (int p = 0; p < st->rf_port_count; p++)
                    port_stats_link(&enb->rf_ports[p], &st->port_acc[p]);
            }
        } else if (st->port_acc) {
            for (int p = 0; p < st->rf_port_count; p++) {
                st->port_last[p] = st->port_acc[p];
                memset(&st->port_acc[p], 0, sizeof(st->port_acc[p]));
            }
        }
        st->prev_tti = enb->tti;
        if (st->calls == 0 && st->initial_delay_ms > 0) {
            const int delay = st->initial_delay_ms;
            st->initial_delay_ms = 0;
            st->calls = 1;
            com_info_retry1(req, delay);
            return;
        }
        st->calls++;
        if (!st->counters_ready)
            st->counters_ready = cevent_init(&st->counters, enb->counters.ev_type) == 0;
        if (st->counters_ready)
            cevent_copy(&st->counters, &enb->counters);
        break;
    }
    case COM_CALL_REPLY: {
        // "com" thread: only what the main phases copied into this
        // connection's record is read.
        if (!st || !__atomic_load_n(&st->pending, __ATOMIC_ACQUIRE))
            return;
        JSONValue *cells = json_new_object();
        json_object_set(req->reply, "cells", cells);
        const bool interval = st->replied;
        st->replied = 1;
        for (int i = 0; i < st->cell_count; i++) {
            StatsCellEntry *e = &st->cells[i];
            JSONValue *o = json_new_object();
            char id[16];
            snprintf(id, sizeof(id), "%d", e->cell_id);
            json_object_set(cells, id, o);
            if (e->label[0])
                json_object_set(o, "label", json_new_string(e->label));
            if (interval) {
                const CellStatsSnapshot *s = &e->last;
                json_add_traffic_stats(o, s, st->interval_ms);
                if (e->n_rb_dl) {
                    json_add_stats_d(o, "dl_use", &s->dl_use);
                    json_add_stats_scaled(o, "dl_data_use", &s->rbdat_dl, 1.0 / e->n_rb_dl);
                }
                if (e->n_rb_ul) {
                    json_add_stats_d(o, "ul_use", &s->ul_use);
                    json_add_stats_scaled(o, "ul_data_use", &s->rbdat_ul, 1.0 / e->n_rb_ul);
                }
                if (s->ctrl_use.count)
                    json_add_stats_d(o, "ctrl_use", &s->ctrl_use);
                json_add_stats_scaled(o, "dl_sched_users", &s->sched_dl, 1);
                json_add_stats_scaled(o, "ul_sched_users", &s->sched_ul, 1);
                json_add_stats_scaled(o, "ue_count", &s->tti_count[0], 1);
                json_add_stats_scaled(o, "ue_active_count", &s->tti_count[1], 1);
                json_add_stats_scaled(o, "ue_inactive_count", &s->tti_count[2], 1);
                json_add_stats_scaled(o, e->is_nr ? "drb_count" : "erab_count", &s->tti_count[3],
                                      1);
                if (e->gbr_dl) {
                    StatAccD g = s->dl_gbr_use;
                    g.min /= (double)e->gbr_dl;
                    g.max /= (double)e->gbr_dl;
                    g.sum /= (double)e->gbr_dl;
                    json_add_stats_d(o, "dl_gbr_use", &g);
                }
                if (e->gbr_ul) {
                    StatAccD g = s->ul_gbr_use;
                    g.min /= (double)e->gbr_ul;
                    g.max /= (double)e->gbr_ul;
                    g.sum /= (double)e->gbr_ul;
                    json_add_stats_d(o, "ul_gbr_use", &g);
                }
                if (e->mbms_growth && st->interval_ms > 0)
                    json_object_set(
                            o, e->is_nr ? "mbs_broadcast_bitrate" : "mbms_bitrate",
                            json_new_uint64(e->mbms_growth * 8000 / (uint64_t)st->interval_ms));
            }
            if (e->rb_power_count > 0) {
                JSONValue *arr = json_new_array();
                for (int k = 0; k < e->rb_power_count; k++) {
                    JSONValue *x = json_new_object();
                    json_object_set(x, "prb", json_new_int(e->rb_power[k].prb));
                    json_object_set(x, "count", json_new_int64(e->rb_power[k].count));
                    json_object_set(x, "epre", json_new_int64(llround(e->rb_power[k].epre)));
                    json_array_push(arr, x);
                }
                json_object_set(o, "rb_power", arr);
            }
            cevent_to_json(o, &e->counters);
        }
        JSONValue *ports = json_new_object();
        json_object_set(req->reply, "rf_ports", ports);
        for (int p = 0; p < st->rf_port_count; p++) {
            char id[16];
            snprintf(id, sizeof(id), "%d", p);
            JSONValue *po = json_new_object();
            json_object_set(ports, id, po);
            if (interval && st->port_last) {
                const RfPortTxStats *x = &st->port_last[p];
                LteStatsAcc a = {x->min, x->max, x->sum, x->sum2, (int)x->count};
                json_object_set(po, "rxtx_delay", json_new_stats(&a));
            }
        }
        if (st->counters_ready)
            cevent_to_json(req->reply, &st->counters);
        json_object_set(req->reply, "duration",
                        json_new_number_rounded((double)st->interval_ms / 1000.0, 3));
        __atomic_store_n(&st->pending, 0, __ATOMIC_RELEASE);
        break;
    }
    case COM_CALL_RELEASE:
        if (st)
            __atomic_store_n(&st->pending, 0, __ATOMIC_RELEASE);
        break;
    default:
        break;
    }
}

/* ---- kpi_get ---- */

void
enb_com_kpi_get(ComRequest *req, int type)
{
    if (type != COM_CALL_MAIN)
        return;
    EnbCtx *enb = static_cast<EnbCtx *>(req->opaque);
    if (!enb || !enb->kpi_integrity) {
        com_msg_set_error(req, "KPIs not activated");
        return;
    }
    int integrity = 0;
    if (json_get_bool_opt(req->msg, "integrity", 0, &integrity) < 0) {
        com_msg_set_error(req, nullptr);
        return;
    }
    if (!integrity)
        return;
    const int64_t *t = reinterpret_cast<const int64_t *>(enb->kpi_integrity);
    JSONValue *arr = json_new_array();
    for (int q = 1; q < 255; q++) {
        const int64_t *r = t + q * 9;
        // r[0] is not reported; 1-2 DL latency, 3-5 DL throughput, 6-8 UL throughput.
        if (r[2] <= 0 && r[3] <= 0 && r[6] <= 0)
            continue;
        JSONValue *o = json_new_object();
        json_object_set(o, "qci", json_new_int(q));
        JSONValue *lat = json_new_object();
        json_object_set(lat, "duration", json_new_int64(r[1]));
        json_object_set(lat, "samples", json_new_int64(r[2]));
        json_object_set(o, "dl_latency", lat);
        static const char *const names[2] = {"dl_throughput", "ul_throughput"};
        for (int d = 0; d < 2; d++) {
            JSONValue *x = json_new_object();
            json_object_set(x, "duration", json_new_int64(r[3 + 3 * d]));
            json_object_set(x, "bytes", json_new_int64(r[4 + 3 * d]));
            json_object_set(x, "samples", json_new_int64(r[5 + 3 * d]));
            json_object_set(o, names[d], x);
        }
        json_array_push(arr, o);
    }
    json_object_set(req->reply, "integrity", arr);
}
