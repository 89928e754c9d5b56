// Non-terrestrial cells while they run: Doppler pre-compensation, the
// Direct-To-Cell delay and shutdown, the emulated satellite path of the
// channel simulator, the NTN log lines and the uplink frequency tracker.
#include "common/band.h"
#include "common/json_field.h"
#include "common/json_field_extra.h"
#include "common/log.h"
#include "enb/engine/enb_com_cell.h"
#include "enb/lte_cell/cell_common.h"
#include "enb/lte_cell/chansim.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/rf_port.h"
#include "enb/nb_cell/nb_cell.h"
#include "enb/ntn/ntn_cell.h"
#include "libcutils/alloc.h"
#include "radio/lte_input.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

/* ---- Doppler and delay ---- */

void
ntn_doppler_compensation(const NtnCell *ntn, const double pos[3], const double vel[3],
                         double *dl_shift, double *ul_shift)
{
    *dl_shift = 0;
    *ul_shift = 0;
    // The ratio k is the Doppler in ppm, and its negative is applied so that the signal arrives at
    // the nominal frequency: 20 ppm on a 2 GHz carrier gives -40000 Hz. Downlink uses the feeder
    // uplink frequency, because that is the leg it travels to the satellite.
    if (ntn->feeder_doppler_compensation) {
        const double k = ntn_doppler_ppm(pos, vel, &ntn->ground_position);
        *dl_shift += -k * (double)ntn->feeder_ul_freq * 1e-6;
        *ul_shift += -k * (double)ntn->feeder_dl_freq * 1e-6;
    }
    // The service link adds to the feeder part, with the cell centre as the reference point.
    // Terminals elsewhere in the cell keep a residual shift.
    if (ntn->direct_to_cell) {
        const double ks = ntn_doppler_ppm(pos, vel, &ntn->cell_center);
        *dl_shift += -ks * (double)ntn->service_dl_freq * 1e-6;
        *ul_shift += -ks * (double)ntn->service_ul_freq * 1e-6;
    }
}

// Computes the extra delay in microseconds that fills the real round trip up to k_mac
// milliseconds, so that terminals see a constant total while the satellite moves. It must run
// again whenever the position or k_mac changes.
void
ntn_dtc_update_delay(NtnCell *ntn, const double pos[3])
{
    const double c = NTN_C_M_PER_US;
    const double ds = ntn_look_angles(nullptr, nullptr, &ntn->cell_center, pos);
    // The feeder leg: the gateway's distance, or half the round trip that
    // an explicit common TA gives (a one-way length like the distance).
    double df = 0;
    if (ntn->explicit_ta)
        df = c * (ntn->ta_common / 30.72) / 2;
    else if (ntn->ground_valid)
        df = ntn_look_angles(nullptr, nullptr, &ntn->ground_position, pos);
    // With k_mac 27 and both legs 1000 km long, the round trip is 13343 microseconds and 13657
    // remain as delay. A path longer than k_mac gives 0, which channel_update takes as the sign to
    // shut the cell's signal off.
    const double d = 1000.0 * ntn->k_mac - 2 * (ds + df) / c;
    ntn->dc_delay = d > 0 ? (float)d : 0.0f;
}

/* ---- Logging ---- */

static bool
ntn_log_on(const CellCommon *cell)
{
    const LogCtx *log = cell->log;
    return log && log->level[LOG_LAYER_PHY] >= LOG_LEVEL_DEBUG &&
           (log->options[LOG_LAYER_PHY] & LOG_OPT_NTN);
}

// Log time in subframes, 10 per frame: frame 3, subframe 4 gives 34. The casts depend on
// CellCommon being at the start of LteCell and NbCell, and other cell types log 0.
static int
cell_tti(const CellCommon *cell)
{
    if (cell->type == CELL_TYPE_LTE) {
        const LteCell *c = reinterpret_cast<const LteCell *>(cell);
        return 10 * c->clk.sfn + c->clk.sf;
    }
    if (cell->type == CELL_TYPE_NBIOT) {
        const NbCell *c = reinterpret_cast<const NbCell *>(cell);
        return 10 * c->sfn + c->sf;
    }
    return 0;
}

// Callers must have tested ntn_log_on first, since the log pointer is used here without a check.
static void
ntn_log(const CellCommon *cell, int channel, const char *text)
{
    LogCtx *log = cell->log;
    lte_log_start(log, LOG_LAYER_PHY, LOG_LEVEL_DEBUG);
    lte_log_set_phy_ids(log, cell->cell_id, -1, cell_tti(cell), channel);
    lte_log_printf(log, "%s", text);
    lte_log_stop(log);
}

static double
deg(double r)
{
    return r / NTN_DEG;
}

/* ---- Channel simulator path ---- */

// Installs the port's single path with @p delay samples, the amplitude of
// @p gain_db when @p set_gain and the normalised shift @p shift when
// @p set_shift.
static void
chan_path_set(RfPort *port, int delay, int set_gain, double gain_db, int set_shift, double shift)
{
    RfPortChanSim *c = &port->chan;
    if (!c->sim || c->n_paths < 1 || !c->model_paths)
        return;
    // The model path is changed first and the command is built from it. The periodic update reads
    // the current delay back from this model, so it must match what was sent to the simulator.
    ChanPath *p = &c->model_paths[0];
    p->delay = delay;
    // Converts with 10^(dB/10): 0 dB gives 1 and -200 dB gives 1e-20, which in effect mutes the
    // path.
    if (set_gain)
        p->gain = (float)exp(gain_db * M_LN10 / 10);
    if (set_shift && p->type == CHAN_PATH_CONSTANT)
        p->freq_shift = (float)shift;
    ChanSimCmd cmd{};
    cmd.set_paths = 1;
    cmd.replace = 1;
    // The command carries its own copy of the path. When it is queued the copy goes with it; when
    // the push fails the path is set directly and the copy is released here.
    cmd.paths = chan_paths_dup(c->model_paths, 1, c->n_inputs, c->n_channels);
    cmd.n_paths = 1;
    if (chan_sim_cmd_push(port, &cmd) < 0) {
        // Not running yet: the simulator takes the path directly.
        chan_sim_set_paths(c->sim, cmd.paths, 1);
        chan_paths_free(cmd.paths, 1);
    }
}

// The input is retuned only for corrections beyond 10 either way, and smaller ones leave its
// offset as it stands. The correction is subtracted from the port's own uplink shift and passed
// through rf_port_ul_freq_step, which yields the value actually set.
static void
apply_ul_correction(RfPort *port, double corr)
{
    if (port && port->input && fabs(corr) > 10)
        lte_input_set_freq_offset(port->input,
                                  rf_port_ul_freq_step(port, port->ul_freq_shift - corr));
}

/* ---- Channel and log update ---- */

static bool
ntn_cell_active(const CellCommon *cell, const NtnCell *ntn)
{
    return cell->ntn_band || ntn->direct_to_cell;
}

// The update of Part "first" (configuration) or periodic.
static void
channel_update(CellCommon *cell, NtnCell *ntn, const double pos[3], const double vel[3],
               bool initial)
{
    if (!ntn_cell_active(cell, ntn))
        return;
    const double c = NTN_C_M_PER_US;
    RfPort *port = cell->rf_port;
    const int64_t t = ntn_time_in_frames(cell, 0);
    // 1. Feeder geometry.
    double d_f = 0, el_f = M_PI / 2, az_f = 0;
    // Without a ground position the defaults stay: zero distance and an elevation of 90 degrees,
    // so the tests below for a satellite under the horizon do not trigger.
    if (ntn->ground_valid)
        d_f = ntn_look_angles(&el_f, &az_f, &ntn->ground_position, pos);
    // 2. Feeder delay.
    double D_f;
    if (ntn->explicit_ta) {
        // An explicit delay has no geometry to follow, so it is extrapolated as a parabola from
        // the time of the configuration, with dt in seconds. A ta_common of 122880 with a drift of
        // 5000 gives 4000 microseconds at the start and 4010 after 10 s.
        const double dt = (double)(t - ntn->t_config) / 100.0;
        D_f = ntn->ta_common / 30.72 + ntn->ta_common_drift / 5000.0 * dt +
              ntn->ta_common_drift_var / 50000.0 * dt * dt;
    } else {
        D_f = 2 * d_f / c;
    }
    // 3. Feeder Doppler.
    float F_dl = 0, F_ul = 0;
    char feeder[96] = "";
    // The feeder Doppler is needed in two cases: to simulate it, or to show what is being
    // compensated. The feeder text stays empty up to 10 Hz, and the log condition further down
    // tests that text.
    if ((!ntn->explicit_ta && ntn->chansim_type != NTN_CHANSIM_DISABLED &&
         ntn->feeder_doppler_shift) ||
        ntn->feeder_doppler_compensation) {
        const float k = (float)ntn_doppler_ppm(pos, vel, &ntn->ground_position);
        F_dl = (float)ntn->feeder_ul_freq * k * 1e-6f;
        F_ul = (float)ntn->feeder_dl_freq * k * 1e-6f;
        if (fabsf(F_dl) > 10)
            snprintf(feeder, sizeof(feeder), " feeder_dl_freq_shift=%d feeder_ul_freq_shift=%d",
                     (int)F_dl, (int)F_ul);
    }
    // 4. Tracker.
    char lfs[48] = "";
    // State 2 means the tracker holds a finished estimate; before that freq_shift carries no new
    // result to show.
    if (ntn->lfs_enabled && ntn->lfs.state == 2)
        snprintf(lfs, sizeof(lfs), " lfs_freq_shift=%d", (int)ntn->lfs.freq_shift);
    // 5. Direct-To-Cell.
    double gain = 0;
    char dtc[160] = "";
    double X_dl = 0, X_ul = 0;
    if (ntn->direct_to_cell) {
        const double ks = ntn_doppler_ppm(pos, vel, &ntn->cell_center);
        const double ds = ntn_look_angles(nullptr, nullptr, &ntn->cell_center, pos);
        // The first update puts the compensation into X_dl and X_ul, because no subframe has run
        // yet. Later updates leave both at 0: by then lte_cell_ntn_subframe supplies the
        // compensation itself, and the values are just logged.
        if (initial) {
            X_dl = -ks * (double)ntn->service_dl_freq * 1e-6;
            X_ul = -ks * (double)ntn->service_ul_freq * 1e-6;
            snprintf(dtc, sizeof(dtc),
                     " dc_service_dl_freq_shift=%d dc_service_ul_freq_shift=%d "
                     "dc_delay=%d",
                     (int)rint(X_dl), (int)rint(X_ul), (int)ntn->dc_delay);
        } else {
            snprintf(dtc, sizeof(dtc),
                     " dc_service_dl_freq_shift=%d dc_service_ul_freq_shift=%d dc_ta_cell=%d "
                     "dc_delay=%d",
                     (int)((double)ntn->service_dl_freq * ks * 1e-6),
                     (int)((double)ntn->service_ul_freq * ks * 1e-6), (int)(2 * ds / c),
                     (int)ntn->dc_delay);
        }
        // A zero padding delay means the path no longer fits in k_mac, so the signal is muted with
        // -200 dB. The warning is repeated after more than 1000 frames, about 10 s, to keep a long
        // outage from filling the log.
        if (ntn->dc_delay == 0 && !initial) {
            gain = -200;
            if (t - ntn->dtc_last_warning > 1000) {
                if (cell->log) {
                    lte_log_start(cell->log, LOG_LAYER_RRC, LOG_LEVEL_WARN);
                    lte_log_printf(cell->log,
                                   "Satellite is below operating elevation, Direct-To-Cell "
                                   "shutdown\n");
                    lte_log_stop(cell->log);
                }
                ntn->dtc_last_warning = t;
            }
        }
    }
    double Y = 0;
    // Same sign and frequency as the uplink part of ntn_doppler_compensation. It is needed only
    // here, since later updates find that part already in ul_correction.
    if (initial && ntn->feeder_doppler_compensation)
        Y = -ntn_doppler_ppm(pos, vel, &ntn->ground_position) * (double)ntn->feeder_dl_freq * 1e-6;
    char line[512];
    // 6. Without channel simulation.
    if (ntn->chansim_type == NTN_CHANSIM_DISABLED) {
        // Direct-To-Cell needs its padding delay even when no channel simulation is configured.
        // The delay is converted to samples: 13657 microseconds at 30.72 MHz are 419543 samples,
        // limited to what the simulator can hold.
        if (initial && ntn->direct_to_cell && port && port->sample_rate > 0) {
            int delay = (int)(ntn->dc_delay * 1e-6 * port->sample_rate);
            if (delay > port->chan.max_delay)
                delay = port->chan.max_delay;
            chan_path_set(port, delay, 0, 0, 0, 0);
            ntn->ul_correction = Y + X_ul;
            apply_ul_correction(port, ntn->ul_correction);
        }
        const int ta = (int)rint(D_f);
        // Limits the log to visible changes: more than 2 microseconds with the satellite above the
        // horizon, more than 10 below it, or any feeder shift worth showing. The first update
        // stores the reference value even when logging is off.
        if (ntn_log_on(cell) &&
            (initial || abs(ta - ntn->last_logged_ta) > (el_f > 0 ? 2 : 10) || feeder[0])) {
            if (initial)
                snprintf(line, sizeof(line), "ta_common=%d%s%s elevation=%.1f azimuth=%.1f\n", ta,
                         feeder, dtc, deg(el_f), deg(az_f));
            else
                snprintf(line, sizeof(line), "ta_common=%d%s%s%s elevation=%.1f azimuth=%.1f\n", ta,
                         feeder, lfs, dtc, deg(el_f), deg(az_f));
            ntn_log(cell, 27, line);
            ntn->last_logged_ta = ta;
        } else if (initial) {
            ntn->last_logged_ta = ta;
        }
        // Without simulation an ordinary cell is finished here. A Direct-To-Cell one continues on
        // later updates, so that the single path follows the satellite and the shutdown gain can
        // take effect; its first update has already installed the path above.
        if (!ntn->direct_to_cell)
            return;
        if (initial)
            return;
    }
    // 7. Service link of the simulated UE.
    double ta_ue = 0, U_dl = 0, U_ul = 0;
    char service[96] = "", gain_txt[32] = "";
    if (ntn->chansim_type == NTN_CHANSIM_AUTO_FEEDER_SERVICE_LINK) {
        double el_u;
        const double d_u = ntn_look_angles(&el_u, nullptr, &ntn->ue_position, pos);
        // Round trip over the service link in microseconds, the same form as D_f, so that the two
        // can be added to one path delay.
        ta_ue = 2 * d_u / c;
        if (ntn->ue_doppler_shift) {
            const double ku = ntn_doppler_ppm(pos, vel, &ntn->ue_position);
            U_dl = (double)ntn->ue_dl_freq * ku * 1e-6;
            U_ul = (double)ntn->ue_ul_freq * ku * 1e-6;
            if (fabs(U_dl) > 10)
                snprintf(service, sizeof(service), " dl_freq_shift=%d ul_freq_shift=%d", (int)U_dl,
                         (int)U_ul);
        }
        // The path loss is halved because chan_path_set converts with 10^(dB/10): a loss of 160 dB
        // becomes -80 and a factor of 1e-8, which is the amplitude ratio of 160 dB. A satellite
        // under the horizon of either the terminal or the gateway mutes the path.
        if (ntn->ue_dl_attenuation) {
            if (el_u < 0 || el_f < 0)
                gain -= 200;
            else
                gain += ntn->ue_dl_gain_offset -
                        0.5 * ntn_path_loss_db(1, (double)ntn->ue_dl_freq, d_u, el_u);
            snprintf(gain_txt, sizeof(gain_txt), " gain=%.1f", gain);
        }
    }
    if (!port || !port->chan.sim || port->sample_rate <= 0)
        return;
    // 8. The single path.
    if (port->chan.n_paths != 1) {
        fprintf(stderr, "cs->nb_paths == 1\n");
        abort();
    }
    const double rate = port->sample_rate;
    bool changed = false, set_shift = false;
    double shift = 0;
    if (initial) {
        // All downlink shifts act on one path, so they are summed in Hz and divided by the sample
        // rate to give the simulator's normalised value. At 30.72 MHz, 30720 Hz become 0.001.
        const double m = F_dl + U_dl + X_dl;
        if (fabs(m) > 10) {
            set_shift = true;
            shift = m / rate;
        }
        ntn->last_dl_shift = (float)U_dl;
        ntn->ul_correction = U_ul + F_ul + ntn->freq_error + Y + X_ul;
        apply_ul_correction(port, ntn->ul_correction);
        // Kept within what the simulator can delay: a longer path would
        // read beyond its sample ring.
        int delay = (int)((ntn->timing_error + D_f + ta_ue + ntn->dc_delay) * 1e-6 * rate);
        if (delay > port->chan.max_delay)
            delay = port->chan.max_delay;
        if (delay < 0)
            delay = 0;
        chan_path_set(port, delay, gain != 0, gain, set_shift, shift);
        changed = true;
    } else {
        const double m = F_dl + U_dl;
        // Compares with the shift last recorded and ignores changes under 30 Hz, so that slow
        // drift does not send a command on each update. From 1000 Hz, 1020 is ignored and 1030 is
        // installed.
        if (fabs(m - ntn->last_dl_shift) >= 30) {
            set_shift = true;
            shift = m / rate;
            ntn->last_dl_shift = (float)m;
            changed = true;
        }
        // Adds to the correction instead of setting it. lte_cell_ntn_subframe resets the value
        // before it calls this and applies the sum to the input afterwards, so that order has to
        // stay.
        ntn->ul_correction += ntn->freq_error + F_ul + U_ul;
        // 9. Delay.
        double dd = rint((ntn->timing_error + ta_ue + D_f + ntn->dc_delay) * 1e-6 * rate);
        // The limits are applied to the double, before the conversion to int, because converting a
        // value outside the range of int is undefined.
        if (dd > port->chan.max_delay)
            dd = port->chan.max_delay;
        if (dd < 0)
            dd = 0;
        const int delay = (int)dd;
        const int cur = port->chan.model_paths ? port->chan.model_paths[0].delay : 0;
        // A difference of one sample is left alone, since rounding alone can produce it. When just
        // the shift has changed, the present delay is sent again so that the path does not jump.
        const bool move = abs(delay - cur) > 1;
        if (move || changed) {
            // The gain is sent together with a delay change. For Direct-To-Cell a gain of 0 dB is
            // sent as well, as the factor 1, which lifts an earlier shutdown.
            const bool set_gain = move && (ntn->ue_dl_attenuation || ntn->direct_to_cell);
            chan_path_set(port, move ? delay : cur, set_gain, gain, set_shift, shift);
            changed = true;
        }
    }
    // 10. Log.
    if (changed && ntn_log_on(cell)) {
        if (initial)
            snprintf(line, sizeof(line),
                     "ta_common=%d ta_ue=%d%s%s%s%s elevation=%.1f azimuth=%.1f\n", (int)rint(D_f),
                     (int)rint(ta_ue), service, feeder, gain_txt, dtc, deg(el_f), deg(az_f));
        else
            snprintf(line, sizeof(line),
                     "ta_common=%d ta_ue=%d%s%s%s%s%s elevation=%.1f azimuth=%.1f\n",
                     (int)rint(D_f), (int)rint(ta_ue), service, feeder, lfs, dtc, gain_txt,
                     deg(el_f), deg(az_f));
        ntn_log(cell, 27, line);
    }
}

// The periodic form, used by the update subframe and by a remote satellite update. It changes
// ul_correction but does not retune the input itself.
void
enb_ntn_channel_dl_and_log_update(CellCommon *cell, NtnCell *ntn, const double pos[3],
                                  const double vel[3])
{
    channel_update(cell, ntn, pos, vel, false);
}

// The form for the end of the configuration. It installs path, shift and input correction without
// comparing them with earlier values, and sets the references that later updates compare against.
void
ntn_channel_first_update(CellCommon *cell, NtnCell *ntn, const double pos[3], const double vel[3])
{
    channel_update(cell, ntn, pos, vel, true);
}

/* ---- Channel-simulation settings ---- */

static int
json_msg(const JSONValue *obj, char *msg, size_t size)
{
    const char *e = json_get_error(obj);
    snprintf(msg, size, "%s", e ? e : "invalid value");
    return -1;
}

// Returns 1 when settings were stored, 0 when the simulation is disabled and -1 with a text in msg
// on failure. Without a channel_sim_control entry it reports whether simulation is already on.
// initial separates the configuration, which chooses the type, from a later change of settings.
int
cell_parse_ntn_channel_sim_params(CellCommon *cell, NtnCell *ntn, const JSONValue *parent,
                                  int initial, char *msg, size_t size)
{
    const JSONValue *obj = json_object_get(parent, "channel_sim_control");
    if (!obj)
        return ntn->chansim_type != NTN_CHANSIM_DISABLED;
    if (json_get_type(obj) != JSON_TYPE_OBJECT) {
        snprintf(msg, size, "channel_sim_control: expecting an object");
        return -1;
    }
    int type = ntn->chansim_type;
    // The type is read at configuration only, where the port is also checked for a simulator with
    // a single path. A later message cannot switch the simulation on, off or to another type.
    if (initial) {
        if (json_get_enum(obj, &type, "type", "disabled", 0, "auto_feeder_link", 1,
                          "auto_feeder_service_link", 2, nullptr) < 0)
            return json_msg(obj, msg, size);
        if (type == NTN_CHANSIM_DISABLED)
            return 0;
        const RfPort *port = cell->rf_port;
        if (!port || !port->chan.sim) {
            snprintf(msg, size,
                     "channel_dl must be defined for the RF port of a NTN cell with "
                     "channel_sim_control");
            return -1;
        }
        if (port->chan.n_paths != 1) {
            snprintf(msg, size,
                     "channel_dl of RF port associated with NTN with "
                     "channel_sim_control cell should have only one path");
            return -1;
        }
    }
    if (type == NTN_CHANSIM_DISABLED)
        return 0;
    // Read everything into a copy; the cell changes only when all is valid.
    NtnCell n = *ntn;
    int b;
    // The present value is the default for this and the settings below, so a later message needs
    // to contain only what it changes.
    if (json_get_bool_opt(obj, "feeder_doppler_shift", n.feeder_doppler_shift, &b) < 0)
        return json_msg(obj, msg, size);
    n.feeder_doppler_shift = (uint8_t)b;
    if (type == NTN_CHANSIM_AUTO_FEEDER_SERVICE_LINK) {
        const JSONValue *up = json_object_get(obj, "ue_position");
        // The terminal's position has no sensible default and is required at configuration; later
        // its absence keeps the stored one.
        if (!up) {
            if (initial) {
                snprintf(msg, size, "Expected ue_position for service link channel simulation");
                return -1;
            }
        } else if (json_get_type(up) != JSON_TYPE_OBJECT ||
                   json_get_position(up, &n.ue_position) < 0) {
            snprintf(msg, size, "Error in ue_position");
            return -1;
        }
        const int64_t dl = initial ? 0 : n.ue_dl_freq, ul = initial ? 0 : n.ue_ul_freq;
        int64_t dl_def = dl, ul_def = ul;
        if (initial) {
            // band is passed by pointer and may be changed by the first conversion, so it is
            // loaded again before the uplink one.
            int band = cell->band;
            dl_def = cell->type == CELL_TYPE_NR ? nr_arfcn_to_freq((int)cell->dl_earfcn)
                                                : lte_earfcn_to_freq(&band, (int)cell->dl_earfcn);
            band = cell->band;
            ul_def = cell->type == CELL_TYPE_NR ? nr_arfcn_to_freq((int)cell->ul_earfcn)
                                                : lte_earfcn_to_freq(&band, (int)cell->ul_earfcn);
        }
        double v;
        if (json_get_bool_opt(obj, "ue_doppler_shift", n.ue_doppler_shift, &b) < 0)
            return json_msg(obj, msg, size);
        n.ue_doppler_shift = (uint8_t)b;
        if (json_get_double_range_opt(obj, "ue_dl_freq", 0, 3e11, (double)dl_def, &v) < 0)
            return json_msg(obj, msg, size);
        // The range ends at 3e11, far below the 2^53 up to which a double holds whole numbers
        // exactly, so the cast loses no more than a fraction.
        n.ue_dl_freq = (int64_t)v;
        if (json_get_double_range_opt(obj, "ue_ul_freq", 0, 3e11, (double)ul_def, &v) < 0)
            return json_msg(obj, msg, size);
        n.ue_ul_freq = (int64_t)v;
        if (json_get_bool_opt(obj, "ue_dl_attenuation", n.ue_dl_attenuation, &b) < 0)
            return json_msg(obj, msg, size);
        n.ue_dl_attenuation = (uint8_t)b;
        if (json_get_double_range_opt(obj, "ue_dl_gain_offset", 0, 100, n.ue_dl_gain_offset, &v) <
            0)
            return json_msg(obj, msg, size);
        n.ue_dl_gain_offset = (float)v;
        int iv;
        if (json_get_int_range_opt(obj, "timing_error", -1000, 1000, n.timing_error, &iv) < 0)
            return json_msg(obj, msg, size);
        n.timing_error = iv;
        if (json_get_int_range_opt(obj, "freq_error", -5000000, 5000000, n.freq_error, &iv) < 0)
            return json_msg(obj, msg, size);
        n.freq_error = iv;
    }
    n.chansim_type = type;
    // Copies back the listed settings and not the whole structure. A new setting must be added
    // here too, or it is parsed and then lost with the copy.
    ntn->chansim_type = n.chansim_type;
    ntn->feeder_doppler_shift = n.feeder_doppler_shift;
    ntn->ue_position = n.ue_position;
    ntn->ue_doppler_shift = n.ue_doppler_shift;
    ntn->ue_dl_freq = n.ue_dl_freq;
    ntn->ue_ul_freq = n.ue_ul_freq;
    ntn->ue_dl_attenuation = n.ue_dl_attenuation;
    ntn->ue_dl_gain_offset = n.ue_dl_gain_offset;
    ntn->timing_error = n.timing_error;
    ntn->freq_error = n.freq_error;
    return 1;
}

/* ---- Per-subframe step ---- */

void
lte_cell_ntn_subframe(CellCommon *cell, int sfn, int sf, float *dl_shift)
{
    NtnCell *ntn = cell->ntn;
    if (!ntn || !ntn_cell_active(cell, ntn))
        return;
    // 1. Time; the elements drift every 128 frames.
    const int64_t t = ntn_time_in_frames(cell, 0);
    // Advances the elements at frames 0, 128, 256 and so on, every 1.28 s. File rows carry their
    // own times and need no such step.
    if (!ntn->sv_rows && (sfn & 127) == 0 && sf == 0) {
        ntn_update_orbital_elements(&ntn->elements, t);
        ntn_update_mean_anomaly(&ntn->elements, t);
    }
    // 2. Satellite.
    double pos[3], vel[3];
    // Position, Doppler and padding delay are computed on each call, so dl_shift follows the
    // satellite closely, while the simulator path and the uplink input change only in update
    // subframes.
    ntn_sat_state_at(pos, vel, ntn, t, 0);
    double dl, ul;
    ntn_doppler_compensation(ntn, pos, vel, &dl, &ul);
    *dl_shift = (float)dl;
    ntn->dl_shift = dl;
    if (ntn->direct_to_cell)
        ntn_dtc_update_delay(ntn, pos);
    // 3. Update subframe.
    const bool update = sf == 0 && ((sfn & ntn->doppler_update_mask) == 0 ||
                                    (ntn->lfs_enabled && ntn->lfs.new_result));
    // Updates happen in subframe 0 of the frames selected by doppler_update_mask; a mask of 63
    // selects 0, 64, 128 and so on. A fresh tracker result forces one at the next subframe 0
    // whatever the mask.
    if (!update)
        return;
    ntn->lfs.new_result = 0;
    ntn->ul_correction = ul;
    if (ntn->lfs_enabled && ntn->lfs.state == 2) {
        // The tracked shift is first moved to the present subframe using its drift, then taken off
        // the correction. The 10 is the number of subframes per frame, the same unit in which
        // lte_cell_ntn_prach fed the tracker.
        ntn_freq_shift_advance(cell, &ntn->lfs, 10 * sfn + sf, 10);
        ntn->ul_correction -= ntn->lfs.freq_shift;
    }
    // Must run before the input is retuned, as it adds the simulated uplink shifts and the
    // configured frequency error to ul_correction.
    enb_ntn_channel_dl_and_log_update(cell, ntn, pos, vel);
    apply_ul_correction(cell->rf_port, ntn->ul_correction);
}

/* ---- Uplink frequency tracker ---- */

void
ntn_freq_shift_reset(NtnFreqTracker *t)
{
    // Drops all collected receptions and returns to state 1, accumulating. The last freq_shift is
    // kept, but it is not applied until state 2 is reached again.
    memset(t->groups, 0, sizeof(t->groups));
    t->n_groups = 0;
    t->counter = 0;
    t->state = 1;
}

static void
tracker_log(CellCommon *cell, int tti, const char *text)
{
    if (!cell || !cell->log || cell->log->level[LOG_LAYER_PHY] < LOG_LEVEL_DEBUG)
        return;
    LogCtx *log = cell->log;
    lte_log_start(log, LOG_LAYER_PHY, LOG_LEVEL_DEBUG);
    lte_log_set_phy_ids(log, cell->cell_id, -1, tti, 2);
    lte_log_printf(log, "%s", text);
    lte_log_stop(log);
}

// Collects preamble receptions in groups of similar timing advance, so that frequencies of
// differently placed terminals are not mixed. When a group reaches prach_n_acc entries, it yields
// the frequency shift. tti counts in units of which d make up one frame.
void
ntn_freq_shift_accumulate(CellCommon *cell, NtnFreqTracker *t, int tti, const NtnPrachReception *rx,
                          int d)
{
    // In state 0 the tracker is off and receptions are ignored.
    if (t->state == 0)
        return;
    // 1. Periodic restart.
    if (++t->counter >= t->period) {
        // A restart discards groups that never filled up, since their old entries would spoil an
        // estimate of a moving satellite. The first group is seeded with the present timing
        // advance, while its entry count stays 0 until the append below.
        memset(t->groups, 0, sizeof(t->groups));
        t->state = 1;
        t->counter = 0;
        t->n_groups = 1;
        t->groups[0].ta_ref = rx->ta;
    }
    // 2. Group of close timing advances.
    NtnLfsGroup *g = nullptr;
    // The first match wins, and the comparison is strict: a tolerance of 1 groups only equal
    // timing advances, and a tolerance of 0 matches nothing.
    for (int i = 0; i < t->n_groups; i++)
        if (abs(rx->ta - t->groups[i].ta_ref) < t->ta_tolerance) {
            g = &t->groups[i];
            break;
        }
    if (!g) {
        // When all groups are taken, a reception that fits none is dropped until the next restart
        // makes room.
        if (t->n_groups >= NTN_LFS_GROUPS)
            return;
        g = &t->groups[t->n_groups++];
        memset(g, 0, sizeof(*g));
        g->ta_ref = rx->ta;
    }
    if (g->count >= NTN_LFS_ENTRIES)
        return;
    // 3. Append; a time below an earlier one is after the SFN wrap.
    int time = tti;
    // Keeps times increasing across the wrap of the 1024-frame counter. With d of 10, a reception
    // at 50 after one at 10200 is stored as 10290. One correction is enough for entries less than
    // a full cycle apart.
    for (int i = 0; i < g->count; i++)
        if (g->entries[i].time > time) {
            time += d * 1024;
            break;
        }
    g->entries[g->count++] = NtnLfsEntry{time, rx->preamble, (int32_t)rx->freq};
    char line[128];
    snprintf(line, sizeof(line), "accumulation=in_progress ta_ref=%d n_entries=%d\n", g->ta_ref,
             g->count);
    tracker_log(cell, tti, line);
    if (g->count < t->prach_n_acc)
        return;
    // 4. Result.
    const int n = g->count;
    const int t_last = g->entries[n - 1].time;
    // Fits a straight line through frequency over time by least squares and evaluates it at the
    // last reception. Times 100, 200, 300 with 10, 20, 30 Hz give a slope of 0.1 and a shift of 30
    // Hz.
    if (t->average_mode) {
        float tm = 0, fm = 0;
        for (int i = 0; i < n; i++) {
            tm += (float)g->entries[i].time;
            fm += (float)g->entries[i].freq;
        }
        tm /= (float)n;
        fm /= (float)n;
        float num = 0, den = 0;
        for (int i = 0; i < n; i++) {
            const float dt = (float)g->entries[i].time - tm;
            num += dt * ((float)g->entries[i].freq - fm);
            den += dt * dt;
        }
        // With one entry, or with equal times, there is no spread to divide by, so the drift is 0
        // and the mean is used.
        const float s = den > 0 ? num / den : 0.0f;
        t->freq_shift_drift = s;
        t->freq_shift = fm + s * ((float)t_last - tm);
    } else {
        // Majority vote: each frequency joins the first bin within freq_tolerance of the value
        // that opened it, or opens its own. With a tolerance of 150, the values 1000, 1100 and
        // 5000 give two votes for 1000, and 5000 is outvoted. There are at most as many bins as
        // entries, so the arrays cannot overflow.
        float value[NTN_LFS_ENTRIES];
        int count[NTN_LFS_ENTRIES];
        int bins = 0;
        for (int i = 0; i < n; i++) {
            const float f = (float)g->entries[i].freq;
            int b = 0;
            while (b < bins && fabsf(f - value[b]) > t->freq_tolerance)
                b++;
            if (b == bins) {
                value[bins] = f;
                count[bins++] = 0;
            }
            count[b]++;
        }
        // The strict comparison lets the earliest bin win a tie. The result is the bin's first
        // frequency, not an average.
        int best = 0;
        for (int b = 1; b < bins; b++)
            if (count[b] > count[best])
                best = b;
        t->freq_shift = value[best];
        t->freq_shift_drift = 0;
    }
    const int cycle = d * 1024;
    // Folds an unwrapped time such as 10290 back to 50, so that it can be compared with the
    // subframe count of the running cell.
    t->time_ref = ((t_last % cycle) + cycle) % cycle;
    // The drift is held per tti and printed per second: d ttis per frame times 100 frames.
    snprintf(line, sizeof(line),
             "accumulation=done ta_ref=%d freq_shift=%.1f freq_shift_drift=%.1f\n", g->ta_ref,
             (double)t->freq_shift, 100.0 * d * (double)t->freq_shift_drift);
    tracker_log(cell, tti, line);
    t->state = 2;
    // Makes lte_cell_ntn_subframe perform an update at the next subframe 0, which then clears the
    // flag.
    t->new_result = 1;
}

// Moves the estimate along its drift to tti. The interval is taken as the shorter way around the
// frame cycle: from 10200 to 50 it is 90 and not -10150. Calls must come less than half a cycle
// apart, 5120 subframes when d is 10, or the direction is misread.
void
ntn_freq_shift_advance(CellCommon *cell, NtnFreqTracker *t, int tti, int d)
{
    (void)cell;
    const int cycle = d * 1024;
    int diff = tti - t->time_ref;
    diff = ((diff % cycle) + cycle) % cycle;
    if (diff >= cycle / 2)
        diff -= cycle;
    // The new reference makes the next call add just the time since this one; otherwise the drift
    // would be counted twice.
    t->time_ref = tti;
    t->freq_shift += (float)diff * t->freq_shift_drift;
}

// Entry point for a received preamble. It is taken while the tracker accumulates, and ignored once
// a result is held or when the frequency is not valid. Returns 1 when the reception was passed on,
// which does not mean that a group stored it.
int
lte_cell_ntn_prach(CellCommon *cell, int tti, int freq_valid, int ta, int preamble, float freq)
{
    NtnCell *ntn = cell->ntn;
    if (!ntn || !ntn->lfs_enabled || ntn->lfs.state != 1 || !freq_valid)
        return 0;
    const NtnPrachReception r = {ta, preamble, freq};
    ntn_freq_shift_accumulate(cell, &ntn->lfs, tti, &r, 10);
    return 1;
}
