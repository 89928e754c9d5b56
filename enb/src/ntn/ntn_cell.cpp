// Non-terrestrial cells: the `ntn` configuration, the NTN time base, the
// satellite state and the common timing advance.
#include "enb/ntn/ntn_cell.h"

#include "common/band.h"
#include "common/json_field.h"
#include "common/json_field_extra.h"
#include "common/log.h"
#include "enb/lte_cell/cell_common.h"
#include "enb/lte_cell/enb_config.h"
#include "enb/lte_cell/enb_ctx.h"
#include "enb/lte_cell/lte_cell.h"
#include "enb/lte_cell/rf_port.h"
#include "libcutils/alloc.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Works out where the satellite is at a given time and derives the cell's timing advance, delay
// bounds and scheduling offsets from it. At configuration cell_parse_ntn drives the work:
// ntn_parse_ephemeris picks the orbit source, ntn_sat_state_at turns it into a position and
// velocity, and the altitude then gives the largest distance, k_offset and the orbit class.
// NtnCell is the shared state; its sv_rows decide whether positions come from file rows or from
// orbital elements. Times kept in it count 10 ms frames. The steps of cell_parse_ntn are ordered,
// because later ones read fields that earlier ones set.
const int16_t ntn_ul_sync_validity_s[16] = {5,  10, 15, 20, 25,  30,  35,  40,
                                            45, 50, 55, 60, 120, 180, 240, 900};

/* ---- Time base ---- */

int64_t
ntn_time_now(const CellCommon *cell, int offset_ms)
{
    const EnbCtx *enb = cell->enb;
    int latency = 0;
    // The port latency is shifted right by dl_mu before it is added to a time in milliseconds: a
    // latency of 8 with dl_mu 1 adds 4. A zero or negative dl_mu leaves it unshifted, since
    // shifting by a negative count is undefined.
    if (const RfPort *p = cell->rf_port)
        latency = p->latency >> (p->dl_mu > 0 ? p->dl_mu : 0);
    // With the internal reference the time follows the subframe counter, so it advances with the
    // cell's own processing and not with the wall clock. Until time_origin_set is set, the RF
    // front end's offset stands in for the start time.
    if (enb && enb->internal_time_ref == 1)
        return enb->tti +
               (enb->time_origin_set ? enb->start_time_ms : enb->rf_frontend_time_offset) +
               offset_ms + latency;
    return lte_get_tai_time_ms() + offset_ms + latency - 1;
}

// Rounds the millisecond time up to whole 10 ms frames, for both signs: 1001 ms gives 101, 1000 ms
// gives 100, and -15 ms gives -1. The negative case needs its own expression because C++ integer
// division truncates towards zero.
int64_t
ntn_time_in_frames(const CellCommon *cell, int offset_ms)
{
    const int64_t t = ntn_time_now(cell, offset_ms);
    return t >= 0 ? (t + 9) / 10 : -((-t - 9 + 9) / 10);
}

/* ---- Satellite state ---- */

void
ntn_sat_state_at(double pos[3], double vel[3], NtnCell *ntn, int64_t t, double extrapolation)
{
    // The presence of rows picks the source here, not use_state_vectors. Whoever switches to
    // orbital elements must therefore clear sv_rows, as ntn_parse_ephemeris does.
    if (ntn->sv_rows && ntn->sv_count > 0) {
        // The search resumes five rows before the last hit, so steadily advancing queries skip
        // most of a long file: a last index of 12 restarts at 7. Right after a load the index is
        // 0, which gives -5 and falls back to the first row.
        int i = ntn->sv_last_index - 5;
        // A time before the rows of the last search (an earlier query):
        // search from the first row, rather than propagate backwards.
        if (i < 0 || i >= ntn->sv_count || ntn->sv_rows[i].t > t)
            i = 0;
        // Needs rows in ascending time order. The loop stops at the first row not earlier than t,
        // and the step back then selects the last row strictly before t. A time past the end
        // selects the last row, and a time at or before the first row selects row 0.
        while (i < ntn->sv_count && ntn->sv_rows[i].t < t)
            i++;
        i = i > 0 ? i - 1 : 0;
        ntn->sv_last_index = i;
        const NtnSvPoint *r = &ntn->sv_rows[i];
        const double rp[3] = {r->x, r->y, r->z}, rv[3] = {r->vx, r->vy, r->vz};
        NtnSvState st{};
        // Both conversions depend on time because the Earth turns: the row is converted at its own
        // time, propagated in the other frame, and the result is converted back at t. Using one
        // time for both would rotate the position by the Earth's turn in between.
        ntn_eci_ecef_convert(st.r, st.v, rp, rv, r->t, 1);
        st.t = r->t;
        // The propagation step grows with the orbit class, 2000 for the default case, 10000 for
        // MEO and 60000 for GEO, because a higher orbit changes direction more slowly and
        // tolerates coarser steps.
        const double step = ntn->rat_type == NTN_RAT_MEO   ? 10000
                            : ntn->rat_type == NTN_RAT_GEO ? 60000
                                                           : 2000;
        ntn_propagate_state_vector(&st, t, step);
        ntn_eci_ecef_convert(pos, vel, st.out_r, st.out_v, t, 0);
    } else {
        ntn_get_orbital_state_vectors(pos, vel, &ntn->elements, t);
    }
    // A straight-line step along the velocity, in the time unit of vel. The velocity itself is not
    // changed, so this suits short intervals in which the orbit hardly bends.
    if (extrapolation != 0)
        for (int k = 0; k < 3; k++)
            pos[k] += extrapolation * vel[k];
}

// One-way distance between the gateway and the satellite at time t. It reads ground_position, so
// the caller must have set that first. It also moves the row search index through
// ntn_sat_state_at.
static double
feeder_distance(NtnCell *ntn, int64_t t)
{
    double p[3], v[3];
    ntn_sat_state_at(p, v, ntn, t, 0);
    return ntn_look_angles(nullptr, nullptr, &ntn->ground_position, p);
}

// Samples the feeder distance at the start, middle and end of the uplink validity period and fits
// a parabola through the three points. Its value, slope and curvature become ta_common, its drift
// and its drift variation. Returns nonzero when the satellite is on or above the gateway's
// horizon; the three fields are written either way.
int
ntn_compute_ta_common(NtnCell *ntn, int64_t t)
{
    // ul_sync_validity is an index into the table and not a number of seconds. Index 0 stands for
    // 5 s, which is 500 frames; the mask keeps the index within the 16 entries.
    const int64_t T = (int64_t)ntn_ul_sync_validity_s[ntn->ul_sync_validity & 15] * 100;
    const double d0 = feeder_distance(ntn, t);
    const double d1 = feeder_distance(ntn, t + T / 2);
    const double d2 = feeder_distance(ntn, t + T);
    const double l = (double)(T / 2) / 100.0, m = (double)T / 100.0;
    // Solves d(s) = d0 + b*s + e*s*s for s in seconds, with d1 taken at l and d2 at m. Eliminating
    // b gives e, and b then follows from the middle sample. T is at least 500 frames, so l and m
    // differ and the division is defined.
    const double e = ((d0 - d2) * l + (d1 - d0) * m) / (l * m * (l - m));
    const double b = (d1 - d0) / l - l * e;
    const double c = NTN_C_M_PER_US;
    // Round trip in microseconds, less the part covered by k_mac, in units of 1/30.72 microsecond.
    // With k_mac 0 and a distance of 600 km this is 4002.77 microseconds, or 122965 before the
    // clamp. A round trip shorter than k_mac is stored as 0.
    double ta = rint((2 * d0 / c - 1000.0 * ntn->k_mac) * 30.72);
    ta = ta < 0 ? 0 : ta > NTN_TA_COMMON_MAX ? NTN_TA_COMMON_MAX : ta;
    // Twice the slope is the change of the round trip in microseconds per second, stored in steps
    // of 1/5000. The curvature below uses steps of 1/50000. The clamps keep both inside the limits
    // that the explicit settings also obey.
    double drift = rint(2 * b / c * 5000);
    drift = drift < -NTN_TA_COMMON_DRIFT_MAX  ? -NTN_TA_COMMON_DRIFT_MAX
            : drift > NTN_TA_COMMON_DRIFT_MAX ? NTN_TA_COMMON_DRIFT_MAX
                                              : drift;
    double var = rint(2 * e / c * 50000);
    var = var < 0 ? 0 : var > NTN_TA_COMMON_DRIFT_VAR_MAX ? NTN_TA_COMMON_DRIFT_VAR_MAX : var;
    ntn->ta_common = (int32_t)ta;
    ntn->ta_common_drift = (int32_t)drift;
    ntn->ta_common_drift_var = (int32_t)var;
    double p[3], v[3], el;
    ntn_sat_state_at(p, v, ntn, t, 0);
    ntn_look_angles(&el, nullptr, &ntn->ground_position, p);
    return el >= 0;
}

/* ---- Configuration ---- */

int64_t
ntn_epoch_parse(const JSONValue *obj, const char *key, char *msg, size_t size)
{
    // Three kinds of result: an absent key gives 0, a failure gives a negative value, and a valid
    // time is positive. Callers need the 0 to tell "not given" or "choose for me" from a real
    // epoch.
    const JSONValue *v = json_object_get(obj, key);
    if (!v)
        return 0;
    if (json_get_type(v) == JSON_TYPE_STRING) {
        const char *s = json_get_string(v);
        int end = 0;
        const int64_t t = ntn_parse_sv_epoch(s, NTN_SV_FILE_CUSTOM1, 0, &end, strlen(s) + 1);
        // The whole string must be consumed: text after a valid date is refused too, because
        // s[end] is then not the terminator.
        if (t < 0 || s[end] != 0) {
            snprintf(msg, size, "epoch string format is 'YYYY/MM/DD HH:MM:SS.mmm'");
            return -1;
        }
        return t;
    }
    double d;
    if (json_get_double_value(v, &d) < 0) {
        snprintf(msg, size, "epoch string format is 'YYYY/MM/DD HH:MM:SS.mmm'");
        return -1;
    }
    const int64_t t = (int64_t)d;
    // A positive number is moved by the offset between UTC and TAI, so that it matches the time
    // base of ntn_time_in_frames. Zero is passed through unshifted to keep its special meaning for
    // the callers.
    return t > 0 ? t + ntn_tai_utc_ticks() : t;
}

// Copies the JSON layer's error text, or a generic text when there is none, and returns -1 so that
// a parser can report and fail in one statement.
static int
error_of(const JSONValue *obj, char *msg, size_t size)
{
    const char *e = json_get_error(obj);
    snprintf(msg, size, "%s", e ? e : "invalid value");
    return -1;
}

// Moves elements from their epoch to t, the secular part first and the mean anomaly second. The
// running cell and the remote update use the same order.
static void
elements_to(NtnOrbitalElements *el, int64_t t)
{
    ntn_update_orbital_elements(el, t);
    ntn_update_mean_anomaly(el, t);
}

// Looks for a source in a fixed order, sv_filename, then tle_filename, then ephemeris, and takes
// the first one present. Returns 1 when a source was loaded, 0 when none is given and -1 on
// failure. key is set before parsing starts so that the caller can name the failing entry, and ntn
// changes only once its source has been read completely.
int
ntn_parse_ephemeris(CellCommon *cell, NtnCell *ntn, const JSONValue *obj, char *msg, size_t size,
                    const char **key)
{
    (void)cell;
    if (json_object_get(obj, "sv_filename")) {
        *key = "sv_filename";
        // The current file type is the default, so an update that omits sv_filetype is read in the
        // format of the previous file.
        int type = ntn->sv_filetype;
        if (json_get_enum_opt(obj, &type, "sv_filetype", ntn->sv_filetype, "custom-1", 0,
                              "ccsds-oem", 1, nullptr) < 0)
            return error_of(obj, msg, size);
        char *path = nullptr;
        if (json_get_path(obj, "sv_filename", &path) < 0)
            return error_of(obj, msg, size);
        NtnSvPoint *rows = nullptr;
        const int n = ntn_read_sv_file(&rows, path, type, msg, size);
        tvk_free(path);
        // A file without rows counts as a failure. Code that follows relies on this when it reads
        // sv_rows[0] for its message.
        if (n <= 0)
            return -1;
        // The old rows are released only now that the new ones are loaded. ntn owns the new array
        // from here on, and ntn_cell_free releases it.
        tvk_free(ntn->sv_rows);
        ntn->sv_rows = rows;
        ntn->sv_count = n;
        ntn->sv_last_index = 0;
        ntn->sv_filetype = type;
        ntn->use_state_vectors = 1;
        ntn->ephemeris_source = NTN_EPHEMERIS_SV_FILE;
        return 1;
    }
    NtnOrbitalElements el{};
    if (json_object_get(obj, "tle_filename")) {
        *key = "tle_filename";
        char *path = nullptr;
        if (json_get_path(obj, "tle_filename", &path) < 0)
            return error_of(obj, msg, size);
        const int rc = ntn_read_tle_file(&el, path, msg, size);
        tvk_free(path);
        if (rc < 0)
            return -1;
        ntn->ephemeris_source = NTN_EPHEMERIS_TLE_FILE;
    } else if (const JSONValue *e = json_object_get(obj, "ephemeris")) {
        *key = "ephemeris";
        static const char *const names[6] = {"semi_major_axis", "eccentricity", "inclination",
                                             "longitude",       "periapsis",    "anomaly"};
        double v[6];
        if (json_get_type(e) != JSON_TYPE_OBJECT) {
            snprintf(msg, size, "Missing parameter for explicit ephemeris");
            return -1;
        }
        for (int i = 0; i < 6; i++) {
            const JSONValue *m = json_object_get(e, names[i]);
            if (!m || json_get_double_value(m, &v[i]) < 0) {
                snprintf(msg, size, "Missing parameter for explicit ephemeris");
                return -1;
            }
        }
        // The order of names above fixes which value lands in which field, so both lists must
        // change together. All six entries are required.
        el.sma = v[0];
        el.ecc = v[1];
        el.incl = v[2];
        el.raan = v[3];
        el.periapsis = v[4];
        el.mean_anomaly = v[5];
        if (!ntn_check_orbital_elements(&el, msg, size))
            return -1;
        int64_t t = ntn_epoch_parse(e, "epoch", msg, size);
        if (t < 0)
            return -1;
        // Without an epoch the elements are taken to hold at t_config. ntn_com_satellite_update
        // sets that field in its copy to the current time, so there the default means the time of
        // the message.
        if (t == 0)
            t = ntn->t_config;
        // All three times start equal, so no drift has been applied yet; the caller brings the
        // elements to the time it needs.
        el.epoch = el.t_secular = el.t_anomaly = t;
        ntn->ephemeris_source = NTN_EPHEMERIS_EXPLICIT;
    } else {
        return 0;
    }
    // A new element source: rows of an earlier file are no longer used.
    tvk_free(ntn->sv_rows);
    ntn->sv_rows = nullptr;
    ntn->sv_count = 0;
    ntn->sv_last_index = 0;
    ntn->elements = el;
    return 1;
}

static int64_t
carrier_freq(const CellCommon *cm, int ul)
{
    const int arfcn = (int)(ul ? cm->ul_earfcn : cm->dl_earfcn);
    if (cm->type == CELL_TYPE_NR)
        return nr_arfcn_to_freq(arfcn);
    // lte_earfcn_to_freq takes the band by pointer, so it gets a local copy and the cell's own
    // band stays as configured. A result that is not positive becomes 0, which lies within the
    // range accepted for the frequency settings it is the default of.
    int band = cm->band;
    const int64_t f = lte_earfcn_to_freq(&band, arfcn);
    return f > 0 ? f : 0;
}

// Used for positions the cell cannot run without. When missing is given, that text covers both an
// absent entry and one that is not an object. A position that cannot be read ends the process.
static void
position_fatal(const JSONValue *obj, const char *key, LteGeoPosition *out, const char *missing)
{
    const JSONValue *p = json_object_get(obj, key);
    if (!p || json_get_type(p) != JSON_TYPE_OBJECT) {
        if (missing)
            json_error_fatal(obj, "%s", missing);
        json_error_fatal(obj, "%s: expecting an object", key);
    }
    if (json_get_position(p, out) < 0)
        exit(1);
}

// Largest satellite distance seen at elevation @p el from the ground.
static double
max_distance(double h, double el)
{
    // Puts the station at (0, R) and the satellite at radius R + h, turned by the central angle
    // psi, and takes the distance between them. At an elevation of 0 and a height of 600 km this
    // is about 2830 km; straight overhead it is h itself.
    const double psi = ntn_central_angle(h, M_PI / 2 - el);
    const double R = NTN_EARTH_RADIUS;
    const double x = (R + h) * sin(psi), y = (R + h) * cos(psi) - R;
    return sqrt(x * x + y * y);
}

// Accepts null. The rows go first, because their pointer is stored in the structure that is freed
// next.
void
ntn_cell_free(NtnCell *ntn)
{
    if (!ntn)
        return;
    tvk_free(ntn->sv_rows);
    tvk_free(ntn);
}

// Fills ntn from the configuration and does not return on an invalid setting. The numbered steps
// depend on each other: the position needs the ephemeris, the altitude needs the position, and the
// delay limits and orbit class need the altitude.
void
cell_parse_ntn(CellCommon *cell, NtnCell *ntn, const JSONValue *obj)
{
    char msg[128];
    const double c = NTN_C_M_PER_US;
    const bool nbiot = cell->type == CELL_TYPE_NBIOT;
    const bool nr = cell->type == CELL_TYPE_NR;
    // -1 means that no service time is configured. Step 17 may replace it by a time, or by 0,
    // which asks for an automatic value.
    ntn->t_service = -1;

    // 1. Time of the configuration.
    ntn->t_config = ntn_time_in_frames(cell, 0);

    // 2. Ephemeris.
    const char *key = "";
    const int eph = ntn_parse_ephemeris(cell, ntn, obj, msg, sizeof(msg), &key);
    if (eph < 0)
        json_error_fatal(obj, "Error while parsing %s : %s", key, msg);
    if (ntn->ephemeris_source == NTN_EPHEMERIS_SV_FILE && eph > 0)
        printf("State vectors file parsed with %d data points, starting epoch is %ld, current "
               "epoch is %ld\n",
               ntn->sv_count, (long)ntn->sv_rows[0].t, (long)ntn->t_config);
    // Stays -1 when a real ephemeris was given. Step 4 tests it, so that only a default satellite
    // is moved over the ground station.
    int def_kind = -1;
    if (eph == 0) {
        def_kind = json_get_enum_opt_fatal(obj, "default_ephemeris", 0, "geo", 0, "meo", 1, "leo",
                                           2, nullptr);
        // Semi-major axes in metres in the order geo, meo, leo, matching the enum values above.
        // The remaining elements stay zero, which gives a circular equatorial orbit.
        static const double sma[3] = {4.2167e7, 14441000, 6928000};
        NtnOrbitalElements el{};
        el.sma = json_get_double_range_opt_fatal(obj, "default_sma", 6500000, 42300000,
                                                 sma[def_kind]);
        el.epoch = el.t_secular = el.t_anomaly = ntn->t_config;
        ntn->elements = el;
        ntn->ephemeris_source = NTN_EPHEMERIS_DEFAULT;
    }

    // 3. Element sources: brought to the configuration time.
    if (ntn->ephemeris_source != NTN_EPHEMERIS_SV_FILE) {
        elements_to(&ntn->elements, ntn->t_config);
        ntn->use_state_vectors = (uint8_t)json_get_bool_opt_fatal(obj, "use_state_vectors", 0);
        ntn->eci_reference = (uint8_t)json_get_enum_opt_fatal(
                obj, "eci_reference", 0, "vernal_point", 0, "ecef_greenwich", 1, nullptr);
    }

    // 4. Ground station.
    double d_c = 0; // common round-trip delay, µs
    if (const JSONValue *g = json_object_get(obj, "ground_position")) {
        if (json_get_type(g) != JSON_TYPE_OBJECT)
            json_error_fatal(g, "expecting an object");
        if (json_get_bool_opt_fatal(g, "same_as_ap_position", 0)) {
            ntn->ground_position = cell->ap_position;
        } else if (json_get_position(g, &ntn->ground_position) < 0) {
            exit(1);
        }
        ntn->ground_valid = 1;
        if (def_kind >= 0) {
            NtnOrbitalElements *el = &ntn->elements;
            const double era = ntn_earth_rotation_angle(ntn->t_config);
            const double lat = ntn->ground_position.latitude;
            const double lon = ntn->ground_position.longitude;
            if (def_kind < 2) {
                // With zero inclination the satellite sits at right ascension raan, so the Earth
                // rotation angle plus the longitude puts it on the station's meridian above the
                // equator. 4 pi is added first because fmod keeps the sign of its argument and a
                // western longitude is negative.
                el->raan = fmod(era + lon + 4 * M_PI, 2 * M_PI);
            } else {
                // The satellite over the ground station: at the northern
                // apex of its orbit, or the southern one for a southern
                // station (an inclination cannot be negative). The apex is
                // put on the station's vertical (the ellipsoid normal), so
                // that the station sees it at the zenith: its geocentric
                // latitude, not the station's geodetic one.
                const double off = json_get_double_range_opt_fatal(obj, "default_elevation_offset",
                                                                   -90, 90, 0);
                LteVec3 gp;
                lte_geodetic_to_ecef(&gp, &ntn->ground_position);
                const double nz[3] = {cos(lat) * cos(lon), cos(lat) * sin(lon), sin(lat)};
                const double gn = gp.x * nz[0] + gp.y * nz[1] + gp.z * nz[2];
                const double g2 = gp.x * gp.x + gp.y * gp.y + gp.z * gp.z;
                // The positive root of |gp + sl * nz| = sma: how far to go up the station's
                // vertical to reach the orbit radius. The height zs of that point then gives the
                // inclination.
                const double sl = -gn + sqrt(gn * gn - g2 + el->sma * el->sma);
                const double zs = gp.z + sl * nz[2];
                // The orbit is circular with periapsis 0, so the mean anomaly is the angle from
                // the ascending node: a quarter turn reaches the northern apex, three quarters the
                // southern one. The node below is set back by the same angle, so that the apex
                // falls on the station's longitude.
                double m = lat >= 0 ? M_PI / 2 : 3 * M_PI / 2;
                el->raan =
                        fmod(era + lon + (lat >= 0 ? 3 * M_PI / 2 : M_PI / 2) + 4 * M_PI, 2 * M_PI);
                el->incl = fabs(asin(zs / el->sma));
                // Moves the satellite along its orbit away from the apex, by the central angle
                // that matches the requested offset. Zero leaves it at the zenith.
                if (off != 0)
                    m += ntn_central_angle(el->sma - NTN_EARTH_RADIUS, off * NTN_DEG);
                el->mean_anomaly = fmod(m + 4 * M_PI, 2 * M_PI);
            }
        }
        // k_mac is read later, in step 14, so the configured value is not subtracted from this
        // round trip. The check there compares k_mac with d_c and needs it that way.
        ntn_compute_ta_common(ntn, ntn->t_config);
        d_c = ntn->ta_common / 30.72;
    }

    // 5. Explicit common round-trip delay.
    if (json_object_get(obj, "n_ta_common")) {
        const double v =
                json_get_double_range_fatal(obj, "n_ta_common", 0, NTN_TA_COMMON_MAX / 30.72);
        // An explicit value replaces the one computed from the geometry, while a ground position
        // stays valid for angles and Doppler. As an example, 4000 microseconds are stored as
        // 122880.
        ntn->explicit_ta = 1;
        d_c = v;
        ntn->ta_common = (int32_t)rint(v * 30.72);
        ntn->ta_common_drift =
                (int32_t)rint(json_get_double_range_opt_fatal(obj, "n_ta_drift",
                                                              -NTN_TA_COMMON_DRIFT_MAX / 5000.0,
                                                              NTN_TA_COMMON_DRIFT_MAX / 5000.0, 0) *
                              5000);
        ntn->ta_common_drift_var = (int32_t)rint(
                json_get_double_range_opt_fatal(obj, "n_ta_drift_var", 0,
                                                NTN_TA_COMMON_DRIFT_VAR_MAX / 50000.0, 0) *
                50000);
    }
    // 6.
    ntn->ta_common_offset = (int32_t)rint(
            json_get_double_range_opt_fatal(obj, "n_ta_common_offset", -270000, 270000, 0) * 30.72);
    // 7.
    if (!ntn->ground_valid && !ntn->explicit_ta)
        config_error_exit("ground_position or explicit n_ta_common need to be present");

    // 8. Altitude.
    double pos[3], vel[3];
    ntn_sat_state_at(pos, vel, ntn, ntn->t_config, 0);
    const double h = ntn_altitude(pos);
    if (h < 50e3)
        config_error_exit("Satellite with altitude below 50km are not supported");

    // 9. Largest satellite distance.
    const double min_el = json_get_double_range_opt_fatal(obj, "min_expected_elevation", 0, 80,
                                                          h < 3.565e7 ? 0 : 20);
    // The delay limits below use the longest path the cell must serve, which occurs at the lowest
    // expected elevation. Raising min_expected_elevation shortens it and thereby lowers the
    // default k_offset.
    const double d_max = max_distance(h, min_el * NTN_DEG);
    ntn->max_distance = d_max;

    // 10. Feeder link.
    ntn->feeder_dl_freq = json_get_int64_range_opt_fatal(
            obj, "feeder_dl_freq", 0, INT64_C(300000000000), carrier_freq(cell, 1));
    // The feeder defaults are crossed: the cell's downlink signal travels up from the gateway to
    // the satellite, so the feeder uplink takes the downlink carrier, and the feeder downlink
    // takes the uplink carrier.
    ntn->feeder_ul_freq = json_get_int64_range_opt_fatal(
            obj, "feeder_ul_freq", 0, INT64_C(300000000000), carrier_freq(cell, 0));
    ntn->feeder_doppler_compensation =
            (uint8_t)json_get_bool_opt_fatal(obj, "feeder_doppler_compensation", 0);
    if (ntn->feeder_doppler_compensation && !ntn->ground_valid)
        json_error_fatal(obj, "Doppler compensation of feeder link needs ground_pos_lla to be "
                              "present");

    // 11. Uplink frequency tracking.
    if (const JSONValue *lfs = json_object_get(obj, "large_freq_shift")) {
        if (nbiot)
            json_error_fatal(lfs, "large_freq_shift is not available for NB-IoT cells");
        if (json_get_type(lfs) != JSON_TYPE_OBJECT)
            json_error_fatal(lfs, "expecting an object");
        NtnFreqTracker *t = &ntn->lfs;
        t->prach_range_sc = (uint16_t)json_get_int_range_fatal(lfs, "prach_range_sc", 0, 768);
        t->prach_n_acc = (uint8_t)json_get_int_range_fatal(lfs, "prach_n_acc", 1, 11);
        t->ta_tolerance = (uint8_t)json_get_int_range_fatal(lfs, "ta_tolerance", 0, 32);
        t->average_mode = (uint8_t)json_get_bool_opt_fatal(lfs, "average_mode", 0);
        t->freq_tolerance =
                (float)json_get_double_range_opt_fatal(lfs, "freq_tolerance", 10, 10000, 150);
        t->fine_filter_c1 =
                (float)json_get_double_range_opt_fatal(lfs, "fine_filter_c1", 0, 1, 0.2);
        t->fine_filter_c2 = (float)json_get_double_range_opt_fatal(lfs, "fine_filter_c2", 0, 10, 1);
        t->fine_filter_snr_threshold =
                (float)json_get_double_range_opt_fatal(lfs, "fine_filter_snr_threshold", -3, 30, 9);
        // The tracker restarts its accumulation on the 88th reception counted. The reset below
        // must run before use, because it moves the tracker into its accumulating state.
        t->period = 88;
        ntn->lfs_enabled = 1;
        ntn_freq_shift_reset(t);
    }

    // 12.
    ntn->large_time_shift_symbols =
            json_get_int_range_opt_fatal(obj, "large_time_shift_symbols", 0, 4, 0);
    if (ntn->large_time_shift_symbols && !nr)
        json_error_fatal(obj, "large_time_shift_symbols is not available for LTE or NB-IoT cells");
    ntn->large_time_shift = ntn->large_time_shift_symbols != 0;

    // 13. Look angles from the ground station (checked by the log update).
    // 14. k_mac.
    const bool explicit_k_mac = json_object_get(obj, "k_mac") != nullptr;
    ntn->k_mac = json_get_int_range_opt_fatal(obj, "k_mac", 0, 512, 0);
    // Compares whole milliseconds with the exact round trip: 4003 microseconds allow a k_mac of up
    // to 4. An explicit delay skips the check.
    if (!ntn->explicit_ta && ntn->k_mac > d_c / 1000)
        json_error_fatal(obj,
                         "k_mac (%d ms) cannot be larger than eNB <-> NTN payload RTT delay "
                         "(%.1f ms)",
                         ntn->k_mac, d_c / 1000);

    // 15.
    ntn->ul_sync_validity = json_get_enum_int_opt_fatal(
            obj, "ul_sync_validity", ntn_ul_sync_validity_s, 16, h <= 2000e3 ? 5 : 60);
    ntn->dynamic_k_offset = (uint8_t)json_get_bool_opt_fatal(obj, "dynamic_k_offset", 0);

    // 16. Scheduling offset.
    const int K = ntn->explicit_ta ? (int)rint((2 * d_max / c + 2 * d_c) / 1000)
                                   : (int)rint(4 * d_max / c / 1000) - ntn->k_mac;
    // K is the longest round trip in milliseconds. Without an explicit delay both links are
    // assumed to be d_max long, which makes four legs: 2000 km gives 26.7 ms, so 27 when k_mac is
    // 0. A smaller configured value is accepted with a warning.
    ntn->k_offset = json_get_int_range_opt_fatal(obj, "k_offset", 0, 1023, K < 0 ? 0 : K);
    if (ntn->k_offset < K)
        printf("Warning: A consistent value for k_offset with %.1f min_expected_elevation would "
               "be %d (max satellite distance = %.1fkm)\nSetting a lower value (%d) could prevent "
               "proper operation at low elevation\n",
               min_el, K, d_max / 1000, ntn->k_offset);
    {
        const int m = ntn->explicit_ta ? 2 : 4;
        // Subtracts the delay saved when the satellite is overhead at distance h instead of d_max.
        // With k_offset 27, d_max 2000 km, h 600 km and four legs, 19 ms are saved and 8 remain.
        // The result is kept at 1 or more.
        const int k = ntn->k_offset - (int)rint(m * (d_max - h) / c / 1000);
        ntn->k_offset_min = k > 1 ? k : 1;
    }

    // 17. NR: service time.
    if (nr) {
        const int64_t t = ntn_epoch_parse(obj, "t_service", msg, sizeof(msg));
        if (t < 0)
            json_error_fatal(obj, "Error while parsing t_service : %s", msg);
        // The parser returns 0 both for an absent key and for an explicit 0, so presence is tested
        // separately. An explicit 0 requests the automatic time, which needs the ground position.
        if (json_object_get(obj, "t_service")) {
            if (t == 0 && !ntn->ground_valid)
                json_error_fatal(obj, "Automatic t_service setting needs a valid ground_position");
            ntn->t_service = t;
        }
    }

    // 18. Direct-To-Cell operation.
    if (const JSONValue *dtc = json_object_get(obj, "direct_to_cell")) {
        if (nbiot)
            json_error_fatal(dtc, "Direct-To-Cell operation is not available for NB-IoT cells");
        if (json_get_type(dtc) != JSON_TYPE_OBJECT)
            json_error_fatal(dtc, "expecting an object");
        position_fatal(dtc, "cell_center", &ntn->cell_center,
                       "Direct to cell operation needs the cell's center coordinate");
        const RfPort *port = cell->rf_port;
        if (!port || !port->chan.sim)
            config_error_exit("channel_dl must be defined for the RF port associated with NTN in "
                              "Direct-To-Cell operation");
        if (port->chan.n_paths != 1)
            config_error_exit("channel_dl of RF port associated with NTN in Direct-To-Cell "
                              "operationshould have only one path");
        // Here the defaults are not crossed: the service link carries the cell's own downlink and
        // uplink carriers.
        ntn->service_dl_freq = json_get_int64_range_opt_fatal(
                dtc, "service_dl_freq", 0, INT64_C(300000000000), carrier_freq(cell, 0));
        ntn->service_ul_freq = json_get_int64_range_opt_fatal(
                dtc, "service_ul_freq", 0, INT64_C(300000000000), carrier_freq(cell, 1));
        if (explicit_k_mac)
            config_error_exit("k_mac explicit setting is not allowed in Direct To Cell operation");
        const int L = port->latency >> (port->dl_mu > 0 ? port->dl_mu : 0);
        if (K + L > 63)
            config_error_exit("Maximum allowed satellite distance is too large for proper "
                              "Direct-To-Cell operation (%d > %d km)\nAdapt satellite orbit "
                              "and/or min_expected_elevation parameter",
                              (int)(d_max / 1000), (int)((64 - L) * 299.792458));
        // The longest round trip becomes a fixed k_mac and k_offset drops to 0.
        // ntn_dtc_update_delay then pads the real path up to that constant, so k_mac has to be set
        // before the call below.
        ntn->k_mac = K;
        ntn->k_offset = 0;
        ntn->dtc_last_warning = ntn->t_config;
        ntn->direct_to_cell = 1;
        ntn_dtc_update_delay(ntn, pos);
        if (cell->log)
            lte_log_header(cell->log, "# Direct-To-Cell operation k_mac=%d\n", ntn->k_mac);
    }

    // 19.
    ntn->neighbour_cells = (uint8_t)json_get_bool_opt_fatal(obj, "neighbour_cells", 0);

    // 20. Orbit class.
    const int by_alt = h < 2e6 ? 0 : h < 3.565e7 ? 1 : h < 3.585e7 ? 2 : 3;
    if (nbiot)
        ntn->rat_type =
                json_get_enum_opt_fatal(obj, "rat_type", by_alt, "nbiot-leo", 0, "nbiot-meo", 1,
                                        "nbiot-geo", 2, "nbiot-othersat", 3, nullptr);
    else
        ntn->rat_type = json_get_enum_opt_fatal(obj, "rat_type", by_alt, "leo", 0, "meo", 1, "geo",
                                                2, "othersat", 3, nullptr);
    // Masks applied to the frame number, by altitude class: 0 updates in each frame, 1 in every
    // second and 63 in every 64th. The altitude decides, even when rat_type is configured
    // differently.
    static const int masks[4] = {0, 1, 63, 1};
    ntn->doppler_update_mask = masks[by_alt];

    // 21.
    if (nbiot) {
        static const int16_t t318[7] = {0, 200, 500, 1000, 2000, 4000, 8000};
        // The enum reader returns an index, so the table lookup turns it back into the configured
        // value.
        ntn->t318 = t318[json_get_enum_int_opt_fatal(obj, "t318", t318, 7, 2000)];
    }

    // 22. Channel simulation.
    if (json_object_get(obj, "channel_sim_control")) {
        if (cell_parse_ntn_channel_sim_params(cell, ntn, obj, 1, msg, sizeof(msg)) < 0)
            config_error_exit("%s", msg);
    }

    // 23. First channel and log update.
    ntn_channel_first_update(cell, ntn, pos, vel);
}
