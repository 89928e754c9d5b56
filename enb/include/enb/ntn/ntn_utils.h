// Satellite orbits for the non-terrestrial cells: orbital elements, TLE and
// state-vector files, the J2 mean-element propagator, a numerical state
// propagator, inertial/Earth-fixed frames, look angles, Doppler, path loss,
// broadcast ephemeris quantisation and the next visible pass.
//
// Units: metres, m/s, radians. Times are "ticks": 10-ms units counted from
// 1970-01-01 00:00:00 on the TAI scale. Every function works on records its
// caller owns; nothing here keeps state.
#pragma once

#include "common/lte_util.h"

#include <stddef.h>
#include <stdint.h>

/* ---- Constants ---- */

#define NTN_MU           3.986004418e14       ///< Earth gravitational parameter, m³/s²
#define NTN_EARTH_RADIUS 6378137.0            ///< WGS-84 equatorial radius, m
#define NTN_J2           0.001082635854       ///< second zonal harmonic
#define NTN_ONE_MINUS_E2 0.99330562000986     ///< 1 - first eccentricity squared
#define NTN_OMEGA_EARTH  7.29211514670698e-5  ///< Earth rotation rate, rad/s
#define NTN_C_M_PER_US   299.792458           ///< speed of light, m/µs
#define NTN_DEG          0.017453292519943295 ///< degrees to radians
#define NTN_REV_PER_DAY  7.27220521664304e-5  ///< revolutions per day to rad/s

/// Mean Keplerian elements of one satellite.
typedef struct NtnOrbitalElements {
    double sma;          ///< semi-major axis a
    double ecc;          ///< eccentricity e
    double periapsis;    ///< argument of periapsis omega
    double raan;         ///< right ascension of the ascending node Omega
    double incl;         ///< inclination i
    double mean_anomaly; ///< M at `t_anomaly`
    int64_t t_anomaly;   ///< ticks
    double ndot;         ///< first derivative of the mean motion, rad/s²
    int64_t t_secular;   ///< ticks up to which the secular drift is applied
    int64_t epoch;       ///< ticks
} NtnOrbitalElements;

/// One row of a state-vector file (Earth-fixed).
typedef struct NtnSvPoint {
    int64_t t; ///< ticks
    double x, y, z;
    double vx, vy, vz;
} NtnSvPoint;

/// An inertial state and the output of its propagation.
typedef struct NtnSvState {
    double r[3];     ///< inertial position at `t`
    double v[3];     ///< inertial velocity at `t`
    int64_t t;       ///< ticks
    double out_r[3]; ///< propagated position
    double out_v[3]; ///< propagated velocity
} NtnSvState;

/// The next visible pass.
typedef struct NtnVisiblePass {
    int64_t t_start;
    int64_t t_end;
    double max_elevation;
    int64_t t_mid;
} NtnVisiblePass;

/// Broadcast form of the elements.
typedef struct NtnEphemerisFields {
    int64_t semiMajorAxis;
    int64_t eccentricity;
    int64_t periapsis;
    int64_t longitude;
    int64_t inclination; ///< signed, 27 bits
    int64_t meanAnomaly;
} NtnEphemerisFields;

enum {
    NTN_SV_FILE_CUSTOM1 = 0,  ///< "custom-1"
    NTN_SV_FILE_CCSDS_OEM = 1 ///< "ccsds-oem"
};

/// TAI minus UTC in ticks.
int64_t ntn_tai_utc_ticks(void);

/// 1 when the elements are in range, else 0 with the message.
int ntn_check_orbital_elements(const NtnOrbitalElements *el, char *msg, size_t size);
/// The first element set of a TLE file. @return 0 or -1 with the message.
int ntn_read_tle_file(NtnOrbitalElements *el, const char *path, char *msg, size_t size);
/// One element set from its two lines. @return 0 or -1 with the message.
int ntn_parse_tle(NtnOrbitalElements *el, const char *line1, const char *line2, char *msg,
                  size_t size);
/// The rows of a state-vector file, allocated with tvk_malloc into @p rows
/// (freed with tvk_free). @return the row count, 0 on failure with the message.
int ntn_read_sv_file(NtnSvPoint **rows, const char *path, int file_type, char *msg, size_t size);
/// A "custom-1" ('YYYY/MM/DD HH:MM:SS[.mmm]') or "ccsds-oem"
/// ('YYYY-MM-DDTHH:MM:SS[.mmm]') epoch at the start of @p text (at most
/// @p len characters); UTC unless @p is_tai. @p end, when given, gets the
/// length parsed. @return ticks, or -1.
int64_t ntn_parse_sv_epoch(const char *text, int file_type, int is_tai, int *end, size_t len);
/// UTC date and time of @p ticks, or only the time of day.
void ntn_format_time(char *buf, size_t size, int64_t ticks, int time_only);

/// Earth rotation angle at @p ticks, in [0, 2 pi).
double ntn_earth_rotation_angle(int64_t ticks);
/// Earth-fixed to inertial (@p to_inertial) or back, at @p ticks.
void ntn_eci_ecef_convert(double pos_out[3], double vel_out[3], const double pos_in[3],
                          const double vel_in[3], int64_t ticks, int to_inertial);

/// Secular J2 rates of Omega, omega and M.
void ntn_j2_secular_rates(const NtnOrbitalElements *el, double *draan, double *dperi,
                          double *dmean);
/// Secular drift of omega, Omega and M up to @p ticks.
void ntn_update_orbital_elements(NtnOrbitalElements *el, int64_t ticks);
/// Mean motion of M up to @p ticks.
void ntn_update_mean_anomaly(NtnOrbitalElements *el, int64_t ticks);
/// Earth-fixed position and velocity at @p ticks (@p el is not modified).
void ntn_get_orbital_state_vectors(double pos[3], double vel[3], const NtnOrbitalElements *el,
                                   int64_t ticks);
/// Numerical (RK4, two-body and J2) propagation of @p st to @p ticks, in
/// steps of at most @p max_step seconds; the output goes to out_r/out_v.
void ntn_propagate_state_vector(NtnSvState *st, int64_t ticks, double max_step);

/// Elevation and azimuth of @p sat seen from @p ground. @return the distance.
double ntn_look_angles(double *elevation, double *azimuth, const LteGeoPosition *ground,
                       const double sat[3]);
/// |r| - R.
double ntn_altitude(const double pos[3]);
/// Doppler shift in ppm seen from @p ground.
double ntn_doppler_ppm(const double sat_pos[3], const double sat_vel[3],
                       const LteGeoPosition *ground);
/// Path loss in dB (free space, plus oxygen and water vapour @p with_gases).
double ntn_path_loss_db(int with_gases, double freq_hz, double distance, double elevation);
/// Earth central angle between a ground point and the sub-satellite point.
double ntn_central_angle(double altitude, double zenith);
/// Broadcast ephemeris fields of @p el; @p angle_offset is taken from the RAAN.
void ntn_quantize_orbital_elements(NtnEphemerisFields *f, const NtnOrbitalElements *el,
                                   double angle_offset);
/// The next pass of the satellite over @p ground from the time of the
/// elements' mean anomaly on, with a peak of at least @p min_elevation and
/// its ends at @p edge_elevation. @return 0 or -1 with the message.
int ntn_find_visible_pass(NtnVisiblePass *pass, const NtnOrbitalElements *el,
                          const LteGeoPosition *ground, char *msg, size_t size,
                          double min_elevation, double edge_elevation);
