"""A map of a scan's result with matplotlib, coloured as qorvex-map colours it.

    from quorvane.plot import plot
    ax = plot(result, title="SIDS, 1974-78")
    ax.figure.savefig("clusters.png")

The areas are drawn in the coordinates of result.geometry, so that the Axes
take other layers in the same reference system, at equal scale on both axes
(in degrees, longitude shortened by the cosine of the latitude, as GeoPandas
draws it). The colours are those of qorvex-map (tools/mapmodel.cpp and
tools/mapdraw.cpp): the most likely cluster is red and no other cluster is;
the other clusters take hues of the same palette by the same greedy colouring
of clusters that touch or lie within 6 pixels of each other on qorvex-map's
layout. Clusters of low rates (fewer cases than expected) take blues, the
first of them the darkest, and beside them the other clusters leave out the
hues that read as blue. Clusters with p <= alpha are in full colour with a solid outline, the
others pale with a dashed one; areas in no cluster are light grey, excluded
areas hatched.
"""

import math

# qorvex-map's qualitative palette; index 0 is the most likely cluster's red.
PALETTE = (0xd7191c, 0x1f78b4, 0xff7f00, 0x33a02c, 0x6a3d9a, 0xe7298a, 0x8c510a,
           0x17becf, 0xc7b000, 0x253494, 0x01665e, 0x7fbc41, 0xa31aff)
# Clusters of low rates: blues, the darkest for the first of them.
LOW_PALETTE = (0x08306b, 0x2171b5, 0x4eb3d3, 0x084594, 0x6baed6, 0x3f007d, 0x0570b0)
PALE_WEIGHT = 0.55          # a cluster that is not significant: its hue mixed with white
NO_CLUSTER = 0xe8e8e8       # areas in no cluster (and excluded ones, under the hatching)
AREA_LINE = 0x9a9a9a        # outline of an area in no cluster
HATCH = 0x707070            # hatching of excluded areas
INK = 0x1a1a1a
TOUCH_GAP = 6               # clusters this close (layout pixels) are neighbours for the colouring
SIMILAR = 48                # fills closer than this (0-255 per channel, Euclidean) look alike


def rgb(value):
    """A 0xRRGGBB value as matplotlib's (r, g, b) in 0..1."""
    return ((value >> 16) & 255) / 255.0, ((value >> 8) & 255) / 255.0, (value & 255) / 255.0


def bluish(value):
    """Whether a hue reads as blue (or violet) beside the blues of low-rate
    clusters: its blue channel leads."""
    return (value & 255) > ((value >> 16) & 255) and (value & 255) >= ((value >> 8) & 255)


def hue_fill(hue, significant, low=False):
    """The fill of a palette hue (of the blues for a low-rate cluster): in full
    when significant, else pale."""
    palette = LOW_PALETTE if low else PALETTE
    base = rgb(palette[hue % len(palette)])
    if significant:
        return base
    return tuple(c + (1 - c) * PALE_WEIGHT for c in base)


def pvalue_text(p):
    """A p-value as the legend of qorvex-map writes it (%g; "?" when unknown)."""
    if p is None or (isinstance(p, float) and math.isnan(p)):
        return "?"
    return "%g" % p


def _darker(c, f):
    return tuple(x * f for x in c)


def _plane(geometry):
    """The areas on qorvex-map's plane: a layer with a place on the Earth on a
    Lambert azimuthal equal-area plane in metres, centred on its extent; one
    without a known reference system as it is. Returns (GeoSeries, metres)."""
    crs = geometry.crs
    if crs is None or not (crs.is_geographic or crs.is_projected):
        return geometry, False
    try:
        from pyproj import Transformer
        from pyproj.crs import ProjectedCRS
        from pyproj.crs.coordinate_operation import LambertAzimuthalEqualAreaConversion

        x0, y0, x1, y1 = geometry.total_bounds
        x, y = (x0 + x1) / 2, (y0 + y1) / 2
        geodetic = crs.geodetic_crs
        if not crs.is_geographic:
            x, y = Transformer.from_crs(crs, geodetic, always_xy=True).transform(x, y)
        laea = ProjectedCRS(LambertAzimuthalEqualAreaConversion(y, x), geodetic_crs=geodetic)
        return geometry.to_crs(laea), True
    except Exception:  # no pyproj, or a projection failure: the colouring needs only distances
        return geometry, False


def _pixel_size(geometry, metres):
    """The length of one layout pixel of qorvex-map (default width) in the
    units of `geometry`."""
    x0, y0, x1, y1 = geometry.total_bounds
    if not all(math.isfinite(v) for v in (x0, y0, x1, y1)):
        return 1.0
    dx, dy = x1 - x0, y1 - y0
    pad = max(dx, dy) * 0.04
    if pad <= 0:
        pad = 1000.0 if metres else 1.0
    dx, dy = dx + 2 * pad, dy + 2 * pad
    maxw = 920.0
    maxh = max(720.0, maxw * 0.8)
    return 1.0 / min(maxw / dx, maxh / dy)


def cluster_hues(shapes, significant, gap, low=None):
    """Palette indices of clusters in report order: the first cluster of high
    rates takes red (0), the first of low rates the darkest blue (0 of the
    blues); each other one, among the hues of its palette whose fill looks like
    no neighbour's (a cluster within `gap` of it), the least used so far, the
    lowest on a tie; when every hue is taken nearby, the one with the fewest
    such neighbours. With any low-rate cluster, those of high rates take no hue
    that reads as blue.

    shapes: the clusters' (shapely) shapes, None for none; significant: bools;
    low: bools, a cluster of low rates (None: none is)."""
    n = len(shapes)
    low = [False] * n if low is None else [bool(v) for v in low]
    anylow = any(low)
    neighbours = [[] for _ in range(n)]
    for i in range(n):
        for j in range(i + 1, n):
            a, b = shapes[i], shapes[j]
            if a is None or b is None or a.is_empty or b.is_empty:
                continue
            if a.distance(b) <= gap:
                neighbours[i].append(j)
                neighbours[j].append(i)
    hues = [-1] * n
    uses, low_uses = [0] * len(PALETTE), [0] * len(LOW_PALETTE)
    first_low = None
    for c in range(n):
        if c == 0 and not low[c]:
            hues[c] = 0
            continue
        if low[c] and first_low is None:
            first_low = c
            hues[c] = 0
            low_uses[0] += 1
            continue
        size = len(LOW_PALETTE) if low[c] else len(PALETTE)
        near = [0] * size
        for k in range(1, size):
            mine = hue_fill(k, significant[c], low[c])
            for m in neighbours[c]:
                if hues[m] < 0:
                    continue
                theirs = hue_fill(hues[m], significant[m], low[m])
                d = math.dist(mine, theirs) * 255
                if (hues[m] == k and low[m] == low[c]) or d < SIMILAR:
                    near[k] += 1
        used = low_uses if low[c] else uses
        allowed = [k for k in range(1, size) if low[c] or not anylow or not bluish(PALETTE[k])]
        if not allowed:
            allowed = [size - 1]
        best = min(allowed, key=lambda k: (near[k], used[k], k))
        hues[c] = best
        used[best] += 1
    return hues


def _path(geom):
    """A (multi)polygon as one matplotlib Path: rings oriented so that the
    holes stay empty under the non-zero fill rule. Anything else: an empty path."""
    import numpy as np
    from matplotlib.path import Path
    from shapely.geometry.polygon import orient

    polygons = []

    def collect(g):
        if g is None or g.is_empty:
            return
        if g.geom_type == "Polygon":
            polygons.append(orient(g, 1.0))
        elif hasattr(g, "geoms"):
            for part in g.geoms:
                collect(part)

    collect(geom)
    vertices, codes = [], []
    for poly in polygons:
        for ring in [poly.exterior, *poly.interiors]:
            xy = np.asarray(ring.coords)[:, :2]
            if len(xy) < 3:
                continue
            vertices.append(xy)
            c = np.full(len(xy), Path.LINETO, dtype=Path.code_type)
            c[0] = Path.MOVETO
            c[-1] = Path.CLOSEPOLY
            codes.append(c)
    if not vertices:
        return Path(np.zeros((0, 2)))
    return Path(np.concatenate(vertices), np.concatenate(codes))


def _outline_style(significant, most_likely):
    """qorvex-map's cluster outline: (colour, width, dashes or None)."""
    if most_likely and significant:
        return (0.0, 0.0, 0.0), 3.2, None
    if significant:
        return rgb(INK), 1.8, None
    return (0.35, 0.35, 0.35), 1.3, (5, 3)


def _linestyle(width, dashes):
    # Matplotlib scales dashes with the line width; qorvex-map's are absolute.
    return "solid" if dashes is None else (0, tuple(d / width for d in dashes))


def _badge_point(shape):
    """Where the cluster's number goes: the pole of inaccessibility of its
    largest polygon."""
    from shapely.ops import polylabel

    parts = [shape] if shape.geom_type == "Polygon" else [
        g for g in getattr(shape, "geoms", []) if g.geom_type == "Polygon"]
    if not parts:
        p = shape.representative_point()
        return p.x, p.y
    largest = max(parts, key=lambda g: g.area)
    x0, y0, x1, y1 = largest.bounds
    p = polylabel(largest, tolerance=max(x1 - x0, y1 - y0) / 200 or 1e-9)
    return p.x, p.y


def plot(result, ax=None, *, title=None, alpha=0.05, numbers=True):
    """Draws the areas of a scan's result with its clusters and returns the Axes.

    result: what quorvane.scan() returned, on a GeoDataFrame (result.geometry).
    ax: the Axes to draw in (a new figure when None). title: the Axes' title.
    alpha: clusters with p <= alpha are significant (qorvex-map's --alpha).
    numbers: print each cluster's number in a white disc.

    Each cluster has an entry "Cluster k (p = ...)" in the legend, significant
    ones first, then "in no cluster" and "excluded from the scan (n)" when
    there are such areas."""
    from . import Error

    geometry = getattr(result, "geometry", None)
    if geometry is None:
        raise Error("plot() needs the areas' geometry: scan a GeoDataFrame")

    import matplotlib.patches as mpatches
    from matplotlib.collections import PatchCollection
    from shapely.ops import unary_union

    if ax is None:
        import matplotlib.pyplot as plt

        _, ax = plt.subplots(figsize=(9, 6))

    areas = result.areas
    clusters = result.clusters
    if not geometry.index.equals(areas.index):
        geometry = geometry.reindex(areas.index)
    plane, metres = _plane(geometry)

    cluster_numbers = [int(v) for v in clusters["cluster"]] if len(clusters) else []
    pvalues = [float(v) for v in clusters["p_value"]] if len(clusters) else []
    significant = [p <= alpha for p in pvalues]  # NaN: not significant
    row_of = {k: i for i, k in enumerate(cluster_numbers)}

    # Each cluster's members: its area ids when they are the index values,
    # else the areas that carry its number.
    position = {str(key): i for i, key in enumerate(areas.index)}
    cluster_of = areas["cluster"]
    members = []
    for i, k in enumerate(cluster_numbers):
        ids = str(clusters["area_ids"].iloc[i]).split() if "area_ids" in clusters else []
        if ids and all(a in position for a in ids):
            members.append([position[a] for a in ids])
        else:
            members.append([j for j, v in enumerate(cluster_of) if not _isna(v) and int(v) == k])

    def union(series, rows):
        parts = [series.iloc[j] for j in rows
                 if series.iloc[j] is not None and not series.iloc[j].is_empty]
        return unary_union(parts) if parts else None

    # Fewer cases than expected: a cluster of a scan for low rates.
    low = [float(v) < 1 for v in clusters["obs_exp"]] if len(clusters) and "obs_exp" in clusters else None
    hues = cluster_hues([union(plane, m) for m in members], significant,
                        TOUCH_GAP * _pixel_size(plane, metres), low)
    fills = [hue_fill(h, s, lw) for h, s, lw in zip(hues, significant, low or [False] * len(hues))]

    excluded = areas["excluded"].to_numpy(dtype=bool)
    paths, faces, edges = [], [], []
    for j in range(len(areas)):
        v = cluster_of.iloc[j]
        row = None if _isna(v) else row_of.get(int(v))
        paths.append(_path(geometry.iloc[j]))
        if row is None:
            faces.append(rgb(NO_CLUSTER))
            edges.append(rgb(AREA_LINE))
        else:
            faces.append(fills[row])
            edges.append(_darker(fills[row], 0.75))
    coll = PatchCollection([mpatches.PathPatch(p) for p in paths], facecolors=faces, edgecolors=edges,
                           linewidths=0.6, joinstyle="round", zorder=1)
    coll.set_gid("areas")
    ax.add_collection(coll, autolim=True)
    if excluded.any():
        hatch = PatchCollection([mpatches.PathPatch(paths[j]) for j in range(len(paths)) if excluded[j]],
                                facecolors="none", edgecolors=[rgb(HATCH)], linewidths=0, hatch="///",
                                zorder=1.1)
        hatch.set_gid("excluded")
        ax.add_collection(hatch, autolim=False)

    # Outlines of the dissolved clusters, the most likely last (on top).
    shapes = [union(geometry, m) for m in members]
    for i in reversed(range(len(cluster_numbers))):
        if shapes[i] is None:
            continue
        colour, width, dashes = _outline_style(significant[i], i == 0)
        ax.add_patch(mpatches.PathPatch(_path(shapes[i]), facecolor="none", edgecolor=colour,
                                        linewidth=width, linestyle=_linestyle(width, dashes),
                                        joinstyle="round", zorder=2, gid=f"outline-{cluster_numbers[i]}"))
        if numbers:
            x, y = _badge_point(shapes[i])
            ax.annotate(str(cluster_numbers[i]), (x, y), ha="center", va="center", fontweight="bold",
                        fontsize=12 * (1.17 if i == 0 else 1.0), color=rgb(INK), zorder=3,
                        bbox=dict(boxstyle="circle,pad=0.3", facecolor="white", edgecolor=rgb(INK),
                                  linewidth=2.2 if i == 0 else 1.2))

    handles = []
    for want in (True, False):
        for i, k in enumerate(cluster_numbers):
            if significant[i] != want:
                continue
            colour, width, dashes = _outline_style(significant[i], i == 0)
            handles.append(mpatches.Patch(facecolor=fills[i], edgecolor=colour, linewidth=width,
                                          linestyle=_linestyle(width, dashes),
                                          label=f"Cluster {k} (p = {pvalue_text(pvalues[i])})"))
    in_none = [j for j in range(len(areas)) if not excluded[j] and _isna(cluster_of.iloc[j])]
    if in_none:
        handles.append(mpatches.Patch(facecolor=rgb(NO_CLUSTER), edgecolor=rgb(AREA_LINE), linewidth=1,
                                      label="in no cluster"))
    if excluded.any():
        handles.append(mpatches.Patch(facecolor=rgb(NO_CLUSTER), edgecolor=rgb(HATCH), linewidth=1,
                                      hatch="///", label=f"excluded from the scan ({int(excluded.sum())})"))
    if handles:
        ax.legend(handles=handles, loc="upper left", bbox_to_anchor=(1.0, 1.0), frameon=False,
                  title="Clusters\n(blue: low rates)" if low and any(low) else "Clusters")
    if title is not None:
        ax.set_title(title)
    # Equal lengths on the ground: in degrees, a degree of longitude is shorter
    # by the cosine of the latitude (as GeoPandas draws them).
    aspect = 1.0
    crs = geometry.crs
    if crs is not None and crs.is_geographic:
        y0, y1 = geometry.total_bounds[[1, 3]]
        if math.isfinite(y0) and math.isfinite(y1) and abs((y0 + y1) / 2) < 90:
            aspect = 1 / math.cos(math.radians((y0 + y1) / 2))
    ax.set_aspect(aspect)
    ax.autoscale_view()
    ax.set_axis_off()
    return ax


def _isna(v):
    try:
        import pandas as pd

        return bool(pd.isna(v))
    except (TypeError, ValueError):
        return False
