"""Scans the bundled North Carolina SIDS layer with the quorvane package.

    venv/bin/python examples/python/nc_sids.py [OUTPUT_FOLDER]

It finds the clusters that qorvex-scan finds on the same layer with the same
settings, prints them, and writes every output (report, tables, GeoPackage,
maps) to OUTPUT_FOLDER (default: nc-scan).
"""
import pathlib
import sys

import geopandas

import quorvane

LAYER = pathlib.Path(__file__).resolve().parents[1] / "nc-sids" / "areas.geojson"

nc = geopandas.read_file(LAYER)
result = quorvane.scan(nc, cases="cases", population="population", id="name", label="label",
                       max_areas=15, replicates=999, progress=True)
print(result.clusters[["cluster", "p_value", "statistic", "n_areas", "cases", "expected", "relative_risk",
                       "labels"]].to_string(index=False))
print("critical values:", result.critical_values)
result.to_files(sys.argv[1] if len(sys.argv) > 1 else "nc-scan")
