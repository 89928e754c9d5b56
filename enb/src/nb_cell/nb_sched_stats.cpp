// Scheduler statistics of an NB-IoT carrier: the two-HARQ outcome line and
// the end of a statistics interval.
#include "common/log.h"
#include "enb/nb_cell/nb_sched.h"

#include <math.h>
#include <string.h>

namespace
{

double
avg_pct(const NbStatAcc *a, double b)
{
    return (a->count ? (double)a->sum / a->count * 100.0 : 0.0) / b;
}

int
prec(double v)
{
    return fabs(v) < 10 ? 1 : 0;
}

// One direction: @p idx are the four cancel outcomes printed before the
// last one (@p last).
void
print_dir(NbCell *c, int dir, const NbStatAcc *acc, const NbStatAcc *sched, uint32_t tx,
          const char *last_name, int last)
{
    if (!tx || !sched->count)
        return;
    const double b = (double)sched->sum / sched->count;
    if (b < 0.05)
        return;
    if (avg_pct(&acc[NB_2HARQ_DONE], b) >= 95)
        return;
    LogCtx *log = c->cell_common.log;
    if (!lte_log_start(log, LOG_LAYER_MAC, LOG_LEVEL_DEBUG))
        return;
    lte_log_set_ids(log, -1, dir, c->cell_common.cell_id);
    double p[5];
    for (int i = 0; i < 4; i++)
        p[i] = avg_pct(&acc[NB_2HARQ_LATE + i], b);
    p[4] = avg_pct(&acc[last], b);
    lte_log_printf(log,
                   "2HARQ cancel: late=%-3.*f dat=%-3.*f npdcch=%-3.*f idelay=%-3.*f %s=%-3.*f\n",
                   prec(p[0]), p[0], prec(p[1]), p[1], prec(p[2]), p[2], prec(p[3]), p[3],
                   last_name, prec(p[4]), p[4]);
    lte_log_stop(log);
}

} // namespace

void
nb_print_2harq_stats(NbCell *c)
{
    LogCtx *log = c->cell_common.log;
    NbSchedState *S = c->sched;
    if (!S || !log || log->level[LOG_LAYER_MAC] < LOG_LEVEL_DEBUG ||
        !(log->options[LOG_LAYER_MAC] & LOG_OPT_VERBOSE) || !c->two_harq_support)
        return;
    const CellStatsSnapshot *s = &S->stats.log;
    print_dir(c, 0, S->harq2_dl, &s->sched_dl, s->dl_tx, "npdsch", NB_2HARQ_NPDSCH);
    print_dir(c, 1, S->harq2_ul, &s->sched_ul, s->ul_tx, "npusch", NB_2HARQ_NPUSCH);
    memset(S->harq2_dl, 0, sizeof(S->harq2_dl));
    memset(S->harq2_ul, 0, sizeof(S->harq2_ul));
}
