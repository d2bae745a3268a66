"""Quorvane: spatial scan for clusters of elevated disease rates.

    import geopandas, quorvane
    layer = geopandas.read_file("examples/nc-sids/areas.geojson")
    result = quorvane.scan(layer, cases="SID74", population="BIR74", id="FIPS")
    result.clusters      # one row per cluster (with its polygon for a GeoDataFrame)
    result.areas         # one row per area, indexed as the input
    print(result.report())

A GeoDataFrame of polygons is read exactly as qorvex-scan reads a layer (queen
neighbours and coordinates from the polygons); a DataFrame needs coords and
neighbours. The scan runs in the engine's threads; Ctrl-C stops it within a
second.
"""

import math
import os
import shutil
import sys
import tempfile
import warnings
import weakref

import numpy as np

from . import _core

__all__ = ["scan", "power", "ScanResult", "Error", "InputError", "ScanWarning", "Scan"]

DEFAULT_ALPHA = 0.2


class Error(Exception):
    """A scan that failed (other than on its input or its memory)."""


class InputError(Error, ValueError):
    """Input that the engine refuses; the message names the area or the row.
    messages: the layer reader's warnings and notes before it refused."""

    messages = ()


class ScanWarning(UserWarning):
    """A warning or a note of the layer reader (an area with cases but no
    population, an area without a neighbour, a lowered max_areas, ...)."""


def _messages(said, layer_path, name):
    """The reader's lines on standard error as (kind, text): kind "warning",
    "note" or "error"; a text goes on over the indented lines that follow it."""
    out = []
    for line in said.replace(layer_path, name).splitlines():
        if line.startswith("qorvex-scan: "):
            body = line[len("qorvex-scan: "):]
            kind = "note"
            for k in ("error", "warning", "note"):
                if body.startswith(k + ": "):
                    kind, body = k, body[len(k) + 2:]
            out.append([kind, body])
        elif line.startswith("  ") and out:
            out[-1][1] += "\n" + line
        elif line.strip():
            out.append(["note", line])
    return [tuple(m) for m in out]


def _raise(err):
    kind, code, message = err.args[0] if len(err.args) == 1 else err.args
    if kind in ("input", "setting"):
        raise InputError(message) from None
    if kind == "memory":
        raise MemoryError(message) from None
    if kind == "cancelled":
        raise KeyboardInterrupt() from None
    raise Error(f"{message} (engine code {code})") from None


# qorvex-scan's exit codes for input it refuses (the usage, the layer, a field,
# values, ids, geometry, coordinates); the others are failures of the run.
_LAYER_INPUT_CODES = {1, 2, 3, 4, 5, 6, 7}


def _raise_layer(err, messages=()):
    code, message, detail = err.args[:3]
    text = detail.rstrip("\n") if detail else message
    if code in _LAYER_INPUT_CODES:
        e = InputError(text)
        e.messages = [m for m in messages if m[0] != "error"]
        raise e from None
    raise Error(text) from None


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
        raise InputError("neighbours must be \"queen\" (a GeoDataFrame's polygons), a libpysal W, a dict "
                         "of lists, the path of a GAL file or a SciPy sparse matrix")
    offsets = np.zeros(n + 1, dtype=np.int64)
    offsets[1:] = np.cumsum([len(x) for x in lists])
    flat = np.fromiter((j for x in lists for j in x), dtype=np.int64, count=int(offsets[-1]))
    return offsets, flat.astype(np.int32)


def _paramtext(binomial, window, ralpha, replicates, seed, max_areas, planar, threads, tail="high",
               max_population=None):
    """The parameter text of a run on arrays, in the layout qorvex-scan writes
    (the report names these files; no file is read)."""
    text = (f"COMMENT=quorvane: {'binomial' if binomial else 'Poisson'} model, {window} windows\n"
            f"CASE={'cases.txt' if binomial else 'expected.txt'}\nCOORDINATES=coords.txt\n"
            f"MATRIX=matrix.txt\nRESULTS=report.txt\nLAMBDAFILE=lambda.txt\nNODEFILE=node.txt\n"
            f"EDGEFILE=edge.txt\nMODEL={'BINOMIAL' if binomial else 'POISSON'}\n"
            f"SCANMETHOD={'CIRCULAR' if window == 'circular' else 'FLEXIBLE'}\n"
            f"STATTYPE={0 if ralpha is None else 1}\nRALPHA={'%g' % (DEFAULT_ALPHA if ralpha is None else ralpha)}\n"
            f"RANTYPE=MULTINOMIAL\nSIMCOUNT={replicates}\nRANSEED={seed}\nCLUSTERSIZE={max_areas}\n"
            f"CARTESIAN={1 if planar else 0}\n")
    if max_population is not None:
        text += f"MAXPOPSHARE={max_population!r}\n"
    if threads > 0:
        text += f"THREADS={threads}\n"
    if tail != "high":
        text += f"TAIL={tail.upper()}\n"
    return text + "GUMBEL=1\n"


def _checked_tail(tail):
    if tail not in ("high", "low", "both"):
        raise InputError(f"tail must be \"high\", \"low\" or \"both\", not {tail!r}")
    return tail


def _checked_share(value):
    """max_population: None (no limit) or a share above 0 and at most 0.5."""
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float, np.integer, np.floating)):
        raise InputError(f"max_population must be a share above 0 and at most 0.5, not {value!r}")
    share = float(value)
    if not 0 < share <= 0.5:
        raise InputError(f"max_population must be a share above 0 and at most 0.5, not {value!r}")
    return share


def _checked_int(value, what, low=None, high=None):
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise InputError(f"{what} must be an integer, not {value!r}")
    value = int(value)
    if (low is not None and value < low) or (high is not None and value > high):
        bounds = f"from {low}" + (f" to {high}" if high is not None else "")
        raise InputError(f"{what} must be {bounds}, not {value}")
    return value


class Scan:
    """A study held for several runs, each with the result it would have alone.

    Scan(names, observed, population, first, second, offsets, neighbours,
    planar=False, radius=6370.0): first and second are the coordinates as a
    coordinates file holds them (latitude and longitude in degrees, or planar);
    population is the expected count under the Poisson model. run(**settings)
    takes scan()'s model, window, max_areas, max_population, restricted,
    replicates, seed, threads, tail and progress (a callable) and returns the engine's result as a dict.
    """

    def __init__(self, names, observed, population, first, second, offsets, neighbours,
                 planar=False, radius=6370.0):
        self.planar = bool(planar)
        try:
            self._scan = _core.Scan(list(names), np.asarray(observed, dtype=np.int32),
                                    np.asarray(population, dtype=np.float64),
                                    np.asarray(first, dtype=np.float64),
                                    np.asarray(second, dtype=np.float64), bool(planar), float(radius),
                                    np.asarray(offsets, dtype=np.int64),
                                    np.asarray(neighbours, dtype=np.int32))
        except _core.EngineError as e:
            _raise(e)

    @classmethod
    def _of(cls, held, planar):
        """A Scan around a study that the engine already holds (a layer's)."""
        scan = cls.__new__(cls)
        scan.planar = bool(planar)
        scan._scan = held
        return scan

    def run(self, *, model="poisson", window="flexible", max_areas=15, restricted=False, replicates=999,
            seed=5489, threads=0, progress=None, simd=None, tail="high", max_population=None, _params=None,
            _folder=None):
        if _params is None:
            _params = _paramtext(model == "binomial", window, _ralpha(restricted), replicates, seed,
                                 max_areas, self.planar, threads, _checked_tail(tail), _checked_share(max_population))
        own = _folder is None
        folder = tempfile.mkdtemp(prefix="quorvane-") if own else _folder
        try:
            raw = self._scan.run(_params, folder, progress, simd or "")
            results = next(line.split("=", 1)[1] for line in _params.splitlines() if line.startswith("RESULTS="))
            with open(os.path.join(folder, results), encoding="utf-8", errors="replace") as f:
                raw["report"] = f.read()
        except _core.EngineError as e:
            _raise(e)
        finally:
            if own:
                shutil.rmtree(folder, ignore_errors=True)
        return raw


def _ralpha(restricted):
    if restricted is False or restricted is None:
        return None
    if restricted is True:
        return DEFAULT_ALPHA
    alpha = float(restricted)
    if not 0 < alpha < 1:
        raise InputError(f"restricted takes a threshold between 0 and 1, not {restricted!r}")
    return alpha


class ScanResult:
    """What a scan found.

    clusters: one row per cluster in the report's order (a GeoDataFrame with
    the dissolved polygons when the input had geometry); areas: one row per
    area, indexed as the input; maxima: the observed maximum and the replicate
    maxima; critical_values: {0.05: ..., 0.01: ...}; report(): the text of the
    results report; plot(ax=None): a map; to_files(folder): qorvex-scan's
    outputs (for a scanned GeoDataFrame).
    """

    def __init__(self, raw, frame, ids, labels, binomial, values, planar, geometry=None, layer=None,
                 scan=None, stage=None, tail="high"):
        import pandas as pd

        self.raw = raw
        self.maxima = raw["maxima"]
        self.critical_values = {0.05: raw["critical05"], 0.01: raw["critical01"]}
        self.strategy = raw["strategy"]
        self.messages = []
        self.geometry = geometry
        self._layer, self._scan, self._stage = layer, scan, stage
        if stage is not None:
            self._cleanup = weakref.finalize(self, shutil.rmtree, stage, True)
        # A window without a departure in the direction scanned (the statistic
        # 0; for high rates alone, also no cases) is no cluster, although the
        # report lists it.
        found = [c for c in raw["clusters"] if c["statistic"] > 0 and (c["cases"] > 0 or tail != "high")]
        a = raw["areas"]
        expected = a["expected"]
        with np.errstate(divide="ignore", invalid="ignore"):
            oe = np.where(expected > 0, a["cases"] / np.where(expected > 0, expected, 1), np.nan)
        cluster = np.where(np.isin(a["cluster"], [c["number"] for c in found]), a["cluster"], 0)
        risk = {c["number"]: c["relative_risk"] for c in found}
        self.areas = pd.DataFrame(
            {"cases": a["cases"],
             "population" if binomial else "expected": values if binomial else expected,
             "obs_exp": oe,
             "cluster": pd.array(np.where(cluster > 0, cluster, 0), dtype="Int64"),
             "p_value": np.where(cluster > 0, a["p_value"], np.nan),
             "excluded": a["excluded"],
             "cluster_relative_risk": [risk.get(k, np.nan) for k in cluster]},
            index=frame.index)
        self.areas.loc[cluster == 0, "cluster"] = pd.NA
        rows = []
        for c in found:
            members = c["areas"]
            rows.append({
                "cluster": c["number"], "p_value": c["p_value"], "p_gumbel": c["p_gumbel"], "mc_rank": c["rank"],
                "statistic": c["statistic"], "n_areas": len(members), "cases": c["cases"],
                "population" if binomial else "expected": c["value"], "obs_exp": c["obs_exp"],
                "relative_risk": c["relative_risk"],
                "max_distance" if planar else "max_distance_km": c["max_distance"],
                "area_ids": " ".join(ids[m] for m in members),
                "labels": "; ".join(labels[m] for m in members),
            })
        clusters = pd.DataFrame(rows)
        if geometry is not None:
            import geopandas as gpd
            from shapely.ops import unary_union

            shapes = [unary_union([geometry.iloc[m] for m in c["areas"]]) for c in found]
            clusters = gpd.GeoDataFrame(clusters, geometry=gpd.GeoSeries(shapes, crs=geometry.crs))
        self.clusters = clusters

    def report(self):
        """The results report of the run, as qorvex writes it."""
        return self.raw["report"]

    def plot(self, ax=None, **kwargs):
        """A map of the clusters, coloured as qorvex-map colours them."""
        from .plot import plot

        return plot(self, ax=ax, **kwargs)

    def to_files(self, folder):
        """Writes qorvex-scan's outputs for this run into `folder` (created if
        needed): report.txt and its map files, clusters.csv, areas.csv,
        results.gpkg, map.png/.svg/.pdf/.html and inputs/, all together."""
        if self._layer is None:
            raise Error("to_files() needs a scan of a GeoDataFrame read as a layer (no coords)")
        try:
            _core.commit_outputs(self._layer, self._scan._scan, self._stage, os.fspath(folder))
        except _core.LayerError as e:
            _raise_layer(e)

    def _repr_html_(self):
        head = (f"<p>{len(self.clusters)} clusters; critical values "
                f"{self.critical_values[0.05]:.6g} (0.05), {self.critical_values[0.01]:.6g} (0.01)</p>")
        table = self.clusters.drop(columns=[c for c in ("area_ids", "geometry") if c in self.clusters])
        return head + table.to_html(index=False)


def _column(frame, spec, what):
    if isinstance(spec, str):
        if spec not in frame.columns:
            raise InputError(f"{what}: no column {spec!r}")
        return frame[spec].to_numpy()
    return np.asarray(spec)


def _progress(progress):
    """The callback of the progress argument, and what closes its bar."""
    if callable(progress):
        return progress, None
    if not progress:
        return None, None
    from tqdm import tqdm

    bars = []
    shown = [None]

    def callback(pass_, done, total):
        if not bars:
            bars.append(tqdm(total=total, unit="centre"))
        bar = bars[0]
        label = "most likely cluster" if pass_ == 0 else f"secondary pass {pass_}"
        if shown[0] != label:
            shown[0] = label
            bar.reset(total=total)
            bar.set_description(label, refresh=False)
        bar.n = done
        bar.refresh()

    class Closer:
        def close(self):
            for bar in bars:
                bar.close()

    return callback, Closer()


def _is_geoframe(data):
    # A GeoDataFrame exists only where geopandas has been imported: a plain
    # DataFrame does not pay for its import.
    gpd = sys.modules.get("geopandas")
    return gpd is not None and isinstance(data, gpd.GeoDataFrame)


def _relative_risks(data, spec):
    rr = (_column(data, spec, "relative_risk") if isinstance(spec, str) else np.asarray(spec)).astype(float)
    if rr.shape != (len(data),):
        raise InputError(f"relative_risk must give {len(data)} values, not {rr.shape}")
    return rr


def _scan_layer(data, cases, population, expected, id, label, model, window, max_areas, ralpha, replicates,
                seed, threads, planar, progress, simd, layer_name, contiguity="queen", gal=None, tail="high",
                max_population=None, power=None):
    """A GeoDataFrame through qorvex-scan's reading of a layer: written to a
    GeoPackage in a folder of the run's own, read and checked there."""
    if not _core.layers:
        raise Error("this build of quorvane reads no polygons (it was built without GDAL and GEOS): "
                    "give coords and neighbours")
    stage = tempfile.mkdtemp(prefix="quorvane-")
    try:
        columns = [c for c in (cases, population, expected, label) if c is not None]
        for c in columns + ([id] if id is not None else []):
            if not isinstance(c, str) or c not in data.columns:
                raise InputError(f"no column {c!r} in the GeoDataFrame")
        frame = data[list(dict.fromkeys(columns + ([id] if id is not None else [])))].copy()
        idfield = id
        if id is None:
            idfield = "_quorvane_id" if "id" in frame.columns else "id"
            frame[idfield] = [str(v) for v in data.index]
        import geopandas as gpd

        layer_path = os.path.join(stage, "areas.gpkg")
        gpd.GeoDataFrame(frame, geometry=data.geometry.values, crs=data.crs).to_file(
            layer_path, driver="GPKG", layer=layer_name)
        options = {"path": layer_path, "layer": layer_name, "id": idfield, "cases": cases,
                   "population": population, "expected": expected, "label": label, "model": model,
                   "window": window, "restricted": ralpha is not None, "tail": tail,
                   "alpha": DEFAULT_ALPHA if ralpha is None else ralpha, "max_areas": max_areas,
                   "max_population": max_population, "replicates": replicates, "seed": seed, "threads": threads,
                   "planar": bool(planar),
                   "contiguity": contiguity, "neighbours_file": "" if gal is None else os.fspath(gal)}
        # For the record of the run (run.json, summary.txt): the call, not the staged copy.
        options["source"] = f"a GeoDataFrame of {len(data)} rows"
        options["command"] = ["quorvane.scan"] + [
            f"{k}={v!r}" for k, v in options.items()
            if k not in ("path", "layer", "source") and v not in (None, "", False)]
        # The rows are the frame's, counted from 1.
        shown = "GeoDataFrame"
        try:
            layer = _core.Layer(options, stage)
        except _core.LayerError as e:
            code, message, detail, said = e.args
            e.args = (code, message.replace(layer_path, shown), detail.replace(layer_path, shown))
            _raise_layer(e, _messages(said, layer_path, shown))
        study = layer.study()
        messages = _messages(study["said"], layer_path, shown)
        for kind, text in messages:
            warnings.warn(f"{kind}: {text}", ScanWarning, stacklevel=3)
        if len(study["names"]) != len(data):
            raise Error(f"the layer gave {len(study['names'])} areas for {len(data)} rows")
        held = Scan._of(layer.scan(), study["planar"])
        if power is not None:
            # The layer's areas are the frame's rows, in order.
            rr = _relative_risks(data, power[0])
            try:
                return held._scan.power(study["params"], rr, _checked_int(power[1], "sets", 1, 2**31 - 1),
                                        simd or "")
            except _core.EngineError as e:
                _raise(e)
            finally:
                shutil.rmtree(stage, ignore_errors=True)
        callback, bar = _progress(progress)
        try:
            raw = held.run(progress=callback, simd=simd, _params=study["params"],
                           _folder=os.path.join(stage, "inputs"))
        finally:
            if bar is not None:
                bar.close()
        binomial = model == "binomial"
        result = ScanResult(raw, data, study["names"], study["labels"], binomial, study["population"],
                            study["planar"], geometry=data.geometry, layer=layer, scan=held, stage=stage,
                            tail=tail)
        result.messages = messages
        return result
    except BaseException:
        shutil.rmtree(stage, ignore_errors=True)
        raise


def scan(data, *, cases, population=None, expected=None, id=None, label=None, neighbours="queen",
         coords=None, planar=None, model="poisson", window="flexible", max_areas=15, restricted=False,
         replicates=999, seed=5489, threads=0, progress=False, simd=None, layer_name="areas", tail="high",
         max_population=None, _power=None):
    """Scans a table of areas for clusters of elevated rates.

    data: a GeoDataFrame of polygons (with neighbours="queen" or "rook", or the
    path of a GAL file, and no coords it is read as qorvex-scan reads a layer:
    coordinates, and without a GAL file the neighbours, from the polygons), or a
    DataFrame with coords and neighbours. cases, population,
    expected, id, label: column names (for a DataFrame also arrays). coords: two
    column names or an (N, 2) array of x and y: longitude and latitude in
    degrees, or planar coordinates with planar=True. neighbours: "queen", "rook", a
    libpysal W (its ids the index values), a dict of lists (keyed by index
    values), the path of a GAL file (ids: the id column, else the index) or a
    SciPy sparse matrix (by position). model: "poisson" (expected, or population
    from which expected counts are made) or "binomial" (population). window:
    "flexible" or "circular". max_areas: the largest cluster, at most half of
    the areas that can be scanned. max_population: None (no limit) or the
    largest cluster as a share of the total population (under the Poisson
    model of the expected count), above 0 and at most 0.5. restricted: True (threshold 0.2) or the
    threshold. tail: "high" (clusters of elevated rates), "low" (of lowered
    rates) or "both" (either, whichever statistic is larger); .clusters gives
    each cluster's Monte Carlo p_value and its Gumbel p_gumbel (NaN without a
    fit). threads: 0 for every hardware thread; no value changes a result.
    progress: True for a tqdm bar, or a callable(pass, centres begun, centres).
    layer_name: a GeoDataFrame's name in the report's comment and the map's
    title. The layer reader's warnings and notes are issued as ScanWarning and
    kept in the result's messages.
    """
    if model not in ("poisson", "binomial"):
        raise InputError(f"model must be 'poisson' or 'binomial', not {model!r}")
    if window not in ("flexible", "circular"):
        raise InputError(f"window must be 'flexible' or 'circular', not {window!r}")
    binomial = model == "binomial"
    if binomial and population is None:
        raise InputError("the binomial model needs population")
    if binomial and expected is not None:
        raise InputError("the binomial model takes population, not expected")
    if not binomial and (population is None) == (expected is None):
        raise InputError("the Poisson model needs expected or population (one of them)")
    max_areas = _checked_int(max_areas, "max_areas", 1, 2**31 - 1)
    max_population = _checked_share(max_population)
    replicates = _checked_int(replicates, "replicates", 0, 2**31 - 1)
    seed = _checked_int(seed, "seed", -2**31, 2**31 - 1)
    threads = _checked_int(threads, "threads", 0, 4096)
    ralpha = _ralpha(restricted)
    tail = _checked_tail(tail)
    contiguity = neighbours if isinstance(neighbours, str) and neighbours in ("queen", "rook") else None
    gal = neighbours if contiguity is None and isinstance(neighbours, (str, os.PathLike)) else None

    if _is_geoframe(data) and (contiguity or gal is not None) and coords is None:
        if not isinstance(layer_name, str) or not layer_name.strip():
            raise InputError(f"layer_name must be a name, not {layer_name!r}")
        # The polygons give the coordinates (and, without a GAL file, the neighbours).
        return _scan_layer(data, cases, population, expected, id, label, model, window, max_areas, ralpha,
                           replicates, seed, threads, planar, progress, simd, layer_name, contiguity or "queen",
                           gal, tail, max_population, _power)
    if contiguity:
        raise InputError(f"neighbours=\"{contiguity}\" needs a GeoDataFrame of polygons (and no coords); for a "
                         "DataFrame give a libpysal W, a dict, a GAL path or a sparse matrix")
    if coords is None:
        raise InputError("coords is needed unless a GeoDataFrame's polygons give them")

    observed = _column(data, cases, "cases")
    if observed.dtype.kind == "f":
        if not np.all(np.isfinite(observed)) or not np.all(observed == np.round(observed)):
            raise InputError("cases must be whole numbers")
    elif observed.dtype.kind not in "iu":
        raise InputError("cases must be whole numbers")
    observed = observed.astype(np.int64)
    if np.any(observed > 2**31 - 1):
        raise InputError("a case count above 2147483647")
    values = _column(data, population if population is not None else expected, "population").astype(float)
    if not binomial and expected is None:
        # Expected counts from the population, as qorvex-scan writes them (six decimals).
        C, P = float(observed.sum()), float(values.sum())
        values = np.array([float("%.6f" % (v * C / P)) for v in values])
    usable = int(np.sum(values > 0))
    half = max(1, usable // 2)
    if max_areas > half:
        warnings.warn(f"max_areas {max_areas} lowered to {half}, half of the {usable} areas", stacklevel=2)
        max_areas = half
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
    if _power is not None:
        rr = _relative_risks(data, _power[0])
        params = _paramtext(binomial, window, ralpha, replicates, seed, max_areas, bool(planar), threads, tail,
                            _checked_share(max_population))
        try:
            return study._scan.power(params, rr, _checked_int(_power[1], "sets", 1, 2**31 - 1), simd or "")
        except _core.EngineError as e:
            _raise(e)
    callback, bar = _progress(progress)
    try:
        raw = study.run(model=model, window=window, max_areas=max_areas, restricted=restricted,
                        replicates=replicates, seed=seed, threads=threads, progress=callback, simd=simd,
                        tail=tail, max_population=max_population)
    finally:
        if bar is not None:
            bar.close()
    geometry = data.geometry if _is_geoframe(data) else None
    return ScanResult(raw, data, ids, labels, binomial, values, bool(planar), geometry=geometry, tail=tail)


def power(data, *, relative_risk, sets=1000, **settings):
    """The power of a scan to find a cluster of given relative risks.

    relative_risk: a column of data, or one value per row (1 outside the
    hypothesised cluster). The scan of scan()'s settings (a GeoDataFrame of
    polygons read as a layer, or a DataFrame with coords and neighbours) runs
    once on the study for the critical values;
    then `sets` data sets are drawn under the relative risks (the study's case
    total over expected x relative risk; binomial: population x relative
    risk) and each is scanned. Returns a dict: power_0.05 and power_0.01 (the
    share of the sets whose maximum statistic exceeds the critical value),
    sensitivity and ppv (the mean share of the true cluster's expected cases
    inside the most likely cluster found, and of the found cluster's inside the
    true one; NaN when every relative risk is 1), each with its standard error
    (*_se), the critical values and the sets' maxima.
    """
    return scan(data, _power=(relative_risk, sets), **settings)

