"""quorvane.scan() against the reviewed report of the NC example, the same study
through every form of neighbours, threads, a Scan run twice, bad input and Ctrl-C."""

import math
import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pandas as pd
import pytest

import quorvane
from ncstudy import nc_study

ROOT = pathlib.Path(__file__).resolve().parents[2]
GOLDEN = ROOT / "tests" / "e2e" / "nc-sids-poisson-flexible"
GAL = ROOT / "examples" / "nc-sids" / "neighbours.gal"


def nc():
    """The NC study of the golden folder (its inputs are the bundled example's)."""
    return nc_study()


def run(frame, neighbours, **kw):
    settings = dict(cases="cases", expected="expected", coords=("lon", "lat"), neighbours=neighbours,
                    max_areas=8, replicates=99, seed=5489)
    settings.update(kw)
    return quorvane.scan(frame, **settings)


def same(a, b):
    pd.testing.assert_frame_equal(a.clusters, b.clusters, check_exact=True)
    pd.testing.assert_frame_equal(a.areas, b.areas, check_exact=True)
    assert np.array_equal(a.maxima, b.maxima)
    assert a.critical_values == b.critical_values


def test_nc_matches_the_reviewed_report():
    frame, neighbours = nc()
    r = run(frame, neighbours)
    report = (GOLDEN / "golden" / "results.txt").read_text().split("\n")
    stats = [l.split(": ")[1] for l in report if l.startswith("  Statistic value .......: ")]
    ranks = [l.split(": ")[1] for l in report if l.startswith("  Monte Carlo rank ......: ")]
    assert len(r.clusters) == len(stats)
    assert ["%g" % s for s in r.clusters["statistic"]] == stats
    assert [f"{k}/100" for k in r.clusters["mc_rank"]] == ranks
    assert list(r.areas.index) == list(frame.index)
    first = r.clusters.iloc[0]
    members = first["area_ids"].split()
    assert first["cases"] == frame.loc[members, "cases"].sum()
    # The expected counts scaled to the case total, as the engine scales them.
    scale = frame["cases"].sum() / frame["expected"].sum()
    assert abs(first["expected"] - frame.loc[members, "expected"].sum() * scale) < 1e-9 * first["expected"]
    assert (r.areas.loc[members, "cluster"] == 1).all()
    assert len(r.maxima) == 100


def test_low_rates_match_the_reviewed_report_with_gumbel_p_values():
    frame, neighbours = nc()
    r = run(frame, neighbours, tail="low")
    report = (ROOT / "tests" / "e2e" / "nc-sids-low-flexible-gumbel" / "golden" / "results.txt").read_text()
    lines = report.split("\n")
    stats = [l.split(": ")[1].strip() for l in lines if l.startswith("  Statistic value .......: ")]
    gumbel = [l.split(": ")[1].strip() for l in lines if l.startswith("  Gumbel P-value ........: ")]
    assert len(r.clusters) == len(stats) == len(gumbel)
    assert ["%g" % s for s in r.clusters["statistic"]] == stats
    assert ["%g" % p for p in r.clusters["p_gumbel"]] == gumbel
    assert list(r.clusters.columns[:3]) == ["cluster", "p_value", "p_gumbel"]
    assert (r.clusters["obs_exp"] < 1).all()
    with pytest.raises(quorvane.InputError, match="tail must be"):
        run(frame, neighbours, tail="lower")


def test_every_form_of_neighbours_gives_the_same_scan():
    libpysal = pytest.importorskip("libpysal")
    sparse = pytest.importorskip("scipy.sparse")
    frame, neighbours = nc()
    want = run(frame, neighbours)
    same(want, run(frame, libpysal.weights.W(neighbours, silence_warnings=True)))
    same(want, run(frame, str(GAL)))
    position = {name: i for i, name in enumerate(frame.index)}
    rows = [position[k] for k, v in neighbours.items() for _ in v]
    cols = [position[j] for v in neighbours.values() for j in v]
    m = sparse.csr_matrix((np.ones(len(rows)), (rows, cols)), shape=(len(frame), len(frame)))
    same(want, run(frame, m))


def test_threads_never_change_a_result_and_a_scan_runs_again_alike():
    frame, neighbours = nc()
    same(run(frame, neighbours, threads=1), run(frame, neighbours, threads=2))
    offsets = np.zeros(len(frame) + 1, dtype=np.int64)
    position = {name: i for i, name in enumerate(frame.index)}
    lists = [[position[j] for j in neighbours[k]] for k in frame.index]
    offsets[1:] = np.cumsum([len(x) for x in lists])
    study = quorvane.Scan(list(frame.index), frame["cases"], frame["expected"], frame["lat"], frame["lon"],
                          offsets, [j for x in lists for j in x])
    a = study.run(replicates=99, max_areas=8, threads=2)
    b = study.run(replicates=49, max_areas=4, window="circular")
    again = study.run(replicates=99, max_areas=8, threads=2)
    assert a["clusters"] == again["clusters"]
    assert np.array_equal(a["maxima"], again["maxima"])
    assert len(b["maxima"]) == 50


def test_max_population_keeps_every_cluster_within_its_share():
    frame, neighbours = nc()
    # The expected counts are scaled to the case total: the share is of that total.
    cap = 0.02 * frame["cases"].sum()
    limited = run(frame, neighbours, max_population=0.02)
    assert len(limited.clusters) > 0
    assert (limited.clusters["expected"] <= cap * (1 + 1e-12)).all()
    assert run(frame, neighbours).clusters["expected"].max() > cap
    assert "Limit population share : 0.02\n" in limited.report()
    # A share that no window of 8 counties reaches changes no number.
    same(run(frame, neighbours), run(frame, neighbours, max_population=0.5))
    for bad in (0, 0.6, -0.1, float("nan"), "0.3", True):
        with pytest.raises(quorvane.InputError, match="max_population must be a share above 0 and at most 0.5"):
            run(frame, neighbours, max_population=bad)


@pytest.mark.parametrize("spoil, message", [
    (lambda f, n: f.__setitem__("cases", f["cases"].where(f.index != "37005", -1)),
     "Read Error -- case file: 37005 has a negative number of cases"),
    (lambda f, n: n["37009"].remove("37005"), "ErrFile4 -- 37005 lists 37009 but not the reverse"),
    (lambda f, n: n["37009"].append("37009"), "ErrFile4 -- 37009 lists itself"),
    (lambda f, n: f.__setitem__("lat", f["lat"].where(f.index != "37171", np.nan)),
     "Read Error -- coordinates: 37171 has a coordinate that is not a finite number"),
])
def test_bad_input_names_the_area(spoil, message):
    frame, neighbours = nc()
    spoil(frame, neighbours)
    with pytest.raises(quorvane.InputError) as e:
        run(frame, neighbours)
    assert str(e.value) == message
    assert isinstance(e.value, ValueError)


def test_progress_is_called_from_the_calling_thread():
    import threading

    frame, neighbours = nc()
    calls = []
    run(frame, neighbours, replicates=999, progress=lambda *a: calls.append((threading.get_ident(), a)))
    assert calls
    assert {t for t, _ in calls} == {threading.get_ident()}
    assert calls[-1][1][1] == calls[-1][1][2] == 100


def test_ctrl_c_stops_the_scan_within_a_second():
    script = textwrap.dedent(f"""
        import sys, time
        sys.path.insert(0, {str(pathlib.Path(__file__).parent)!r})
        import test_scan, quorvane
        frame, neighbours = test_scan.nc()
        print("started", flush=True)
        try:
            # Minutes of work with any search (the pruned one takes about a
            # second per thousand replicates at 30 areas on this map).
            test_scan.run(frame, neighbours, replicates=200000, max_areas=30)
            print("completed", flush=True)
        except KeyboardInterrupt:
            print("interrupted", time.monotonic(), flush=True)
    """)
    p = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True, env=os.environ)
    assert p.stdout.readline().strip() == "started"
    time.sleep(1.5)
    sent = time.monotonic()
    p.send_signal(signal.SIGINT)
    out, _ = p.communicate(timeout=30)
    words = out.split()
    assert words and words[0] == "interrupted", out
    assert float(words[1]) - sent < 1.0
    assert p.returncode == 0


def grid(side=6):
    names = [f"g{i}" for i in range(side * side)]
    frame = pd.DataFrame({"x": [float(i % side) for i in range(side * side)],
                          "y": [float(i // side) for i in range(side * side)],
                          "cases": [10] * (side * side), "expected": [10.0] * (side * side)}, index=names)
    nb = {}
    for i, n in enumerate(names):
        r, c = divmod(i, side)
        nb[n] = [names[j] for j, ok in ((i - side, r > 0), (i - 1, c > 0), (i + 1, c + 1 < side),
                                         (i + side, r + 1 < side)) if ok]
    return frame, nb


def test_power_is_the_level_under_the_null_and_near_1_for_a_strong_cluster():
    frame, nb = grid()
    settings = dict(cases="cases", expected="expected", coords=("x", "y"), neighbours=nb, planar=True,
                    max_areas=6, replicates=999, seed=3)
    null = quorvane.power(frame, relative_risk=np.ones(len(frame)), sets=200, **settings)
    # The critical value's own spread (999 null maxima) and that of the 200 sets.
    assert abs(null["power_0.05"] - 0.05) < 3 * np.sqrt(0.05 * 0.95 / 1001 + 0.05 * 0.95 / 200)
    assert np.isnan(null["sensitivity"]) and np.isnan(null["ppv"])
    assert len(null["maxima"]) == null["sets"] == 200
    frame["rr"] = [3.0 if i in (14, 15, 20, 21) else 1.0 for i in range(len(frame))]
    strong = quorvane.power(frame, relative_risk="rr", sets=30, **settings)
    assert strong["power_0.05"] >= 0.95 and strong["power_0.01"] >= 0.9
    assert 0.8 < strong["sensitivity"] <= 1 and 0.7 < strong["ppv"] <= 1
    assert strong["power_0.05_se"] == pytest.approx(np.sqrt(strong["power_0.05"] * (1 - strong["power_0.05"]) / 30))
    again = quorvane.power(frame, relative_risk="rr", sets=30, **settings)
    assert again["maxima"] == strong["maxima"]
    with pytest.raises(quorvane.InputError, match="relative_risk must give 36 values"):
        quorvane.power(frame, relative_risk=[1.0, 2.0], sets=10, **settings)


def test_more_areas_than_qorvex_takes_find_the_planted_cluster_alike_in_one_and_two_threads():
    # A 200 x 200 grid (40000 areas) with rook neighbours, expected 10
    # everywhere, counts of 7 to 13 and a plus of five areas with 35 cases.
    rows = cols = 200
    pr, pc = 57, 123
    n = rows * cols
    plus = {pr * cols + pc, (pr - 1) * cols + pc, (pr + 1) * cols + pc, pr * cols + pc - 1, pr * cols + pc + 1}
    cases = [35 if i in plus else 7 + (i * 2654435761 % 2**32) % 7 for i in range(n)]
    lists = []
    for i in range(n):
        r, c = divmod(i, cols)
        lists.append([j for j, ok in ((i - cols, r > 0), (i - 1, c > 0), (i + 1, c < cols - 1),
                                      (i + cols, r < rows - 1)) if ok])
    offsets = np.zeros(n + 1, dtype=np.int64)
    offsets[1:] = np.cumsum([len(x) for x in lists])
    study = quorvane.Scan([f"A{i}" for i in range(n)], cases, np.full(n, 10.0),
                          [i // cols + 0.5 for i in range(n)], [i % cols + 0.5 for i in range(n)],
                          offsets, [j for x in lists for j in x], planar=True)
    one = study.run(max_areas=5, replicates=9, threads=1)
    two = study.run(max_areas=5, replicates=9, threads=2)
    assert one["clusters"] == two["clusters"]
    assert np.array_equal(one["maxima"], two["maxima"])

    # Every rook-connected set of at most five areas with an area within four
    # rows and columns of the plant, by enumeration.
    total, etotal = float(sum(cases)), 10.0 * n
    level = {(r * cols + c,) for r in range(pr - 4, pr + 5) for c in range(pc - 4, pc + 5)}
    every = set(level)
    for _ in range(4):
        level = {tuple(sorted(w + (j,))) for w in level for a in w for j in lists[a] if j not in w}
        every |= level
    best, where = -1.0, None
    for w in every:
        c, e = float(sum(cases[a] for a in w)), 10.0 * len(w)
        if c / e <= (total - c) / (etotal - e):
            continue
        v = c * math.log(c / e) + (total - c) * math.log((total - c) / (etotal - e)) - total * math.log(total / etotal)
        if v > best:
            best, where = v, set(w)
    assert where == plus
    first = one["clusters"][0]
    assert set(first["areas"]) == plus
    assert first["statistic"] == pytest.approx(best, rel=1e-9)
