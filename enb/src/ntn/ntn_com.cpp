// Remote-API messages of the non-terrestrial cells: "ntn_stats",
// "ntn_satellite_update" and "!ntn_sv_file_update".
#include "enb/ntn/ntn_com.h"

#include "api/com.h"
#include "common/json_field.h"
#include "enb/lte_cell/cell_common.h"
#include "enb/lte_cell/dl_sync.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/ntn/ntn_cell.h"
#include "libcutils/alloc.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

// Answers remote requests about a satellite cell and lets them replace its orbit data or channel
// settings while it runs. Handlers do their work in the COM_CALL_MAIN call and pass through
// ntn_find_cell, which sets the error text itself, so a null result just ends the request. The
// statistics handler computes one satellite position and describes it as seen from up to three
// ground sites, through ntn_site_report and ntn_site_report_json. The update handler parses new
// data first, changes the shared NtnCell afterwards, and then refreshes the channel with the new
// position.
CellCommon *
ntn_find_cell(ComRequest *req)
{
    EnbCtx *enb = static_cast<EnbCtx *>(req->opaque);
    double id;
    // The number is read as a double, so the range is checked before the cast to int and fractions
    // such as 3.5 are refused. The negated form of the range test also rejects NaN, for which both
    // comparisons are false.
    if (json_get_double(req->msg, "cell_id", &id) < 0 || !(id >= 0 && id <= 1023) ||
        id != floor(id)) {
        com_msg_set_error(req, "Bad cell_id parameter");
        return nullptr;
    }
    CellCommon *found = enb_find_cell(enb, (int)id);
    if (!found) {
        com_msg_set_error(req, "Unknown cell_id");
        return nullptr;
    }
    if (!found->ntn || (!found->ntn_band && !found->ntn->direct_to_cell)) {
        com_msg_set_error(req, "Cell is neither in a NTN band, nor in Direct-To-Cell operation");
        return nullptr;
    }
    return found;
}

// Angles come back in radians and are reported in degrees. The Doppler is a ratio in parts per
// million, scaled by each carrier: 20 ppm at 2 GHz gives 40000 Hz.
void
ntn_site_report(NtnSiteReport *r, const double pos[3], const double vel[3],
                const LteGeoPosition *site, int64_t dl_freq, int64_t ul_freq)
{
    r->position = *site;
    double el, az;
    r->distance = ntn_look_angles(&el, &az, site, pos);
    r->elevation = el / NTN_DEG;
    r->azimuth = az / NTN_DEG;
    const double k = ntn_doppler_ppm(pos, vel, site);
    r->dl_doppler = k * (double)dl_freq * 1e-6;
    r->ul_doppler = k * (double)ul_freq * 1e-6;
    r->dl_freq = dl_freq;
    r->ul_freq = ul_freq;
}

// The caller names the two frequency entries, because their meaning depends on the link being
// reported. The new object is handed to the caller, which attaches it to the reply.
JSONValue *
ntn_site_report_json(const NtnSiteReport *r, const char *dl_key, const char *ul_key)
{
    JSONValue *o = json_new_object();
    json_object_set(o, "latitude", json_new_number(r->position.latitude / NTN_DEG));
    json_object_set(o, "longitude", json_new_number(r->position.longitude / NTN_DEG));
    json_object_set(o, "altitude", json_new_number(r->position.altitude));
    json_object_set(o, "distance", json_new_number(r->distance));
    json_object_set(o, "elevation", json_new_number(r->elevation));
    json_object_set(o, "azimuth", json_new_number(r->azimuth));
    json_object_set(o, "dl_doppler", json_new_number(r->dl_doppler));
    json_object_set(o, "ul_doppler", json_new_number(r->ul_doppler));
    json_object_set(o, dl_key, json_new_int64(r->dl_freq));
    json_object_set(o, ul_key, json_new_int64(r->ul_freq));
    return o;
}

void
ntn_com_stats(ComRequest *req, int type)
{
    if (type != COM_CALL_MAIN)
        return;
    CellCommon *cm = ntn_find_cell(req);
    if (!cm)
        return;
    NtnCell *ntn = cm->ntn;
    // One time serves both the reported epoch and the position, so the two entries of the reply
    // agree.
    const int64_t t = ntn_time_in_frames(cm, 0);
    double pos[3], vel[3];
    ntn_sat_state_at(pos, vel, ntn, t, 0);
    char buf[48];
    ntn_format_time(buf, sizeof(buf), t, 0);
    json_object_set(req->reply, "epoch", json_new_string(buf));
    LteGeoPosition sat;
    const LteVec3 p = {pos[0], pos[1], pos[2]};
    lte_ecef_to_geodetic(&sat, &p);
    JSONValue *s = json_new_object();
    json_object_set(s, "latitude", json_new_number(sat.latitude / NTN_DEG));
    json_object_set(s, "longitude", json_new_number(sat.longitude / NTN_DEG));
    json_object_set(s, "altitude", json_new_number(sat.altitude));
    json_object_set(req->reply, "satellite", s);
    NtnSiteReport r;
    if (ntn->ground_valid) {
        // The feeder uplink frequency is passed as the downlink one, since the cell's downlink
        // signal reaches the satellite over the feeder uplink. The two key names follow the same
        // order.
        ntn_site_report(&r, pos, vel, &ntn->ground_position, ntn->feeder_ul_freq,
                        ntn->feeder_dl_freq);
        json_object_set(req->reply, "enb",
                        ntn_site_report_json(&r, "feeder_ul_freq", "feeder_dl_freq"));
    }
    if (ntn->chansim_type == NTN_CHANSIM_AUTO_FEEDER_SERVICE_LINK) {
        ntn_site_report(&r, pos, vel, &ntn->ue_position, ntn->ue_dl_freq, ntn->ue_ul_freq);
        json_object_set(req->reply, "csim_ue",
                        ntn_site_report_json(&r, "ue_dl_freq", "ue_ul_freq"));
    }
    if (ntn->direct_to_cell) {
        ntn_site_report(&r, pos, vel, &ntn->cell_center, ntn->service_dl_freq,
                        ntn->service_ul_freq);
        json_object_set(req->reply, "direct_to_cell",
                        ntn_site_report_json(&r, "service_dl_freq", "service_ul_freq"));
    }
}

// Handles an ephemeris, channel settings, or both in one message. A message with neither returns
// without changing anything and without an error.
void
ntn_com_satellite_update(ComRequest *req, int type)
{
    if (type != COM_CALL_MAIN)
        return;
    CellCommon *cm = ntn_find_cell(req);
    if (!cm)
        return;
    NtnCell *ntn = cm->ntn;
    const JSONValue *msg = req->msg;
    const bool has_eph = json_object_get(msg, "sv_filename") ||
                         json_object_get(msg, "tle_filename") || json_object_get(msg, "ephemeris");
    const bool has_cs = json_object_get(msg, "channel_sim_control") != nullptr;
    if (!has_eph && !has_cs)
        return;
    char err[128];
    const int64_t now = ntn_time_in_frames(cm, 0);
    if (has_eph) {
        // Parsed into a copy: a failing source leaves the cell as it was.
        NtnCell n = *ntn;
        // The copy shares its pointers with the live cell. Clearing this one keeps the parser,
        // which frees the rows it replaces, from releasing rows the cell still uses.
        n.sv_rows = nullptr;
        n.t_config = now;
        const char *key = "";
        if (ntn_parse_ephemeris(cm, &n, msg, err, sizeof(err), &key) < 0) {
            tvk_free(n.sv_rows);
            com_msg_set_error(req, "Error while parsing %s : %s", key, err);
            return;
        }
        tvk_free(ntn->sv_rows);
        if (n.ephemeris_source == NTN_EPHEMERIS_SV_FILE) {
            // The loaded rows change owner here, from the local copy to the cell. The search index
            // must restart at 0 because the old one refers to the previous array.
            ntn->sv_rows = n.sv_rows;
            ntn->sv_count = n.sv_count;
            ntn->sv_last_index = 0;
            ntn->sv_filetype = n.sv_filetype;
            ntn->use_state_vectors = 1;
            printf("State vectors file updated with %d data points, starting epoch is %ld, "
                   "current epoch is %ld\n",
                   n.sv_count, (long)n.sv_rows[0].t, (long)now);
        } else {
            ntn->sv_rows = nullptr;
            ntn->sv_count = 0;
            ntn->sv_last_index = 0;
            // The new elements hold at their own epoch, so they are advanced to the current time
            // before the position is computed below.
            ntn->elements = n.elements;
            ntn_update_orbital_elements(&ntn->elements, now);
            ntn_update_mean_anomaly(&ntn->elements, now);
        }
        ntn->ephemeris_source = n.ephemeris_source;
    }
    // The 0 marks a change on a running cell: the simulation type is kept, and settings missing
    // from the message keep their present values.
    if (has_cs && cell_parse_ntn_channel_sim_params(cm, ntn, msg, 0, err, sizeof(err)) < 0) {
        com_msg_set_error(req, "Error while parsing channel_sim_control : %s", err);
        return;
    }
    double pos[3], vel[3];
    // Computes the position anew and updates the channel at once. Otherwise the change would wait
    // for the next update frame, which for a geostationary cell can be up to 64 frames away.
    ntn_sat_state_at(pos, vel, ntn, now, 0);
    enb_ntn_channel_dl_and_log_update(cm, ntn, pos, vel);
}

void
ntn_com_sv_file_update(ComRequest *req, int type)
{
    ntn_com_satellite_update(req, type);
}
