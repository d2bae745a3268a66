"""Styles of the result layers, in the colours of the cluster maps.

The clusters take the hues that quorvane.plot gives them: the most likely
cluster red, the others hues of the same palette chosen so that clusters that
touch look different; clusters of low rates (fewer cases than expected) take
blues, the first of them the darkest. A cluster with p <= 0.05 is filled in
full colour with a solid outline; the others are pale with a dashed outline. The areas layer is
categorised by its cluster field in the same fills; areas in no cluster are
light grey.
"""

from qgis.core import (QgsCategorizedSymbolRenderer, QgsFillSymbol, QgsProcessingLayerPostProcessorInterface,
                       QgsRendererCategory, QgsSimpleFillSymbolLayer, QgsUnitTypes)
from qgis.PyQt.QtCore import Qt
from qgis.PyQt.QtGui import QColor

ALPHA = 0.05  # the maps' significance level

# Outline widths in millimetres (the maps' 3.2, 1.8 and 1.3 pixels at 96 dpi, a little thinner).
MOST_LIKELY_WIDTH = 0.8
SIGNIFICANT_WIDTH = 0.45
OTHER_WIDTH = 0.3
AREA_WIDTH = 0.15


class ClusterLook:
    """How one cluster is drawn: its number, p-value, fill (r, g, b in 0..1),
    whether it is significant and whether it is the most likely cluster."""

    def __init__(self, number, p_value, fill, significant, most_likely):
        self.number, self.p_value, self.fill = number, p_value, fill
        self.significant, self.most_likely = significant, most_likely


def looks(lib, result, alpha=ALPHA):
    """The ClusterLook of each cluster of a quorvane result, in report order,
    coloured as quorvane.plot colours the map."""
    plot = __import__(lib.__name__ + ".plot", fromlist=["plot"])
    clusters = result.clusters
    if len(clusters) == 0:
        return []
    numbers = [int(v) for v in clusters["cluster"]]
    pvalues = [float(v) for v in clusters["p_value"]]
    significant = [p <= alpha for p in pvalues]
    # Fewer cases than expected: a cluster of a scan for low rates.
    low = [float(v) < 1 for v in clusters["obs_exp"]] if "obs_exp" in clusters else [False] * len(numbers)
    try:
        # The hues depend on which clusters lie close together on the map's plane.
        shapes = list(clusters.geometry)
        from geopandas import GeoSeries

        plane, metres = plot._plane(GeoSeries(shapes, crs=clusters.crs))
        hues = plot.cluster_hues(list(plane), significant, plot.TOUCH_GAP * plot._pixel_size(plane, metres), low)
    except Exception:
        hues = [0] + list(range(1, len(numbers)))
    return [ClusterLook(k, p, plot.hue_fill(h, s, lw), s, i == 0)
            for i, (k, p, h, s, lw) in enumerate(zip(numbers, pvalues, hues, significant, low))]


def _colour(rgb):
    return QColor.fromRgbF(*rgb)


def _hex(value):
    return QColor((value >> 16) & 255, (value >> 8) & 255, value & 255)


def _label(look):
    p = "?" if look.p_value != look.p_value else "%g" % look.p_value
    return f"Cluster {look.number} (p = {p})"


def _ordered(cluster_looks):
    # Significant clusters first, as in the maps' legend.
    return [c for c in cluster_looks if c.significant] + [c for c in cluster_looks if not c.significant]


def _fill(fill, outline, width, dashed):
    layer = QgsSimpleFillSymbolLayer()
    layer.setFillColor(fill)
    layer.setStrokeColor(outline)
    layer.setStrokeWidth(width)
    layer.setStrokeWidthUnit(QgsUnitTypes.RenderMillimeters)
    layer.setStrokeStyle(Qt.DashLine if dashed else Qt.SolidLine)
    layer.setPenJoinStyle(Qt.RoundJoin)
    symbol = QgsFillSymbol()
    symbol.changeSymbolLayer(0, layer)
    return symbol


def cluster_renderer(cluster_looks):
    """The clusters layer: categorised by cluster number."""
    categories = []
    for c in _ordered(cluster_looks):
        if c.most_likely and c.significant:
            outline, width = QColor(0, 0, 0), MOST_LIKELY_WIDTH
        elif c.significant:
            outline, width = _hex(0x1a1a1a), SIGNIFICANT_WIDTH
        else:
            outline, width = QColor.fromRgbF(0.35, 0.35, 0.35), OTHER_WIDTH
        categories.append(QgsRendererCategory(c.number, _fill(_colour(c.fill), outline, width,
                                                              not c.significant), _label(c)))
    return QgsCategorizedSymbolRenderer("cluster", categories)


def areas_renderer(cluster_looks, lib=None):
    """The areas layer: categorised by the cluster field; areas in no cluster grey."""
    no_cluster, area_line = 0xe8e8e8, 0x9a9a9a
    if lib is not None:
        plot = __import__(lib.__name__ + ".plot", fromlist=["plot"])
        no_cluster, area_line = plot.NO_CLUSTER, plot.AREA_LINE
    categories = []
    for c in _ordered(cluster_looks):
        fill = _colour(c.fill)
        outline = QColor.fromRgbF(*(x * 0.75 for x in c.fill))
        categories.append(QgsRendererCategory(c.number, _fill(fill, outline, AREA_WIDTH, False), _label(c)))
    categories.append(QgsRendererCategory(None, _fill(_hex(no_cluster), _hex(area_line), AREA_WIDTH, False),
                                          "in no cluster"))
    return QgsCategorizedSymbolRenderer("cluster", categories)


class Styler(QgsProcessingLayerPostProcessorInterface):
    """Gives a result layer its style when QGIS loads it into the project."""

    def __init__(self, make_renderer, name=None):
        super().__init__()
        self.make_renderer = make_renderer
        self.name = name

    def postProcessLayer(self, layer, context, feedback):
        layer.setRenderer(self.make_renderer())
        if self.name:
            layer.setName(self.name)
        layer.triggerRepaint()


def save_as_default(path, renderer):
    """Stores the style in a file-based output (a GeoPackage's style table, a
    .qml file beside a shapefile), so that it comes with the file wherever it
    is opened in QGIS. Returns False where the format keeps no style."""
    from qgis.core import QgsVectorLayer

    layer = QgsVectorLayer(path, "result", "ogr")
    if not layer.isValid():
        return False
    layer.setRenderer(renderer)
    ok = False
    if layer.dataProvider().isSaveAndLoadStyleToDatabaseSupported():
        error = layer.saveStyleToDatabase("quorvane", "cluster colours", True, "")
        ok = not error
    else:
        _, ok = layer.saveDefaultStyle()
    del layer
    return ok
