"""quorvane.plot: the colours, outlines and legend of qorvex-map on a small
made-up result, the greedy choice of hues, and the refusals."""

import subprocess
import sys
import types

import numpy as np
import pandas as pd
import pytest

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
gpd = pytest.importorskip("geopandas")
from shapely.geometry import box  # noqa: E402

import matplotlib.pyplot as plt  # noqa: E402

import quorvane  # noqa: E402
from quorvane.plot import cluster_hues, plot  # noqa: E402

# qorvex-map's fills (tools/mapmodel.cpp), 0-255: red 0xd7191c for the most
# likely cluster; 0x1f78b4 mixed 55 % with white for a cluster that is not
# significant; 0xe8e8e8 for areas in no cluster.
RED = (215, 25, 28)
BLUE = (31, 120, 180)
PALE_BLUE = (31 + 224 * 0.55, 120 + 135 * 0.55, 180 + 75 * 0.55)
GREY = (232, 232, 232)
AREA_LINE = (154, 154, 154)


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


def fake_result(p_values=(0.001, 0.3), geometry=True):
    """Six unit squares, a b c in the row y = 0 and d e f above them. Cluster 1
    is a b, cluster 2 is f (touching cluster 1 at a corner); e is excluded, c
    and d are in no cluster."""
    index = pd.Index(list("abcdef"), name="id")
    corners = [(0, 0), (1, 0), (2, 0), (0, 1), (1, 1), (2, 1)]
    p1, p2 = p_values
    areas = pd.DataFrame(
        {"cases": [9, 8, 1, 2, 0, 5], "expected": [3.0, 3.0, 2.0, 2.5, 0.0, 3.5],
         "obs_exp": [3.0, 8 / 3, 0.5, 0.8, np.nan, 5 / 3.5],
         "cluster": pd.array([1, 1, pd.NA, pd.NA, pd.NA, 2], dtype="Int64"),
         "p_value": [p1, p1, np.nan, np.nan, np.nan, p2],
         "excluded": [False, False, False, False, True, False]},
        index=index)
    clusters = pd.DataFrame(
        {"cluster": [1, 2], "p_value": [p1, p2], "mc_rank": [1, 300], "statistic": [9.5, 2.1],
         "n_areas": [2, 1], "cases": [17, 5], "expected": [6.0, 3.5], "area_ids": ["a b", "f"],
         "labels": ["a; b", "f"]})
    geo = gpd.GeoSeries([box(x, y, x + 1, y + 1) for x, y in corners], index=index) if geometry else None
    return types.SimpleNamespace(areas=areas, clusters=clusters, geometry=geo)


def by_gid(ax, gid):
    found = [a for a in ax.get_children() if a.get_gid() == gid]
    assert found, f"nothing drawn with gid {gid}"
    return found[0]


def test_area_fills_and_outlines_are_those_of_qorvex_map():
    ax = plot(fake_result())
    areas = by_gid(ax, "areas")
    expected = {"a": RED, "b": RED, "c": GREY, "d": GREY, "e": GREY, "f": PALE_BLUE}
    faces = areas.get_facecolors()[:, :3] * 255
    edges = areas.get_edgecolors()[:, :3] * 255
    for k, name in enumerate("abcdef"):
        np.testing.assert_allclose(faces[k], expected[name], atol=1e-9, err_msg=name)
        # Clustered areas: their fill darkened to 75 %; the others the grey area line.
        edge = np.multiply(expected[name], 0.75) if name in "abf" else AREA_LINE
        np.testing.assert_allclose(edges[k], edge, atol=1e-9, err_msg=name)

    hatch = by_gid(ax, "excluded")
    assert hatch.get_hatch() == "///"
    np.testing.assert_allclose(hatch.get_edgecolor()[0][:3] * 255, (112, 112, 112), atol=1e-9)
    np.testing.assert_allclose(hatch.get_paths()[0].get_extents().bounds, (1, 1, 1, 1))

    # The most likely (significant) cluster: heavy black, solid; one that is
    # not significant: thin grey, dashed 5-3.
    for gid, colour, width, dashes in [("outline-1", (0, 0, 0), 3.2, None),
                                       ("outline-2", (0.35, 0.35, 0.35), 1.3, (5, 3))]:
        patch = by_gid(ax, gid)
        np.testing.assert_allclose(patch.get_edgecolor()[:3], colour, err_msg=gid)
        assert patch.get_linewidth() == pytest.approx(width)
        assert patch.get_facecolor()[3] == 0, gid  # an outline only
        if dashes is None:
            assert patch.get_linestyle() == "solid"
        else:  # matplotlib scales a pattern by the width; qorvex-map's is absolute
            offset, pattern = patch.get_linestyle()
            np.testing.assert_allclose(np.multiply(pattern, width), dashes, err_msg=gid)
    assert ax.get_aspect() == 1.0 and not ax.axison


def test_significance_follows_alpha():
    ax = plot(fake_result(), alpha=0.5)
    faces = by_gid(ax, "areas").get_facecolors()[:, :3] * 255
    np.testing.assert_allclose(faces[5], BLUE, atol=1e-9)
    assert by_gid(ax, "outline-2").get_linestyle() == "solid"


@pytest.mark.parametrize("p_values, alpha, texts", [
    ((0.001, 0.3), 0.05, ["Cluster 1 (p = 0.001)", "Cluster 2 (p = 0.3)"]),
    # Significant clusters first, each group in report order.
    ((0.2, 0.04), 0.05, ["Cluster 2 (p = 0.04)", "Cluster 1 (p = 0.2)"]),
    # %g as in qorvex-map; an unknown p-value is "?". p = alpha is significant.
    ((1e-05, float("nan")), 0.05, ["Cluster 1 (p = 1e-05)", "Cluster 2 (p = ?)"]),
    ((0.3, 0.05), 0.05, ["Cluster 2 (p = 0.05)", "Cluster 1 (p = 0.3)"]),
])
def test_legend(p_values, alpha, texts):
    ax = plot(fake_result(p_values), alpha=alpha, title="SIDS 1974-78")
    legend = ax.get_legend()
    assert [t.get_text() for t in legend.get_texts()] == texts + ["in no cluster",
                                                                  "excluded from the scan (1)"]
    assert ax.get_title() == "SIDS 1974-78"


def test_legend_without_unclustered_or_excluded_areas():
    result = fake_result()
    result.areas["cluster"] = pd.array([1, 1, 1, 1, 2, 2], dtype="Int64")
    result.areas["excluded"] = False
    result.clusters["area_ids"] = ["a b c d", "e f"]
    ax = plot(result)
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["Cluster 1 (p = 0.001)",
                                                                    "Cluster 2 (p = 0.3)"]


def test_without_geometry_is_refused():
    with pytest.raises(quorvane.Error, match=r"plot\(\) needs the areas' geometry: scan a GeoDataFrame"):
        plot(fake_result(geometry=False))


def far_squares(n):
    return [box(10 * k, 0, 10 * k + 1, 1) for k in range(n)]


@pytest.mark.parametrize("case, far, probe, gap, hue", [
    # Thirteen clusters far apart use the thirteen hues; a fourteenth beside
    # cluster 2 (hue 1) may not take its hue and takes the next least used one.
    ("beside a neighbour", 13, box(11, 0, 12, 1), 0.0, 2),
    ("far from all", 13, box(500, 0, 501, 1), 0.0, 1),
    ("within the gap", 13, box(11.5, 0, 12.5, 1), 0.6, 2),
    ("just beyond the gap", 13, box(11.7, 0, 12.7, 1), 0.6, 1),
    # Fourteen far apart: hue 1 is used twice. A probe along clusters 3-13
    # (hues 2-12) takes the one hue free nearby, although it is the most used.
    ("a free hue before a less used one", 14, box(20, 1, 121, 2), 0.0, 1),
])
def test_hues_avoid_neighbours(case, far, probe, gap, hue):
    shapes = far_squares(far) + [probe]
    hues = cluster_hues(shapes, [True] * len(shapes), gap)
    assert hues[:13] == list(range(13)), case
    assert hues[-1] == hue, case


def test_hues_avoid_a_pale_form_like_a_neighbours():
    # Cluster 1 pale red; clusters 2-6 far away take hues 1-5. A seventh that is
    # not significant, beside cluster 1, skips hue 6, whose pale form is within
    # 48 levels of pale red, and takes 7.
    shapes = far_squares(6) + [box(1, 0, 2, 1)]
    significant = [False, True, True, True, True, True, False]
    assert cluster_hues(shapes, significant, 0.0) == [0, 1, 2, 3, 4, 5, 7]


def test_package_imports_without_matplotlib():
    code = ("import sys; sys.modules['matplotlib'] = None\n"
            "import quorvane, quorvane.plot\n")
    subprocess.run([sys.executable, "-c", code], check=True)
