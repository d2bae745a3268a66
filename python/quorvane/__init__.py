"""Quorvane: spatial scan for clusters of elevated disease rates.

    import quorvane
    result = quorvane.scan(frame, cases="cases", population="births",
                           coords=("x", "y"), neighbours=weights)
    result.clusters      # one row per cluster
    result.areas         # one row per area, indexed as the input

The scan runs in the engine's threads; Ctrl-C stops it within a second.
"""

import math
import os

import numpy as np

from . import _core

__all__ = ["scan", "ScanResult", "Error", "InputError", "Scan"]


class Error(Exception):
    """A scan that failed (other than on its input or its memory)."""


class InputError(Error, ValueError):
    """Input that the engine refuses; the message names the area."""


def _raise(err):
    kind, code, message = err.args[0] if len(err.args) == 1 else err.args
    if kind in ("input", "setting"):
        raise InputError(message) from None
    if kind == "memory":
        raise MemoryError(message) from None
    if kind == "cancelled":
        raise KeyboardInterrupt() from None
    raise Error(f"{message} (engine code {code})") from None


def _galneighbours(path, names):
    """The lists of a GAL file, by position; ids are the area names. The file's
    own checks (every area once, each pair both ways) are the engine's."""
    position = {name: i for i, name in enumerate(names)}
    lists = [[] for _ in names]
    with open(path, encoding="utf-8") as f:
        lines = [line.split() for line in f]
    k = 0
    while k < len(lines) and not lines[k]:
        k += 1
    k += 1  # the header
    while k < len(lines):
        if not lines[k]:
            k += 1
            continue
        head = lines[k]
        if len(head) != 2 or not head[1].isdigit():
            raise InputError(f"the GAL file has a bad line after line {k}")
        if head[0] not in position:
            raise InputError(f"the GAL file names {head[0]}, which is no area")
        count = int(head[1])
        ids = lines[k + 1] if count > 0 and k + 1 < len(lines) else []
        if len(ids) != count:
            raise InputError(f"the GAL file gives {head[0]} {len(ids)} neighbour ids, not {count}")
        try:
            lists[position[head[0]]] = [position[j] for j in ids if j != head[0]]
        except KeyError as e:
            raise InputError(f"the GAL file names {e.args[0]}, which is no area") from None
        k += 2 if count > 0 else 1
    return lists


def _compressed(neighbours, index, names):
    """Neighbour lists as offsets and positions."""
    n = len(index)
    if isinstance(neighbours, (str, os.PathLike)):
        lists = _galneighbours(neighbours, names)
    elif isinstance(neighbours, dict):
        position = {key: i for i, key in enumerate(index)}
        lists = [[] for _ in range(n)]
        for key, others in neighbours.items():
            if key not in position:
                raise InputError(f"the neighbours name {key!r}, which is not in the index")
            try:
                lists[position[key]] = [position[o] for o in others]
            except KeyError as e:
                raise InputError(f"{key!r} lists {e.args[0]!r}, which is not in the index") from None
    elif hasattr(neighbours, "neighbors") and hasattr(neighbours, "id_order"):  # a libpysal W
        return _compressed(dict(neighbours.neighbors), index, names)
    elif hasattr(neighbours, "tocsr"):  # a SciPy sparse matrix, by position
        m = neighbours.tocsr()
        if m.shape != (n, n):
            raise InputError(f"the neighbour matrix is {m.shape[0]} x {m.shape[1]}, not {n} x {n}")
        m.sort_indices()
        m.eliminate_zeros()
        return np.asarray(m.indptr, dtype=np.int64), np.asarray(m.indices, dtype=np.int32)
    else:
        raise InputError("neighbours must be a libpysal W, a dict of lists, the path of a GAL file "
                         "or a SciPy sparse matrix")
    offsets = np.zeros(n + 1, dtype=np.int64)
    offsets[1:] = np.cumsum([len(x) for x in lists])
    flat = np.fromiter((j for x in lists for j in x), dtype=np.int64, count=int(offsets[-1]))
    return offsets, flat.astype(np.int32)


class Scan:
    """A study held for several runs (see scan() for the arguments)."""

    def __init__(self, names, observed, population, first, second, offsets, neighbours,
                 planar=False, radius=6370.0):
        try:
            self._scan = _core.Scan(list(names), np.asarray(observed, dtype=np.int32),
                                    np.asarray(population, dtype=np.float64),
                                    np.asarray(first, dtype=np.float64),
                                    np.asarray(second, dtype=np.float64), bool(planar), float(radius),
                                    np.asarray(offsets, dtype=np.int64),
                                    np.asarray(neighbours, dtype=np.int32))
        except _core.EngineError as e:
            _raise(e)

    def run(self, progress=None, **settings):
        try:
            return self._scan.run(settings, progress)
        except _core.EngineError as e:
            _raise(e)


class ScanResult:
    """What a scan found: .clusters, .areas, .maxima, .critical_values."""

    def __init__(self, raw, frame, ids, labels, binomial, values, planar):
        import pandas as pd

        self.raw = raw
        self.maxima = raw["maxima"]
        self.critical_values = {0.05: raw["critical05"], 0.01: raw["critical01"]}
        a = raw["areas"]
        expected = a["expected"]
        with np.errstate(divide="ignore", invalid="ignore"):
            oe = np.where(expected > 0, a["cases"] / np.where(expected > 0, expected, 1), np.nan)
        cluster = a["cluster"]
        self.areas = pd.DataFrame(
            {"cases": a["cases"],
             "population" if binomial else "expected": values if binomial else expected,
             "obs_exp": oe,
             "cluster": pd.array(np.where(cluster > 0, cluster, 0), dtype="Int64"),
             "p_value": np.where(cluster > 0, a["p_value"], np.nan),
             "excluded": a["excluded"]},
            index=frame.index)
        self.areas.loc[cluster == 0, "cluster"] = pd.NA
        rows = []
        for c in raw["clusters"]:
            members = c["areas"]
            rows.append({
                "cluster": c["number"], "p_value": c["p_value"], "mc_rank": c["rank"],
                "statistic": c["statistic"], "n_areas": len(members), "cases": c["cases"],
                "population" if binomial else "expected": c["value"], "obs_exp": c["obs_exp"],
                "relative_risk": c["relative_risk"],
                "max_distance" if planar else "max_distance_km": c["max_distance"],
                "area_ids": " ".join(ids[m] for m in members),
                "labels": "; ".join(labels[m] for m in members),
            })
        self.clusters = pd.DataFrame(rows)

    def _repr_html_(self):
        head = (f"<p>{len(self.clusters)} clusters; critical values "
                f"{self.critical_values[0.05]:.6g} (0.05), {self.critical_values[0.01]:.6g} (0.01)</p>")
        return head + self.clusters.drop(columns=["area_ids"]).to_html(index=False)


def _column(frame, spec, what):
    if isinstance(spec, str):
        if spec not in frame.columns:
            raise InputError(f"{what}: no column {spec!r}")
        return frame[spec].to_numpy()
    return np.asarray(spec)


def scan(data, *, cases, population=None, expected=None, id=None, label=None, neighbours=None,
         coords=None, planar=None, model="poisson", window="flexible", max_areas=15, restricted=False,
         replicates=999, seed=5489, threads=0, progress=False):
    """Scans a DataFrame of areas for clusters.

    cases, population, expected, id, label: column names (or arrays). coords: two
    column names or an (N, 2) array of x and y: longitude and latitude in degrees, or
    planar coordinates with planar=True. neighbours: a libpysal W (its ids the
    index values), a dict of lists (keyed by index values), the path of a GAL
    file (ids: the id column) or a SciPy sparse matrix (by position).
    """
    if neighbours is None or isinstance(neighbours, str) and neighbours == "queen":
        if not (isinstance(neighbours, str) and os.path.exists(neighbours)):
            raise NotImplementedError("neighbours made from the geometry are not there yet: "
                                      "give a W, a dict, a GAL path or a sparse matrix")
    if coords is None:
        raise NotImplementedError("coordinates made from the geometry are not there yet: give coords")
    if model not in ("poisson", "binomial"):
        raise InputError(f"model must be 'poisson' or 'binomial', not {model!r}")
    binomial = model == "binomial"
    if binomial and population is None:
        raise InputError("the binomial model needs population")
    if not binomial and (population is None) == (expected is None):
        raise InputError("the Poisson model needs expected or population (one of them)")
    observed = _column(data, cases, "cases")
    if observed.dtype.kind == "f":
        if not np.all(np.isfinite(observed)) or not np.all(observed == np.round(observed)):
            raise InputError("cases must be whole numbers")
    observed = observed.astype(np.int64)
    if np.any(observed > 2**31 - 1):
        raise InputError("a case count above 2147483647")
    values = _column(data, population if population is not None else expected, "population").astype(float)
    if not binomial and expected is None:
        # Expected counts from the population, as qorvex-scan writes them (six decimals).
        C, P = float(observed.sum()), float(values.sum())
        values = np.array([float("%.6f" % (v * C / P)) for v in values])
    ids = ([str(v) for v in _column(data, id, "id")] if id is not None else [str(v) for v in data.index])
    labels = [str(v) for v in _column(data, label, "label")] if label is not None else ids
    if isinstance(coords, (tuple, list)) and len(coords) == 2 and all(isinstance(c, str) for c in coords):
        xy = np.column_stack([_column(data, coords[0], "coords"), _column(data, coords[1], "coords")])
    else:
        xy = np.asarray(coords, dtype=float)
    if xy.shape != (len(data), 2):
        raise InputError(f"coords must give {len(data)} x 2 values, not {xy.shape}")
    offsets, flat = _compressed(neighbours, list(data.index), ids)
    study = Scan(ids, observed, values, xy[:, 1].astype(float), xy[:, 0].astype(float), offsets, flat,
                 planar=bool(planar))
    settings = {"model": model, "window": window, "max_areas": max_areas, "replicates": replicates,
                "seed": seed, "threads": threads}
    if restricted is not False:
        settings["ralpha"] = 0.2 if restricted is True else float(restricted)
    callback = None
    bar = None
    if callable(progress):
        callback = progress
    elif progress:
        from tqdm import tqdm

        bar = tqdm(total=0, unit="centre")

        def callback(pass_, done, total):
            if bar.total != total:
                bar.reset(total=total)
            bar.set_description(f"pass {pass_}")
            bar.n = done
            bar.refresh()
    try:
        raw = study.run(progress=callback, **settings)
    finally:
        if bar is not None:
            bar.close()
    return ScanResult(raw, data, ids, labels, binomial, values, bool(planar))
