"""QGIS in process for the plugin's tests: one QgsApplication for the session
(never exited: QGIS crashes when it exits while Python still holds layers),
Processing initialised and the plugin's provider added, and qorvex-scan's
outputs on the same layer for comparison.

QUORVANE_PYTHONPATH names the folder that holds the built quorvane package;
QORVEX_SCAN_BIN the qorvex-scan binary (default: build/tools/qorvex-scan)."""

import os
import pathlib
import subprocess
import sys
import tempfile

import pytest

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
if "XDG_RUNTIME_DIR" not in os.environ:
    os.environ["XDG_RUNTIME_DIR"] = tempfile.mkdtemp(prefix="quorvane-qgis-runtime-")
# libpysal (imported by some of geopandas' users) asks the network at import.
os.environ.setdefault("HTTP_PROXY", "http://127.0.0.1:9")
os.environ.setdefault("HTTPS_PROXY", "http://127.0.0.1:9")

pytest.importorskip("qgis.core")

ROOT = pathlib.Path(__file__).resolve().parents[2]
PLUGINS = ROOT / "qgis"
LAYER = ROOT / "examples" / "nc-sids" / "areas.geojson"
SCAN_BIN = pathlib.Path(os.environ.get("QORVEX_SCAN_BIN", ROOT / "build" / "tools" / "qorvex-scan"))
PACKAGE_PATH = os.environ.get("QUORVANE_PYTHONPATH", str(ROOT / "build-python" / "python"))
os.environ["QUORVANE_PYTHONPATH"] = PACKAGE_PATH

# The settings of the comparisons: (name, algorithm parameters, qorvex-scan options).
RUNS = {
    "poisson-flexible": (
        {"POPULATION_FIELD": "population", "MAX_AREAS": 15},
        ["--population", "population", "--max-areas", "15"]),
    "binomial-circular-restricted": (
        {"POPULATION_FIELD": "population", "MODEL": 1, "WINDOW": 1, "RESTRICTED": True,
         "RESTRICTION_ALPHA": 0.1, "MAX_AREAS": 10, "SEED": 77},
        ["--population", "population", "--model", "binomial", "--window", "circular", "--restricted", "0.1",
         "--max-areas", "10", "--seed", "77"]),
    "poisson-flexible-max-population": (
        {"POPULATION_FIELD": "population", "MAX_AREAS": 15, "MAX_POPULATION": 0.05},
        ["--population", "population", "--max-areas", "15", "--max-population", "0.05"]),
}
COMMON = {"ID_FIELD": "name", "CASES_FIELD": "cases", "LABEL_FIELD": "label", "REPLICATES": 99, "THREADS": 2}
COMMON_FLAGS = ["--id", "name", "--cases", "cases", "--label", "label", "--replicates", "99", "--threads", "2"]


def parameters(name, **more):
    p = {"INPUT": str(LAYER), **COMMON, **RUNS[name][0]}
    p.update(more)
    return p


@pytest.fixture(scope="session")
def qgis_app():
    from qgis.core import QgsApplication

    app = QgsApplication([], False)
    app.initQgis()
    sys.path.append(os.path.join(QgsApplication.pkgDataPath(), "python", "plugins"))
    from processing.core.Processing import Processing

    Processing.initialize()
    # The plugin, as QGIS loads it: its folder first on sys.path.
    sys.path.insert(0, str(PLUGINS))
    import quorvane
    from quorvane.provider import QuorvaneProvider

    assert hasattr(quorvane, "classFactory"), f"{quorvane.__file__} is not the plugin"
    provider = QuorvaneProvider()
    QgsApplication.processingRegistry().addProvider(provider)
    yield app
    QgsApplication.processingRegistry().removeProvider(provider)


@pytest.fixture(scope="session")
def reference(tmp_path_factory):
    """qorvex-scan's outputs for each run of RUNS, by name."""
    if not SCAN_BIN.exists():
        pytest.fail(f"{SCAN_BIN} is not built (set QORVEX_SCAN_BIN)")
    base = tmp_path_factory.mktemp("qorvex-scan")
    out = {}
    for name, (_, flags) in RUNS.items():
        folder = base / name
        subprocess.run([str(SCAN_BIN), str(LAYER), *COMMON_FLAGS, *flags, "--out", str(folder)], check=True,
                       capture_output=True)
        out[name] = folder
    return out


def plain(value):
    """An attribute as a Python value, None for NULL."""
    from qgis.PyQt.QtCore import QVariant

    if isinstance(value, QVariant):
        return None if value.isNull() else value.value()
    return value


def read_layer(uri):
    """A vector layer's field names, attribute rows and geometries in feature
    order, and a copy of its renderer."""
    from qgis.core import QgsGeometry, QgsVectorLayer

    layer = QgsVectorLayer(str(uri), "check", "ogr")
    assert layer.isValid(), uri
    names = [f.name() for f in layer.fields()]
    rows, shapes = [], []
    for f in layer.getFeatures():
        rows.append({n: plain(f[n]) for n in names})
        shapes.append(QgsGeometry(f.geometry()))
    renderer = layer.renderer().clone() if layer.renderer() else None
    del layer
    return names, rows, shapes, renderer


def same_results(name, areas_uri, clusters_uri, reference_folder, report=None):
    """Asserts that the algorithm's outputs hold qorvex-scan's results for the
    run `name`: every cluster field, the same cluster polygons, every area's
    figures, and the input's other fields kept."""
    gpkg = reference_folder / "results.gpkg"
    ref_names, ref_rows, ref_shapes, _ = read_layer(f"{gpkg}|layername=clusters")
    names, rows, shapes, _ = read_layer(clusters_uri)
    assert [n for n in names if n != "fid"] == [n for n in ref_names if n != "fid"]
    assert len(rows) == len(ref_rows) > 0
    for row, ref, shape, ref_shape in zip(rows, ref_rows, shapes, ref_shapes):
        for n in ref_names:
            if n != "fid":
                assert row[n] == ref[n], (row["cluster"], n, row[n], ref[n])
        assert shape.symDifference(ref_shape).area() < 1e-9 * ref_shape.area(), row["cluster"]

    ref_names, ref_rows, _, _ = read_layer(f"{gpkg}|layername=areas")
    names, rows, shapes, _ = read_layer(areas_uri)
    ref_names = [n for n in ref_names if n != "fid"]
    names = [n for n in names if n != "fid"]
    assert names[:len(ref_names)] == ref_names
    assert len(rows) == len(ref_rows) == 100
    for row, ref in zip(rows, ref_rows):
        for n in ref_names:
            if n == "excluded":
                assert bool(row[n]) == bool(ref[n]), (row["id"], n)
            else:
                assert row[n] == ref[n], (row["id"], n, row[n], ref[n])
    assert any(r["cluster"] is not None for r in rows)

    # The layer's other fields follow, with the layer's values and polygons.
    _, input_rows, input_shapes, _ = read_layer(LAYER)
    kept = names[len(ref_names):]
    assert kept == [n for n in ("name", "label", "cases", "population", "expected") if n not in ref_names]
    for row, original, shape, original_shape in zip(rows, input_rows, shapes, input_shapes):
        assert row["id"] == str(original["name"])
        assert all(row[n] == original[n] for n in kept)
        assert shape.isGeosEqual(original_shape) or shape.symDifference(original_shape).area() < 1e-12

    if report is not None:
        ours = pathlib.Path(report).read_text(encoding="utf-8")
        theirs = (reference_folder / "map.html").read_text(encoding="utf-8")
        # The same page but for the record of the run (program, date, source, command).
        assert _without_run(ours) == _without_run(theirs)
        assert "quorvane" in ours[ours.index('id="run"'):]


def _without_run(html):
    """A report page without its Run table."""
    start = html.index('<table class="settings" id="run">')
    return html[:start] + html[html.index("</table>", start):]
