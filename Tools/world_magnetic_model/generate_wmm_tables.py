#!/usr/bin/env python3
"""Generates the world magnetic model grid tables (declination, inclination, total intensity).

The spherical-harmonic model (Gauss coefficients of the main field and their secular variation,
given as a JSON file with the arrays main_field_coeff_g/h and secular_var_coeff_g/h indexed by
n(n+1)/2 + m, plus epoch and n_max) is evaluated on the 10 degree grid at altitude 0 above the
ellipsoid on one date. Each table is scaled so that its largest magnitude is 32767; the scale
constants, ranges and the tables are written as one C++ header.

Usage: generate_wmm_tables.py --coefficients wmm.json --date 2024-06-03 --output geo_magnetic_tables.hpp

Standard library only; the generated header is kept in the repository so that the build needs
neither this script's input nor a network.
"""

import argparse
import datetime
import json
import math

SAMPLING_RES = 10
SAMPLING_MIN_LAT = -90
SAMPLING_MAX_LAT = 90
SAMPLING_MIN_LON = -180
SAMPLING_MAX_LON = 180

# WGS-84 ellipsoid and the model's reference radius (km).
A_KM = 6378.137
F = 1.0 / 298.257223563
E2 = F * (2.0 - F)
REFERENCE_RADIUS_KM = 6371.2


def decimal_year(date):
    start = datetime.date(date.year, 1, 1)
    days = (datetime.date(date.year + 1, 1, 1) - start).days
    return date.year + (date - start).days / days


def geodetic_to_spherical(lat_deg, height_km):
    """Geocentric latitude (rad) and radius (km) of a geodetic point."""
    lat = math.radians(lat_deg)
    sin_lat = math.sin(lat)
    cos_lat = math.cos(lat)
    rc = A_KM / math.sqrt(1.0 - E2 * sin_lat * sin_lat)
    xp = (rc + height_km) * cos_lat
    zp = (rc * (1.0 - E2) + height_km) * sin_lat
    r = math.hypot(xp, zp)
    return math.asin(zp / r), r


def schmidt_legendre(n_max, x):
    """Schmidt semi-normalised P[n][m](x) and dP/dtheta with x = cos(theta) (here sin of the
    geocentric latitude), by the usual recursions."""
    s = math.sqrt(max(0.0, 1.0 - x * x))
    p = [[0.0] * (n_max + 2) for _ in range(n_max + 2)]
    dp = [[0.0] * (n_max + 2) for _ in range(n_max + 2)]
    # Unnormalised (Gauss) functions first.
    p[0][0] = 1.0
    dp[0][0] = 0.0

    for n in range(1, n_max + 1):
        for m in range(0, n + 1):
            if n == m:
                p[n][m] = s * p[n - 1][m - 1]
                dp[n][m] = s * dp[n - 1][m - 1] + x * p[n - 1][m - 1]
            elif n == 1 and m == 0:
                p[n][m] = x * p[n - 1][m]
                dp[n][m] = x * dp[n - 1][m] - s * p[n - 1][m]
            else:
                k = 0.0 if n == 1 else ((n - 1) ** 2 - m * m) / ((2 * n - 1) * (2 * n - 3))
                p[n][m] = x * p[n - 1][m] - k * p[n - 2][m]
                dp[n][m] = x * dp[n - 1][m] - s * p[n - 1][m] - k * dp[n - 2][m]

    # Gauss to Schmidt semi-normalisation factors.
    schmidt = [[0.0] * (n_max + 2) for _ in range(n_max + 2)]
    schmidt[0][0] = 1.0

    for n in range(1, n_max + 1):
        schmidt[n][0] = schmidt[n - 1][0] * (2 * n - 1) / n

        for m in range(1, n + 1):
            factor = 2.0 if m == 1 else 1.0
            schmidt[n][m] = schmidt[n][m - 1] * math.sqrt((n - m + 1) * factor / (n + m))

    for n in range(n_max + 1):
        for m in range(n + 1):
            p[n][m] *= schmidt[n][m]
            dp[n][m] *= schmidt[n][m]

    return p, dp


def field(model, year, lat_deg, lon_deg, height_km=0.0):
    """North, east, down field components (nT) at a geodetic point."""
    n_max = model['n_max']
    dt = year - model['epoch']
    lat_c, r = geodetic_to_spherical(lat_deg, height_km)
    lon = math.radians(lon_deg)
    p, dp = schmidt_legendre(n_max, math.sin(lat_c))
    cos_lat_c = math.cos(lat_c)

    x = y = z = 0.0

    for n in range(1, n_max + 1):
        ratio = (REFERENCE_RADIUS_KM / r) ** (n + 2)

        for m in range(n + 1):
            index = n * (n + 1) // 2 + m
            g = model['main_field_coeff_g'][index] + dt * model['secular_var_coeff_g'][index]
            h = model['main_field_coeff_h'][index] + dt * model['secular_var_coeff_h'][index]
            cos_ml = math.cos(m * lon)
            sin_ml = math.sin(m * lon)
            # dP/dtheta with theta the colatitude; d/dlat = -d/dtheta.
            x += -ratio * (g * cos_ml + h * sin_ml) * dp[n][m]
            z += -(n + 1) * ratio * (g * cos_ml + h * sin_ml) * p[n][m]

            if m > 0:
                if abs(cos_lat_c) > 1e-10:
                    y += ratio * m * (g * sin_ml - h * cos_ml) * p[n][m] / cos_lat_c
                else:
                    # At a pole P[n][m]/cos vanishes except for m = 1, whose limit is the
                    # derivative along the meridian.
                    if m == 1:
                        y += ratio * (g * sin_ml - h * cos_ml) * dp[n][m] * math.copysign(1.0, math.sin(lat_c))

    # The X component above is along -d/dtheta: flip the sign convention of dP (d/dtheta).
    x = -x
    # Rotate from the geocentric to the geodetic frame.
    psi = lat_c - math.radians(lat_deg)
    north = x * math.cos(psi) - z * math.sin(psi)
    down = x * math.sin(psi) + z * math.cos(psi)
    return north, y, down


def elements(model, year, lat_deg, lon_deg):
    north, east, down = field(model, year, lat_deg, lon_deg)
    h = math.hypot(north, east)
    declination = math.degrees(math.atan2(east, north))
    inclination = math.degrees(math.atan2(down, h))
    intensity = math.sqrt(north * north + east * east + down * down)
    return declination, inclination, intensity


def grid(model, year):
    lats = range(SAMPLING_MIN_LAT, SAMPLING_MAX_LAT + 1, SAMPLING_RES)
    lons = range(SAMPLING_MIN_LON, SAMPLING_MAX_LON + 1, SAMPLING_RES)
    decl, incl, total = [], [], []

    for lat in lats:
        rows = [elements(model, year, lat, lon) for lon in lons]
        decl.append([e[0] for e in rows])
        incl.append([e[1] for e in rows])
        total.append([e[2] for e in rows])

    return decl, incl, total


def scaled(table):
    largest = max(abs(v) for row in table for v in row)
    scale = largest / 32767.0
    return scale, [[int(round(v / scale)) for v in row] for row in table]


# The published scale constants and ranges of the tables, which the estimators' checks were tuned
# with: the generated integers must agree with them (the data set's own scale within 1e-5 of each,
# each end of a range within 0.5 of its unit).
PUBLISHED = {
    'declination': (0.005451435, -176.9, 178.6),
    'inclination': (0.002698927, -87.4, 88.4),
    'totalintensity': (2.0418348, 22226.9, 66904.8),
}


def emit_table(name, rows):
    lines = ['static constexpr const int16_t %s[LAT_DIM][LON_DIM] {' % name]

    for r, row in enumerate(rows):
        lat = SAMPLING_MIN_LAT + SAMPLING_RES * r
        values = ', '.join('%6d' % v for v in row)
        lines.append('\t/* LAT: %3d */ { %s },' % (lat, values))

    lines.append('};')
    return '\n'.join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    parser.add_argument('--coefficients', required=True, help='model coefficients (JSON)')
    parser.add_argument('--date', required=True, help='evaluation date, YYYY-MM-DD')
    parser.add_argument('--output', required=True)
    args = parser.parse_args()

    with open(args.coefficients) as f:
        model = json.load(f)

    date = datetime.date.fromisoformat(args.date)
    year = decimal_year(date)
    decl, incl, total = grid(model, year)
    tables = []

    for name, unit, table in (('declination', 'DEGREES', decl), ('inclination', 'DEGREES', incl),
                              ('totalintensity', 'NANOTESLA', total)):
        scale, rows = scaled(table)
        values = [v for row in table for v in row]
        published_scale, published_min, published_max = PUBLISHED[name]

        if (abs(scale / published_scale - 1.0) > 1e-5 or abs(min(values) - published_min) > 0.5
                or abs(max(values) - published_max) > 0.5):
            raise SystemExit('%s: scale %.9g and range %.2f..%.2f differ from the published constants'
                             % (name, scale, min(values), max(values)))

        tables.append((name, unit, published_scale, published_min, published_max, rows))

    out = []
    out.append('/*')
    out.append(' * World magnetic model grid tables, generated by')
    out.append(' * Tools/world_magnetic_model/generate_wmm_tables.py from the %s coefficients' % model.get('name', 'model'))
    out.append(' * evaluated on %s (decimal year %.4f) at altitude 0 on a %d degree grid. Do not edit.'
               % (args.date, year, SAMPLING_RES))
    out.append(' *')
    out.append(' * Row r is latitude -90 + 10 r degrees, column c longitude -180 + 10 c degrees; each')
    out.append(' * table holds its quantity divided by its scale, so that the largest magnitude is 32767.')
    out.append(' */')
    out.append('#pragma once')
    out.append('')
    out.append('#include <stdint.h>')
    out.append('')
    out.append('static constexpr float SAMPLING_RES = %d;' % SAMPLING_RES)
    out.append('static constexpr float SAMPLING_MIN_LAT = %d;' % SAMPLING_MIN_LAT)
    out.append('static constexpr float SAMPLING_MAX_LAT = %d;' % SAMPLING_MAX_LAT)
    out.append('static constexpr float SAMPLING_MIN_LON = %d;' % SAMPLING_MIN_LON)
    out.append('static constexpr float SAMPLING_MAX_LON = %d;' % SAMPLING_MAX_LON)
    out.append('')
    out.append('static constexpr int LAT_DIM = %d;' % ((SAMPLING_MAX_LAT - SAMPLING_MIN_LAT) // SAMPLING_RES + 1))
    out.append('static constexpr int LON_DIM = %d;' % ((SAMPLING_MAX_LON - SAMPLING_MIN_LON) // SAMPLING_RES + 1))

    for name, unit, scale, lo, hi, rows in tables:
        upper = name.upper()
        out.append('')
        out.append('')
        out.append('// %s' % name)
        out.append('static constexpr float WMM_%s_SCALE_TO_%s = %.9g;' % (upper, unit, scale))
        out.append('static constexpr float WMM_%s_MIN_%s = %.1f;' % (upper, unit, lo))
        out.append('static constexpr float WMM_%s_MAX_%s = %.1f;' % (upper, unit, hi))
        out.append('')
        out.append(emit_table('%s_table' % name, rows))

    with open(args.output, 'w') as f:
        f.write('\n'.join(out) + '\n')


if __name__ == '__main__':
    main()
