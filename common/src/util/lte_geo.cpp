// WGS-84 positions and the TS 23.032 ellipsoid point.
#include "common/lte_util.h"

#include <math.h>

// WGS-84 semi-major axis (m) and first eccentricity squared.
static constexpr double WGS84_A = 6378137.0;
static constexpr double WGS84_E2 = 0.00669437999014;

void
lte_pos_to_ellipsoid_point(int *north, int *up, uint32_t *lat_code, int32_t *lon_code,
                           uint32_t *alt_code, const LteGeoPosition *pos)
{
    const double lat_max = (double)((1 << 23) - 1);
    *north = pos->latitude >= 0;
    double lat = trunc(fabs(pos->latitude) * (double)(1 << 23) / (M_PI / 2));
    *lat_code = (uint32_t)(lat < lat_max ? lat : lat_max);
    // floor() then the low 24 bits sign-extended: +π wraps to -2^23, as the
    // field is a two's-complement 24-bit number.
    int64_t lon = (int64_t)floor(pos->longitude * (double)(1 << 24) / (2 * M_PI));
    uint32_t lon24 = (uint32_t)lon & 0xffffff;
    *lon_code = (int32_t)(lon24 ^ 0x800000) - 0x800000;
    *up = pos->altitude >= 0;
    double alt = trunc(fabs(pos->altitude));
    *alt_code = (uint32_t)(alt < 32767.0 ? alt : 32767.0);
}

void
lte_geodetic_to_ecef(LteVec3 *ecef, const LteGeoPosition *pos)
{
    double sl = sin(pos->latitude), cl = cos(pos->latitude);
    double n = WGS84_A / sqrt(1 - WGS84_E2 * sl * sl);
    double h = pos->altitude;
    ecef->x = (n + h) * cl * cos(pos->longitude);
    ecef->y = (n + h) * cl * sin(pos->longitude);
    ecef->z = (n * (1 - WGS84_E2) + h) * sl;
}

void
lte_ecef_to_geodetic(LteGeoPosition *pos, const LteVec3 *e)
{
    double p = hypot(e->x, e->y);
    double r = lte_vec3_norm(e);
    LteGeoPosition g;
    g.longitude = atan2(e->y, e->x);
    g.latitude = atan((1 + WGS84_E2 * WGS84_A / r) * e->z / p);
    g.altitude = 0;
    // Altitude: the offset from the foot point projected on its direction.
    LteVec3 c;
    lte_geodetic_to_ecef(&c, &g);
    double cn = lte_vec3_norm(&c);
    g.altitude = ((e->x - c.x) * c.x + (e->y - c.y) * c.y + (e->z - c.z) * c.z) / cn;
    *pos = g;
}

double
lte_vec3_norm(const LteVec3 *v)
{
    return sqrt(v->x * v->x + v->y * v->y + v->z * v->z);
}
