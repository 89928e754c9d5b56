#!/usr/bin/python3
# Regenerates geo_cases.txt: WGS-84 geodetic (degrees, metres) to
# earth-centred earth-fixed coordinates (metres) computed by PROJ through
# pyproj (EPSG:4979 -> EPSG:4978), as an independent reference.
#   /usr/bin/python3 gen_geo_cases.py > geo_cases.txt
# Deterministic (fixed points, no random numbers).
from pyproj import Transformer

t = Transformer.from_crs("EPSG:4979", "EPSG:4978", always_xy=True)
points = [
    (0, 0, 0), (0, 90, 0), (0, 180, 0), (0, -90, 100), (45, 45, 0), (-45, -135, 500),
    (48.8566, 2.3522, 35), (-33.8688, 151.2093, 58), (89.999, 10, 0), (-89.5, -60, 2000),
    (60.1699, 24.9384, -30), (19.4326, -99.1332, 2240), (35.6762, 139.6503, 40),
    (-22.9068, -43.1729, 10), (64.1466, -21.9426, 19999), (1.3521, 103.8198, -999),
]
print("# latitude_deg longitude_deg altitude_m x_m y_m z_m (pyproj %s)" % __import__("pyproj").__version__)
for lat, lon, h in points:
    x, y, z = t.transform(lon, lat, h)
    print("%r %r %r %.6f %.6f %.6f" % (lat, lon, h, x, y, z))
