// Carrier sense of a TDD cell: the largest received level of a frame's
// measurement window decides whether the cell transmits. Above the
// threshold the cell is cut off (gains to their floor, its UEs stopped);
// it is restored only once the level falls 3 dB below the threshold.
#include "api/com.h"
#include "api/mon.h"
#include "common/json.h"
#include "common/log.h"
#include "enb/engine/subframe.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/rf_port.h"
#include "enb/lte_cell/ue.h"
#include "libcutils/assert.h"
#include "libcutils/cutils.h"
#include "libltephy/lte_dl_mod.h"
#include "radio/trx.h"

#include <math.h>
#include <string.h>

namespace {

constexpr float kCutoffGainDb = -200.0f;
constexpr float kHysteresisDb = 3.0f;

// The cell's DL gain in dB: the modulator's output gain follows it.
void
cell_dl_gain_set(LteCell *cell, double db)
{
    CellCommon *cm = &cell->cell_common;
    cm->cell_gain = db;
    if (cell->dl_mod)
        lte_dl_mod_set_gain(cell->dl_mod, (float)(cm->base_amplitude * pow(10.0, db / 20.0)));
}

void
carrier_sense_event(LteCell *cell, float epre)
{
    EnbCtx *enb = cell->cell_common.enb;
    if (!enb || !enb->com || enb->carrier_sense_event < 0 ||
        !com_event_has_listeners(enb->com, enb->carrier_sense_event))
        return;
    JSONValue *msg = com_msg_new("carrier_sense");
    if (!msg)
        return;
    json_object_set(msg, "epre", json_new_number_rounded(epre, 1));
    json_object_set(msg, "cutoff", json_new_bool(cell->csc.cutoff));
    json_object_set(msg, "cell_id", json_new_int(cell->cell_common.cell_id));
    com_msg_queue(com_event_new(enb->com, msg, enb->carrier_sense_event, nullptr, nullptr, 0));
}

void
carrier_sense_say(LteCell *cell, const char *what, float epre)
{
    CellCommon *cm = &cell->cell_common;
    EnbCtx *enb = cm->enb;
    if (enb && enb->mon)
        mon_printf(enb->mon, "Carrier sense cell %s (epre=%.2f)\n", what, epre);
    if (cm->log && cm->log->level[LOG_LAYER_PHY] >= LOG_LEVEL_WARN) {
        lte_log_start(cm->log, LOG_LAYER_PHY, LOG_LEVEL_WARN);
        lte_log_set_ids(cm->log, -1, -1, cm->cell_id);
        lte_log_printf(cm->log, "Carrier sense cell %s (epre=%.2f)\n", what, epre);
        lte_log_stop(cm->log);
    }
}

} // namespace

double
carrier_sense_log2(double x)
{
    int e = 0;
    const double m = frexp(x, &e); // x = m 2^e, m in [0.5, 1)
    // Mantissa in [1, 2): its top four bits choose the segment.
    const double f = 2.0 * m;
    const int k = (int)((f - 1.0) * 16.0);
    const double x0 = 1.0 + k / 16.0, x1 = 1.0 + (k + 1) / 16.0;
    const double y0 = log2(x0), y1 = log2(x1);
    return (e - 1) + y0 + (y1 - y0) * (f - x0) * 16.0;
}

void
carrier_sense_update_measure(LteCell *cell, int sf, float meas)
{
    LteCarrierSense *csc = &cell->csc;
    TVK_ASSERT(csc->enabled);
    if (!isnan(meas)) {
        if (csc->acc_count == 0 || meas > csc->acc_max)
            csc->acc_max = meas;
        csc->acc_count++;
    }
    if (sf != 9)
        return;
    if (csc->acc_count > 0 && csc->acc_max > 0) {
        CellCommon *cm = &cell->cell_common;
        const float epre =
                (float)(3.0103 * carrier_sense_log2(csc->acc_max) + cm->rx_epre_offset);
        if (cm->log && cm->log->level[LOG_LAYER_PHY] >= LOG_LEVEL_DEBUG) {
            lte_log_start(cm->log, LOG_LAYER_PHY, LOG_LEVEL_DEBUG);
            lte_log_set_ids(cm->log, -1, -1, cm->cell_id);
            lte_log_printf(cm->log, "Carrier sense epre=%.2f\n", epre);
            lte_log_stop(cm->log);
        }
        csc->last_epre = epre;
        EnbCtx *enb = cm->enb;
        RfPort *port = cm->rf_port;
        const int ch = port ? port->first_dl_channel : 0;
        if (csc->cutoff) {
            if (epre < csc->threshold - kHysteresisDb) {
                cell_dl_gain_set(cell, csc->saved_cell_gain);
                if (enb && enb->trx)
                    trx_set_tx_gain(enb->trx, ch, csc->saved_tx_gain);
                carrier_sense_say(cell, "restore", epre);
                csc->cutoff = 0;
                carrier_sense_event(cell, epre);
            }
        } else if (epre > csc->threshold) {
            csc->saved_cell_gain = (float)cm->cell_gain;
            csc->saved_tx_gain = (enb && enb->trx) ? (float)trx_get_tx_gain(enb->trx, ch) : 0.0f;
            cell_dl_gain_set(cell, kCutoffGainDb);
            if (enb && enb->trx)
                trx_set_tx_gain(enb->trx, ch, 0.0);
            UECommon *ue, *tmp;
            list_for_each_entry_safe(ue, tmp, &cm->ue_list, link)
                enb_set_ue_state(ue, 5);
            carrier_sense_say(cell, "cutoff", epre);
            csc->cutoff = 1;
            carrier_sense_event(cell, epre);
        }
    }
    csc->acc_count = 0;
    csc->acc_max = 0;
}
