#!/usr/bin/python3
"""Independent orbit and geodesy values for the satellite checks.

Reads one JSON request per line on stdin, writes one JSON answer per line:
  {"op": "tle", "l1": ..., "l2": ...}
      -> the element set as python3-sgp4 reads it
  {"op": "teme", "l1": ..., "l2": ..., "t": [unix seconds...]}
      -> SGP4 positions/velocities in TEME (m, m/s)
  {"op": "era", "t": [unix seconds...]}
      -> skyfield's Earth rotation angle (UT1 taken as UTC)
  {"op": "ecef", "p": [[lat_rad, lon_rad, alt_m]...]}
      -> pyproj WGS-84 geodetic to Earth-fixed
  {"op": "geodetic", "p": [[x, y, z]...]}
      -> pyproj Earth-fixed to geodetic (rad, rad, m)
  {"op": "look", "g": [lat, lon, alt], "s": [[x, y, z]...]}
      -> elevation/azimuth/distance of Earth-fixed points from the ground
         point, in its local east-north-up frame
  {"op": "range_rate", "l1": ..., "l2": ..., "g": [lat, lon, alt], "t": [..]}
      -> skyfield's range rate (m/s) of the satellite from the ground point
"""
import json
import math
import sys

import numpy as np


def jd_of(unix_s):
    return unix_s / 86400.0 + 2440587.5


def op_tle(r):
    from sgp4.api import Satrec
    s = Satrec.twoline2rv(r["l1"], r["l2"])
    jd = s.jdsatepoch + s.jdsatepochF
    return {
        "epoch": (jd - 2440587.5) * 86400.0,
        "incl": s.inclo, "raan": s.nodeo, "ecc": s.ecco, "argp": s.argpo,
        "ma": s.mo, "n": s.no_kozai / 60.0,
    }


def op_teme(r):
    from sgp4.api import Satrec
    s = Satrec.twoline2rv(r["l1"], r["l2"])
    out = []
    for t in r["t"]:
        jd = jd_of(t)
        jd0 = math.floor(jd)
        e, p, v = s.sgp4(jd0, jd - jd0)
        if e != 0:
            raise RuntimeError("sgp4 error %d" % e)
        out.append([x * 1e3 for x in p] + [x * 1e3 for x in v])
    return {"sv": out}


def op_era(r):
    from skyfield.earthlib import earth_rotation_angle
    return {"era": [float(earth_rotation_angle(jd_of(t))) * 2 * math.pi for t in r["t"]]}


def transformer(inverse):
    from pyproj import Transformer
    if inverse:
        return Transformer.from_crs("EPSG:4978", "EPSG:4979", always_xy=True)
    return Transformer.from_crs("EPSG:4979", "EPSG:4978", always_xy=True)


def ecef(p):
    x, y, z = transformer(False).transform(math.degrees(p[1]), math.degrees(p[0]), p[2])
    return np.array([x, y, z])


def op_ecef(r):
    return {"xyz": [list(ecef(p)) for p in r["p"]]}


def op_geodetic(r):
    tr = transformer(True)
    out = []
    for x, y, z in r["p"]:
        lon, lat, h = tr.transform(x, y, z)
        out.append([math.radians(lat), math.radians(lon), h])
    return {"llh": out}


def op_look(r):
    lat, lon, _ = r["g"]
    g = ecef(r["g"])
    east = np.array([-math.sin(lon), math.cos(lon), 0.0])
    north = np.array([-math.sin(lat) * math.cos(lon), -math.sin(lat) * math.sin(lon),
                      math.cos(lat)])
    up = np.array([math.cos(lat) * math.cos(lon), math.cos(lat) * math.sin(lon),
                   math.sin(lat)])
    out = []
    for s in r["s"]:
        d = np.array(s) - g
        n = np.linalg.norm(d)
        el = math.asin(np.dot(d, up) / n)
        az = math.atan2(np.dot(d, east), np.dot(d, north)) % (2 * math.pi)
        out.append([el, az, n])
    return {"look": out}


def op_range_rate(r):
    from skyfield.api import EarthSatellite, load, wgs84
    ts = load.timescale(builtin=True)
    sat = EarthSatellite(r["l1"], r["l2"], "sat", ts)
    lat, lon, alt = r["g"]
    site = wgs84.latlon(math.degrees(lat), math.degrees(lon), elevation_m=alt)
    out = []
    for t in r["t"]:
        tt = ts.from_datetime(__import__("datetime").datetime.fromtimestamp(
            t, __import__("datetime").timezone.utc))
        rel = (sat - site).at(tt)
        res = rel.frame_latlon_and_rates(site)
        out.append(float(res[5].m_per_s))
    return {"rate": out}


OPS = {"tle": op_tle, "teme": op_teme, "era": op_era, "ecef": op_ecef,
       "geodetic": op_geodetic, "look": op_look, "range_rate": op_range_rate}

for line in sys.stdin:
    line = line.strip()
    if not line:
        continue
    req = json.loads(line)
    try:
        ans = OPS[req["op"]](req)
    except Exception as e:  # reported to the test, which fails on it
        ans = {"error": str(e)}
    print(json.dumps(ans), flush=True)
