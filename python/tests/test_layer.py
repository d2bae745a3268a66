"""A GeoDataFrame scanned as qorvex-scan scans the same layer: the same files,
byte for byte apart from the report's times, and the same tables."""

import json
import os
import pathlib
import re
import subprocess

import numpy as np
import pandas as pd
import pytest

import quorvane
from ncstudy import nc_study

gpd = pytest.importorskip("geopandas")

ROOT = pathlib.Path(__file__).resolve().parents[2]
LAYER = ROOT / "examples" / "nc-sids" / "areas.geojson"
SCAN_BIN = pathlib.Path(os.environ.get("QORVEX_SCAN_BIN", ROOT / "build" / "tools" / "qorvex-scan"))
TIMES = re.compile(r"^(Program run on|Program completed|Total Running Time).*$", re.M)

# The outputs that hold no time and no picture: equal byte for byte.
SAME_FILES = ["report.txt.clt", "lambda.txt", "node.txt", "edge.txt", "clusters.csv", "areas.csv",
              "inputs/params.txt", "inputs/coords.txt", "inputs/matrix.txt"]

CASES = [
    ("poisson-flexible", dict(population="population"), ["--population", "population"]),
    ("binomial-circular-restricted", dict(population="population", model="binomial", window="circular",
                                          restricted=0.1),
     ["--population", "population", "--model", "binomial", "--window", "circular", "--restricted", "0.1"]),
    ("poisson-flexible-max-population", dict(population="population", max_population=0.05),
     ["--population", "population", "--max-population", "0.05"]),
]


def untimed(path):
    return TIMES.sub("", path.read_text())


@pytest.mark.skipif(not quorvane._core.layers, reason="built without polygon layers")
@pytest.mark.skipif(not SCAN_BIN.exists(), reason="qorvex-scan is not built")
@pytest.mark.parametrize("name, kw, flags", CASES, ids=[c[0] for c in CASES])
def test_layer_gives_qorvex_scans_files(tmp_path, name, kw, flags):
    cli = tmp_path / "cli"
    subprocess.run([str(SCAN_BIN), str(LAYER), "--id", "name", "--cases", "cases", "--label", "label",
                    "--max-areas", "8", "--replicates", "99", "--threads", "2", *flags, "--out", str(cli)],
                   check=True, capture_output=True)
    layer = gpd.read_file(LAYER)
    r = quorvane.scan(layer, cases="cases", id="name", label="label", max_areas=8, replicates=99, threads=2,
                      **kw)
    py = tmp_path / "py"
    r.to_files(py)

    assert untimed(py / "report.txt") == untimed(cli / "report.txt")
    assert TIMES.sub("", r.report()) == untimed(cli / "report.txt")
    for f in SAME_FILES:
        assert (py / f).read_bytes() == (cli / f).read_bytes(), f
    casefile = "cases.txt" if kw.get("model") == "binomial" else "expected.txt"
    assert (py / "inputs" / casefile).read_bytes() == (cli / "inputs" / casefile).read_bytes()
    for f in ["results.gpkg", "map.png", "map.svg", "map.pdf", "map.html"]:
        assert (py / f).stat().st_size > 0, f

    # The tables in memory hold the numbers of the CSV files.
    clusters = pd.read_csv(cli / "clusters.csv", dtype={"area_ids": str})
    assert list(r.clusters["cluster"]) == list(clusters["cluster"])
    assert list(r.clusters["mc_rank"]) == list(clusters["mc_rank"])
    assert list(r.clusters["area_ids"]) == list(clusters["area_ids"])
    for column in ["p_value", "statistic", "cases", "relative_risk"]:
        assert np.allclose(r.clusters[column], clusters[column], rtol=1e-9, atol=0), column
    areas = pd.read_csv(cli / "areas.csv", dtype={"id": str})
    assert list(layer["name"]) == list(areas["id"])
    assert list(r.areas["cases"]) == list(areas["cases"])
    assert list(r.areas["cluster"].fillna(0)) == list(areas["cluster"].fillna(0))

    # Each cluster's polygon is the union of its areas.
    first = r.clusters.iloc[0]
    members = layer[layer["name"].isin(first["area_ids"].split())]
    assert first.geometry.symmetric_difference(members.unary_union).area < 1e-12


def test_layer_errors_name_the_rows():
    if not quorvane._core.layers:
        pytest.skip("built without polygon layers")
    layer = gpd.read_file(LAYER)
    layer.loc[3, "cases"] = -2
    layer.loc[7, "name"] = layer.loc[8, "name"]
    with pytest.raises(quorvane.InputError) as e:
        quorvane.scan(layer, cases="cases", population="population", id="name", replicates=9)
    assert str(e.value) == ("error: 1 row with a negative case count\n"
                            "  GeoDataFrame row 4, id 37053: -2\n"
                            "error: 1 row with an id that another row has\n"
                            "  GeoDataFrame row 9, id 37185: also row 8")
    with pytest.raises(quorvane.InputError, match="no column 'births'"):
        quorvane.scan(layer, cases="cases", population="births", id="name")


def test_to_files_needs_a_scanned_layer():
    frame = pd.DataFrame({"cases": [1, 2], "expected": [1.5, 1.5], "x": [0.0, 1.0], "y": [0.0, 0.0]},
                         index=["a", "b"])
    r = quorvane.scan(frame, cases="cases", expected="expected", coords=("x", "y"), planar=True,
                      neighbours={"a": ["b"], "b": ["a"]}, max_areas=1, replicates=9)
    assert "Case File:        expected.txt" in r.report()
    with pytest.raises(quorvane.Error, match="GeoDataFrame"):
        r.to_files("unused")


@pytest.mark.skipif(not quorvane._core.layers, reason="built without polygon layers")
def test_to_files_replaces_only_its_own_outputs(tmp_path):
    layer = gpd.read_file(LAYER)
    r = quorvane.scan(layer, cases="cases", population="population", id="name", max_areas=4, replicates=9)
    out = tmp_path / "out"
    r.to_files(out)
    r.to_files(out)  # its own earlier outputs are replaced
    assert (out / "inputs" / ".written-by-qorvex-scan").exists()
    mine = tmp_path / "mine"
    (mine / "inputs").mkdir(parents=True)
    (mine / "inputs" / "notes.txt").write_text("keep")
    with pytest.raises(quorvane.Error, match="was not written by qorvex-scan") as e:
        r.to_files(mine)
    assert not isinstance(e.value, quorvane.InputError)
    assert (mine / "inputs" / "notes.txt").read_text() == "keep"
    assert sorted(p.name for p in mine.iterdir()) == ["inputs"]


@pytest.mark.skipif(not quorvane._core.layers, reason="built without polygon layers")
def test_reader_warnings_reach_python_and_the_layer_keeps_its_name():
    layer = gpd.read_file(LAYER)
    layer.loc[2, "population"] = 0
    with pytest.warns(quorvane.ScanWarning) as caught:
        r = quorvane.scan(layer, cases="cases", population="population", id="name", max_areas=4, replicates=9,
                          layer_name="counties")
    warning = ("warning: 1 row with cases but a population of 0: the area is left out of the scan, yet its "
               "cases still count in the total\n  GeoDataFrame row 3, id 37171: 5 cases")
    assert [str(w.message) for w in caught] == [warning]
    assert r.messages == [("warning", warning[len("warning: "):])]
    assert "Comment: counties: cases, Poisson model, flexible windows" in r.report()
    assert bool(r.areas.loc[2, "excluded"])
    # Before a refusal the warnings come with the error.
    layer.loc[5, "cases"] = -1
    with pytest.raises(quorvane.InputError) as e:
        quorvane.scan(layer, cases="cases", population="population", id="name", max_areas=4, replicates=9)
    assert [kind for kind, _ in e.value.messages] == ["warning"]


@pytest.mark.skipif(not quorvane._core.layers, reason="built without polygon layers")
@pytest.mark.skipif(not SCAN_BIN.exists(), reason="qorvex-scan is not built")
def test_rook_and_a_gal_file_with_the_polygons_as_qorvex_scan_takes_them(tmp_path):
    layer = gpd.read_file(LAYER)
    # The rook pairs of qorvex-scan, with one pair removed and a ferry added, as a GAL file.
    cli = tmp_path / "rook"
    subprocess.run([str(SCAN_BIN), str(LAYER), "--id", "name", "--cases", "cases", "--population",
                    "population", "--contiguity", "rook", "--max-areas", "6", "--replicates", "9", "--out",
                    str(cli)], check=True, capture_output=True)
    rows = [line.split() for line in (cli / "inputs" / "matrix.txt").read_text().splitlines()]
    ids = [r[0] for r in rows]
    lists = {r[0]: {ids[j] for j, v in enumerate(r[1:]) if v == "1" and ids[j] != r[0]} for r in rows}
    a = ids[0]
    b = sorted(lists[a])[0]
    lists[a].discard(b)
    lists[b].discard(a)
    far = ids[-1]
    lists[a].add(far)
    lists[far].add(a)
    gal = tmp_path / "edited.gal"
    gal.write_text(f"0 {len(ids)} areas name\n" + "".join(
        f"{i} {len(lists[i])}\n" + (" ".join(sorted(lists[i])) + "\n" if lists[i] else "") for i in ids))

    r = quorvane.scan(layer, cases="cases", population="population", id="name", neighbours="rook",
                      max_areas=6, replicates=9)
    r.to_files(tmp_path / "py-rook")
    assert (tmp_path / "py-rook" / "inputs" / "matrix.txt").read_bytes() == \
        (cli / "inputs" / "matrix.txt").read_bytes()

    r = quorvane.scan(layer, cases="cases", population="population", id="name", neighbours=gal,
                      max_areas=6, replicates=9)
    r.to_files(tmp_path / "py-gal")
    cli_gal = tmp_path / "gal"
    subprocess.run([str(SCAN_BIN), str(LAYER), "--id", "name", "--cases", "cases", "--population",
                    "population", "--neighbours", str(gal), "--max-areas", "6", "--replicates", "9", "--out",
                    str(cli_gal)], check=True, capture_output=True)
    for f in ["inputs/matrix.txt", "inputs/coords.txt", "clusters.csv", "areas.csv"]:
        assert (tmp_path / "py-gal" / f).read_bytes() == (cli_gal / f).read_bytes(), f
    got = {row.split()[0]: row.split()[1:] for row in (cli_gal / "inputs" / "matrix.txt").read_text().splitlines()}
    assert got[a][ids.index(far)] == "1" and got[a][ids.index(b)] == "0"

    with pytest.raises(quorvane.InputError, match="id x1"):
        bad = tmp_path / "bad.gal"
        bad.write_text(gal.read_text().replace(f"\n{ids[1]} ", "\nx1 ", 1))
        quorvane.scan(layer, cases="cases", population="population", id="name", neighbours=bad,
                      max_areas=6, replicates=9)


@pytest.mark.skipif(not quorvane._core.layers, reason="built without polygon layers")
def test_the_record_of_a_run_names_the_call(tmp_path):
    layer = gpd.read_file(LAYER)
    r = quorvane.scan(layer, cases="cases", population="population", id="name", max_areas=4, replicates=9,
                      seed=11)
    r.to_files(tmp_path / "out")
    record = json.loads((tmp_path / "out" / "run.json").read_text())
    assert record["program"] == "quorvane"
    assert record["layer"]["source"] == "a GeoDataFrame of 100 rows"
    assert record["command"][0] == "quorvane.scan"
    assert "seed=11" in record["command"] and "cases='cases'" in record["command"]
    assert record["settings"]["seed"] == 11 and record["settings"]["max_areas"] == 4
    assert "data source:     a GeoDataFrame of 100 rows" in (tmp_path / "out" / "summary.txt").read_text()


@pytest.mark.skipif(not quorvane._core.layers, reason="built without polygon layers")
def test_power_of_a_layer_is_that_of_its_study_with_each_row_its_relative_risk():
    # Seven counties of the south-east at a relative risk of 2.5, given as a
    # column of the layer and by county to the same study as arrays: the same
    # figures to the last bit, so each row's relative risk went to its own area.
    layer = gpd.read_file(LAYER)
    planted = ["37047", "37155", "37017", "37141", "37019", "37129", "37051"]
    layer["rr"] = np.where(layer["name"].isin(planted), 2.5, 1.0)
    settings = dict(cases="cases", max_areas=8, replicates=99, seed=11, sets=40)
    got = quorvane.power(layer, population="population", id="name", relative_risk="rr", **settings)
    frame, neighbours = nc_study()
    rr = np.where(frame.index.isin(planted), 2.5, 1.0)
    want = quorvane.power(frame, expected="expected", coords=("lon", "lat"), neighbours=neighbours,
                          relative_risk=rr, **settings)
    assert np.array_equal(got.pop("maxima"), want.pop("maxima"))
    assert got == want
    assert got["sensitivity"] > 0.3 and got["power_0.05"] > 0.5


@pytest.mark.skipif(not quorvane._core.layers, reason="built without polygon layers")
@pytest.mark.skipif(not SCAN_BIN.exists(), reason="qorvex-scan is not built")
def test_plot_colours_a_two_sided_scan_as_qorvex_scans_map(tmp_path):
    # NC scanned for high and low rates: four significant clusters, one of
    # them low, and five others of both kinds. Each cluster's fill in the plot
    # is its swatch in qorvex-scan's HTML report of the same run.
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.colors as mcolors
    import matplotlib.pyplot as plt

    cli = tmp_path / "cli"
    subprocess.run([str(SCAN_BIN), str(LAYER), "--id", "name", "--cases", "cases", "--population", "population",
                    "--max-areas", "8", "--replicates", "99", "--threads", "2", "--tail", "both", "--out", str(cli)],
                   check=True, capture_output=True)
    swatches = dict(re.findall(r'<tr data-cluster="(\d+)"[^>]*><td><span class="sw" style="background:#([0-9a-f]{6})"',
                               (cli / "map.html").read_text()))
    layer = gpd.read_file(LAYER)
    r = quorvane.scan(layer, cases="cases", population="population", id="name", max_areas=8, replicates=99,
                      threads=2, tail="both")
    low = r.clusters["obs_exp"] < 1
    assert low.any() and (~low).any() and low[r.clusters["p_value"] <= 0.05].any()
    ax = r.plot()
    faces = next(c for c in ax.collections if c.get_gid() == "areas").get_facecolors()
    position = {key: i for i, key in enumerate(layer["name"])}
    fills = {str(k): mcolors.to_hex(faces[position[ids.split()[0]]][:3])[1:]
             for k, ids in zip(r.clusters["cluster"], r.clusters["area_ids"])}
    assert fills == swatches
    assert "low rates" in ax.get_legend().get_title().get_text()
    plt.close("all")
