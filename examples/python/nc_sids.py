"""Scans the bundled North Carolina SIDS example with the quorvane package.

    venv/bin/python examples/python/nc_sids.py

It finds the clusters that qorvex finds with examples/nc-sids/params-flexible.txt.
"""
import pathlib

import pandas as pd

import quorvane

NC = pathlib.Path(__file__).resolve().parents[1] / "nc-sids"

coords = pd.read_csv(NC / "coords.txt", sep=" ", names=["id", "lat", "lon"], index_col=0)
counts = pd.read_csv(NC / "expected.txt", sep=" ", names=["id", "cases", "expected"], index_col=0)
frame = coords.join(counts)
frame.index = frame.index.astype(str)

result = quorvane.scan(frame, cases="cases", expected="expected", coords=("lon", "lat"),
                       neighbours=str(NC / "neighbours.gal"), max_areas=15, replicates=999,
                       progress=True)
print(result.clusters[["cluster", "p_value", "statistic", "n_areas", "cases", "expected", "relative_risk"]])
print("critical values:", result.critical_values)
