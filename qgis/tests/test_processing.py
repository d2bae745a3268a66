"""quorvane:scan through processing.run in this process: qorvex-scan's
results on the same layer, styled layers, qorvex-scan's checks and messages,
and Cancel."""

import json
import re
import subprocess
import time

import pytest

from conftest import LAYER, RUNS, SCAN_BIN, parameters, plain, read_layer, same_results


def run(params, feedback=None, context=None):
    import processing
    from qgis.core import QgsProcessingContext, QgsProcessingFeedback, QgsProject

    if context is None:
        context = QgsProcessingContext()
        context.setProject(QgsProject.instance())
    return processing.run("quorvane:scan", params, feedback=feedback or QgsProcessingFeedback(), context=context)


class Recorder:
    """A feedback that keeps what the algorithm tells the user."""

    def __init__(self):
        from qgis.core import QgsProcessingFeedback

        self.feedback = QgsProcessingFeedback()
        self.lines = []
        self.progress = []

        class Feedback(QgsProcessingFeedback):
            def pushInfo(inner, text):
                self.lines.append(("info", text))

            def pushWarning(inner, text):
                self.lines.append(("warning", text))

            def reportError(inner, text, fatal=False):
                self.lines.append(("error", text))

        self.feedback = Feedback()
        self.feedback.progressChanged.connect(self.progress.append)

    def text(self, kind):
        return "\n".join(t for k, t in self.lines if k == kind)


@pytest.mark.parametrize("name", list(RUNS))
def test_results_are_qorvex_scans(qgis_app, reference, tmp_path, name):
    out = {"OUTPUT_AREAS": str(tmp_path / "areas.gpkg"), "OUTPUT_CLUSTERS": str(tmp_path / "clusters.gpkg"),
           "OUTPUT_REPORT": str(tmp_path / "report" / "report.html")}
    recorder = Recorder()
    result = run(parameters(name, **out), recorder.feedback)
    assert result == out
    same_results(name, out["OUTPUT_AREAS"], out["OUTPUT_CLUSTERS"], reference[name], out["OUTPUT_REPORT"])
    # The progress bar went up with the scan and ended full.
    assert recorder.progress and recorder.progress == sorted(recorder.progress) and recorder.progress[-1] == 100
    clusters = (reference[name] / "clusters.csv").read_text().splitlines()
    assert f"{len(clusters) - 1} clusters (" in recorder.text("info")


def _rgb(colour):
    return colour.red(), colour.green(), colour.blue()


def test_result_files_carry_the_maps_colours(qgis_app, tmp_path):
    from qgis.core import QgsGeometry, QgsRenderContext, QgsVectorLayer

    out = {"OUTPUT_AREAS": str(tmp_path / "areas.gpkg"), "OUTPUT_CLUSTERS": str(tmp_path / "clusters.gpkg")}
    run(parameters("poisson-flexible", **out))
    palette = [((v >> 16) & 255, (v >> 8) & 255, v & 255) for v in
               (0xd7191c, 0x1f78b4, 0xff7f00, 0x33a02c, 0x6a3d9a, 0xe7298a, 0x8c510a, 0x17becf, 0xc7b000,
                0x253494, 0x01665e, 0x7fbc41, 0xa31aff)]
    pale = [tuple(round(c + (255 - c) * 0.55) for c in rgb) for rgb in palette]

    _, rows, shapes, renderer = read_layer(out["OUTPUT_CLUSTERS"])  # the style stored in the GeoPackage
    assert renderer.type() == "categorizedSymbol" and renderer.classAttribute() == "cluster"
    fills = {}
    by_value = {int(c.value()): c for c in renderer.categories()}
    assert sorted(by_value) == [r["cluster"] for r in rows]
    for row in rows:
        category = by_value[row["cluster"]]
        layer = category.symbol().symbolLayer(0)
        fill = _rgb(layer.fillColor())
        fills[row["cluster"]] = fill
        assert category.label() == "Cluster %d (p = %g)" % (row["cluster"], row["p_value"])
        if row["p_value"] <= 0.05:
            assert fill in palette and layer.strokeStyle() == 1  # Qt.SolidLine
        else:
            assert any(max(abs(a - b) for a, b in zip(fill, p)) <= 1 for p in pale) and layer.strokeStyle() == 2
    assert rows[0]["p_value"] <= 0.05 and fills[1] == palette[0]  # the most likely cluster is red
    assert sum(1 for f in fills.values() if f == palette[0]) == 1
    # Clusters that touch have different colours.
    for i in range(len(rows)):
        for j in range(i + 1, len(rows)):
            if QgsGeometry(shapes[i]).distance(shapes[j]) == 0:
                assert fills[rows[i]["cluster"]] != fills[rows[j]["cluster"]]

    # The areas: each drawn in its cluster's fill, light grey when in none.
    layer = QgsVectorLayer(out["OUTPUT_AREAS"], "areas", "ogr")
    renderer = layer.renderer()
    assert renderer.type() == "categorizedSymbol" and renderer.classAttribute() == "cluster"
    context = QgsRenderContext()
    renderer.startRender(context, layer.fields())
    drawn = {}
    for feature in layer.getFeatures():
        symbol = renderer.symbolForFeature(feature, context)
        drawn.setdefault(plain(feature["cluster"]), set()).add(_rgb(symbol.symbolLayer(0).fillColor()))
    renderer.stopRender(context)
    del layer
    assert drawn.pop(None) == {(0xe8, 0xe8, 0xe8)}
    assert {k: v.pop() for k, v in drawn.items() if len(v) == 1} == fills


def test_layers_loaded_into_the_project_come_styled(qgis_app):
    import processing
    from qgis.core import QgsProject

    project = QgsProject.instance()
    before = set(project.mapLayers())
    result = processing.runAndLoadResults("quorvane:scan", parameters(
        "poisson-flexible", OUTPUT_AREAS="TEMPORARY_OUTPUT", OUTPUT_CLUSTERS="TEMPORARY_OUTPUT"))
    added = [project.mapLayer(i) for i in set(project.mapLayers()) - before]
    try:
        assert len(added) == 2
        by_name = {layer.name(): layer for layer in added}
        clusters = by_name[next(n for n in by_name if "luster" in n and "reas" not in n)]
        areas = by_name[next(n for n in by_name if n != clusters.name())]
        assert clusters.featureCount() >= 2 and areas.featureCount() == 100
        for layer in (clusters, areas):
            assert layer.renderer().type() == "categorizedSymbol"
            assert layer.renderer().classAttribute() == "cluster"
        labels = [c.label() for c in clusters.renderer().categories()]
        assert labels[0].startswith("Cluster 1 (p = ")
        assert "in no cluster" in [c.label() for c in areas.renderer().categories()]
        assert result["OUTPUT_CLUSTERS"] in {clusters.id(), clusters.source()} or clusters.id() in result.values()
    finally:
        project.removeMapLayers([layer.id() for layer in added])


def test_a_missing_field_is_named_and_nothing_is_added(qgis_app, tmp_path):
    import processing
    from qgis.core import QgsProcessingException, QgsProject

    project = QgsProject.instance()
    before = set(project.mapLayers())
    out = {"OUTPUT_AREAS": str(tmp_path / "areas.gpkg"), "OUTPUT_CLUSTERS": str(tmp_path / "clusters.gpkg"),
           "OUTPUT_REPORT": str(tmp_path / "report.html")}
    for field, what in (("CASES_FIELD", "cases"), ("ID_FIELD", "id"), ("LABEL_FIELD", "label")):
        with pytest.raises(QgsProcessingException) as e:
            processing.runAndLoadResults("quorvane:scan", parameters("poisson-flexible", **{field: "nope"}, **out))
        assert (f'layer "areas" has no {what} field "nope" (fields: name, label, cases, population, expected)'
                in str(e.value))
    assert set(project.mapLayers()) == before
    assert list(tmp_path.iterdir()) == []

    # qorvex-scan's command-line rules on the fields and the threshold.
    for more, message in (
            ({"EXPECTED_FIELD": "expected"}, "POPULATION_FIELD excludes EXPECTED_FIELD"),
            ({"POPULATION_FIELD": None, "EXPECTED_FIELD": "expected", "MODEL": 1},
             "the binomial model needs POPULATION_FIELD"),
            ({"POPULATION_FIELD": None}, "POPULATION_FIELD or EXPECTED_FIELD is required"),
            ({"RESTRICTED": True, "RESTRICTION_ALPHA": 1.0}, 'RESTRICTION_ALPHA takes a threshold between 0 and 1, not "1"')):
        params = parameters("poisson-flexible", **out)
        params.update(more)
        with pytest.raises(QgsProcessingException) as e:
            run(params)
        assert message in str(e.value)
    assert list(tmp_path.iterdir()) == []


def _scan_cli(path, *flags):
    done = subprocess.run([str(SCAN_BIN), str(path), "--id", "name", "--cases", "cases", "--label", "label",
                           "--replicates", "9", *flags, "--out", str(path.parent / "cli")],
                          capture_output=True, text=True)
    return done.returncode, done.stderr


def _edited_layer(tmp_path, name, edits, text_population=False):
    data = json.loads(LAYER.read_text())
    if text_population:  # a text field of numbers, as a table often has
        for feature in data["features"]:
            feature["properties"]["population"] = str(feature["properties"]["population"])
    for row, values in edits.items():
        data["features"][row - 1]["properties"].update(values)
    path = tmp_path / f"{name}.geojson"
    path.write_text(json.dumps(data))
    return path


def test_bad_values_are_reported_as_qorvex_scan_reports_them(qgis_app, tmp_path):
    from qgis.core import QgsProcessingException

    path = _edited_layer(tmp_path, "counties", {4: {"cases": -2}, 6: {"cases": None}, 9: {"population": "n/a"}},
                         text_population=True)
    code, stderr = _scan_cli(path, "--population", "population")
    assert code == 4
    # Its lines but the last ("the input cannot be used (see the messages above)").
    expected = stderr.replace("qorvex-scan: ", "").replace(str(path), 'layer "counties"').strip()
    expected = expected.rsplit("\n", 1)[0]
    assert expected.count("error: ") == 3
    assert 'layer "counties" row 4, id 37053: -2' in expected
    out = {"OUTPUT_AREAS": str(tmp_path / "areas.gpkg"), "OUTPUT_CLUSTERS": str(tmp_path / "clusters.gpkg")}
    with pytest.raises(QgsProcessingException) as e:
        run({**parameters("poisson-flexible", **out), "INPUT": str(path), "REPLICATES": 9})
    assert str(e.value).strip() == expected
    assert not (tmp_path / "areas.gpkg").exists() and not (tmp_path / "clusters.gpkg").exists()


def test_warnings_and_notes_reach_the_feedback(qgis_app, tmp_path):
    path = _edited_layer(tmp_path, "counties", {3: {"population": 0}})
    code, stderr = _scan_cli(path, "--population", "population", "--window", "circular", "--max-areas", "80")
    assert code == 0, stderr
    warning = re.search(r"qorvex-scan: warning: (.*\n(?:  .*\n)*)", stderr).group(1)
    warning = warning.replace(str(path), 'layer "counties"').rstrip("\n")
    recorder = Recorder()
    run({**parameters("poisson-flexible", OUTPUT_AREAS="TEMPORARY_OUTPUT", OUTPUT_CLUSTERS="TEMPORARY_OUTPUT"),
         "INPUT": str(path), "REPLICATES": 9, "WINDOW": 1, "MAX_AREAS": 80}, recorder.feedback)
    assert recorder.text("warning") == "warning: " + warning
    assert "row 3, id 37171: 5 cases" in warning
    assert "note: MAX_AREAS 80 lowered to 49, half of the 99 areas" in recorder.text("info")


def test_cancel_stops_the_scan_within_a_second_and_writes_nothing(qgis_app, tmp_path):
    recorder = Recorder()
    cancelled = []

    def cancel(value):
        if not cancelled and value > 0:
            cancelled.append(time.monotonic())
            recorder.feedback.cancel()

    recorder.feedback.progressChanged.connect(cancel)
    out = {"OUTPUT_AREAS": str(tmp_path / "areas.gpkg"), "OUTPUT_CLUSTERS": str(tmp_path / "clusters.gpkg"),
           "OUTPUT_REPORT": str(tmp_path / "report.html")}
    start = time.monotonic()
    # About a minute of scanning on two threads if it ran to the end.
    result = run(parameters("poisson-flexible", REPLICATES=99999, **out), recorder.feedback)
    end = time.monotonic()
    assert cancelled, "the scan reported no progress"
    assert result == {}
    assert end - cancelled[0] < 2.5, f"stopped {end - cancelled[0]:.2f} s after Cancel"
    assert end - start < 30
    assert list(tmp_path.iterdir()) == []
    assert "cancelled" in recorder.text("info")

    # A feedback cancelled before the run: nothing is scanned.
    recorder = Recorder()
    recorder.feedback.cancel()
    start = time.monotonic()
    assert run(parameters("poisson-flexible", REPLICATES=99999, **out), recorder.feedback) == {}
    assert time.monotonic() - start < 5
    assert list(tmp_path.iterdir()) == []


def test_low_rate_clusters_are_drawn_in_the_maps_blues(qgis_app, tmp_path):
    # The two-sided scan of NC finds clusters of both kinds: those with fewer
    # cases than expected take the blues (the first of them the darkest), the
    # others keep the palette without its blue hues.
    out = {"OUTPUT_AREAS": str(tmp_path / "areas.gpkg"), "OUTPUT_CLUSTERS": str(tmp_path / "clusters.gpkg")}
    run(parameters("poisson-flexible", TAIL=2, **out))
    blues = [((v >> 16) & 255, (v >> 8) & 255, v & 255) for v in
             (0x08306b, 0x2171b5, 0x4eb3d3, 0x084594, 0x6baed6, 0x3f007d, 0x0570b0)]
    pale = [tuple(round(c + (255 - c) * 0.55) for c in rgb) for rgb in blues]
    _, rows, _, renderer = read_layer(out["OUTPUT_CLUSTERS"])
    by_value = {int(c.value()): c for c in renderer.categories()}
    low = [r for r in rows if r["obs_exp"] < 1]
    high = [r for r in rows if r["obs_exp"] > 1]
    assert low and high
    for r in rows:
        fill = _rgb(by_value[r["cluster"]].symbol().symbolLayer(0).fillColor())
        near_blue = any(max(abs(a - b) for a, b in zip(fill, p)) <= 1 for p in blues + pale)
        assert near_blue == (r["obs_exp"] < 1), (r["cluster"], fill)
        blue_leads = fill[2] > fill[0] and fill[2] >= fill[1]
        assert r["obs_exp"] < 1 or not blue_leads, (r["cluster"], fill)
    assert _rgb(by_value[low[0]["cluster"]].symbol().symbolLayer(0).fillColor()) == blues[0]
