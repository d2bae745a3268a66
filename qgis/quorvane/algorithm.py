"""The Processing algorithm quorvane:scan: a polygon layer scanned for clusters
of elevated rates, read and checked exactly as qorvex-scan reads a layer."""

import math
import os
import re
import shutil
import tempfile
import warnings

from qgis.core import (NULL, QgsFeature, QgsFeatureRequest, QgsFeatureSink, QgsField, QgsFields, QgsGeometry,
                       QgsProcessing, QgsProcessingAlgorithm, QgsProcessingException,
                       QgsProcessingParameterBoolean, QgsProcessingParameterEnum,
                       QgsProcessingParameterFeatureSink, QgsProcessingParameterFeatureSource,
                       QgsProcessingParameterField, QgsProcessingParameterFileDestination,
                       QgsProcessingParameterNumber, QgsWkbTypes)
from qgis.PyQt.QtCore import QCoreApplication, QVariant
from qgis.PyQt.QtGui import QIcon

from . import library, styles

ICON = os.path.join(os.path.dirname(__file__), "icon.svg")
MODELS = ["poisson", "binomial"]
WINDOWS = ["flexible", "circular"]
TAILS = ["high", "low", "both"]

# The Stylers of the latest runs: QGIS holds only a pointer to them.
_stylers = {}


class Cancelled(Exception):
    """Raised from the progress callback to stop the scan."""


# qorvex-scan's option names as this algorithm's parameters, and its hints
# that name options this algorithm does not have (which are left out).
OPTION_NAMES = [("--max-areas", "MAX_AREAS"), ("--max-population", "MAX_POPULATION"), ("--replicates", "REPLICATES"), ("--restricted", "RESTRICTED"),
                ("--population", "POPULATION_FIELD"), ("--expected", "EXPECTED_FIELD"), ("--cases", "CASES_FIELD"),
                ("--label", "LABEL_FIELD"), ("--id", "ID_FIELD"), ("--model", "MODEL"), ("--window", "WINDOW"), ("--tail", "TAIL"),
                ("--seed", "SEED"), ("--threads", "THREADS")]
FOREIGN_HINT = re.compile(r" \([^()]*--(?:round|link-islands|snap|encoding|planar|yes|layer-name|table)\b[^()]*\)")
STAGED = re.compile(r"(?:\S*/quorvane-[^/\s]+/areas\.gpkg|\bGeoDataFrame\b)")


def speak(text, layer_name):
    """A message of the layer reader in this algorithm's terms: the layer by
    its name, options by parameter names."""
    text = STAGED.sub(lambda m: f'layer "{layer_name}"', text)
    text = FOREIGN_HINT.sub("", text)
    for option, parameter in OPTION_NAMES:
        text = re.sub(re.escape(option) + r"\b", parameter, text)
    return text


def _value(v):
    """A feature attribute as a plain Python value (None for NULL)."""
    if v is None or v == NULL:
        return None
    if isinstance(v, QVariant):
        return None if v.isNull() else v.value()
    return v


def _column(values, field):
    """A column for the GeoDataFrame in the type the layer's field has."""
    import numpy as np

    if field.isNumeric():
        integral = field.type() in (QVariant.Int, QVariant.UInt, QVariant.LongLong, QVariant.ULongLong)
        if integral and all(v is not None for v in values):
            return np.array(values, dtype=np.int64)
        return np.array([math.nan if v is None else float(v) for v in values], dtype=np.float64)
    return np.array([None if v is None else str(v) for v in values], dtype=object)


def _id_text(v):
    """An id as the result tables write it (integral reals as integers)."""
    if v is None:
        return None
    if isinstance(v, float) and v.is_integer():
        return str(int(v))
    return str(v)


def _shape(geometry):
    """A QGIS geometry as a shapely one (curves segmented, z and m dropped)."""
    from shapely import wkb

    if geometry is None or geometry.isNull():
        return None
    g = QgsGeometry(geometry)
    if QgsWkbTypes.isCurvedType(g.wkbType()):
        g = QgsGeometry(g.constGet().segmentize())
    if QgsWkbTypes.hasZ(g.wkbType()) or QgsWkbTypes.hasM(g.wkbType()):
        part = g.constGet().clone()
        part.dropZValue()
        part.dropMValue()
        g = QgsGeometry(part)
    return wkb.loads(bytes(g.asWkb()))


def _number(v):
    if v is None:
        return None
    try:
        if v != v:  # NaN, pandas' NA
            return None
    except TypeError:
        return None
    return v


class ScanAlgorithm(QgsProcessingAlgorithm):
    INPUT = "INPUT"
    ID_FIELD = "ID_FIELD"
    CASES_FIELD = "CASES_FIELD"
    POPULATION_FIELD = "POPULATION_FIELD"
    EXPECTED_FIELD = "EXPECTED_FIELD"
    LABEL_FIELD = "LABEL_FIELD"
    MODEL = "MODEL"
    WINDOW = "WINDOW"
    TAIL = "TAIL"
    MAX_AREAS = "MAX_AREAS"
    MAX_POPULATION = "MAX_POPULATION"
    RESTRICTED = "RESTRICTED"
    RESTRICTION_ALPHA = "RESTRICTION_ALPHA"
    REPLICATES = "REPLICATES"
    SEED = "SEED"
    THREADS = "THREADS"
    OUTPUT_AREAS = "OUTPUT_AREAS"
    OUTPUT_CLUSTERS = "OUTPUT_CLUSTERS"
    OUTPUT_REPORT = "OUTPUT_REPORT"

    def tr(self, text):
        return QCoreApplication.translate("quorvane", text)

    def createInstance(self):
        return ScanAlgorithm()

    def name(self):
        return "scan"

    def displayName(self):
        return self.tr("Scan for disease clusters")

    def group(self):
        return ""

    def groupId(self):
        return ""

    def icon(self):
        return QIcon(ICON)

    def tags(self):
        return ["cluster", "disease", "epidemiology", "spatial scan", "flexible", "circular", "Poisson",
                "binomial", "rates", "hot spot"]

    def shortHelpString(self):
        return self.tr(
            "Searches a layer of areas for clusters of elevated disease rates: windows of neighbouring areas "
            "(flexibly shaped, or circular) whose cases exceed what their population or expected count "
            "predicts, tested against Monte Carlo replicates.\n\n"
            "Areas: a polygon layer with an id field, the case counts and either the populations or the "
            "expected counts (the Poisson model; expected counts are then made from the populations). The "
            "binomial model takes populations. Neighbours are the areas that share a boundary point.\n\n"
            "Largest cluster: in areas; it is lowered to half of the areas with a population when larger. "
            "Restricted: the statistic with restriction, keeping only areas whose own mid-p value is below "
            "the threshold (faster on large maps). Rates: high (clusters of elevated rates), low (of "
            "lowered rates, drawn in blues) or both (whichever is stronger). Threads: 0 uses every "
            "processor; no value changes a result.\n\n"
            "Results: the areas with their cases, expected counts (or populations), observed/expected, "
            "cluster number and the cluster's p-value; one dissolved polygon per cluster with its "
            "statistic, p-value, Monte Carlo rank, relative risk and members; and, when asked for, the "
            "HTML report with the map. Clusters with p <= 0.05 are drawn solid, the others pale.")

    def flags(self):
        return super().flags() | QgsProcessingAlgorithm.FlagCanCancel

    def initAlgorithm(self, config=None):
        self.addParameter(QgsProcessingParameterFeatureSource(
            self.INPUT, self.tr("Areas"), [QgsProcessing.TypeVectorPolygon]))
        self.addParameter(QgsProcessingParameterField(
            self.ID_FIELD, self.tr("Area id field"), parentLayerParameterName=self.INPUT))
        self.addParameter(QgsProcessingParameterField(
            self.CASES_FIELD, self.tr("Cases field"), parentLayerParameterName=self.INPUT))
        self.addParameter(QgsProcessingParameterField(
            self.POPULATION_FIELD, self.tr("Population field"), parentLayerParameterName=self.INPUT,
            optional=True))
        self.addParameter(QgsProcessingParameterField(
            self.EXPECTED_FIELD, self.tr("Expected count field (Poisson model, instead of the population)"),
            parentLayerParameterName=self.INPUT, optional=True))
        self.addParameter(QgsProcessingParameterField(
            self.LABEL_FIELD, self.tr("Label field (area names for the tables and the report)"),
            parentLayerParameterName=self.INPUT, optional=True))
        self.addParameter(QgsProcessingParameterEnum(
            self.MODEL, self.tr("Model"), options=["Poisson", "binomial"], defaultValue=0))
        self.addParameter(QgsProcessingParameterEnum(
            self.WINDOW, self.tr("Windows"), options=["flexible", "circular"], defaultValue=0))
        self.addParameter(QgsProcessingParameterEnum(
            self.TAIL, self.tr("Rates"), options=["high (elevated rates)", "low (lowered rates)",
                                                  "both (high or low, whichever is stronger)"], defaultValue=0))
        self.addParameter(QgsProcessingParameterNumber(
            self.MAX_AREAS, self.tr("Largest cluster (areas)"), QgsProcessingParameterNumber.Integer,
            defaultValue=15, minValue=1))
        self.addParameter(QgsProcessingParameterNumber(
            self.MAX_POPULATION,
            self.tr("Largest cluster (share of the total population or expected count; 0: no limit)"),
            QgsProcessingParameterNumber.Double, defaultValue=0.0, minValue=0.0, maxValue=0.5))
        self.addParameter(QgsProcessingParameterBoolean(
            self.RESTRICTED, self.tr("Restricted: only areas with a mid-p value below the threshold"),
            defaultValue=False))
        self.addParameter(QgsProcessingParameterNumber(
            self.RESTRICTION_ALPHA, self.tr("Restriction threshold"), QgsProcessingParameterNumber.Double,
            defaultValue=0.2, minValue=0.0, maxValue=1.0))
        self.addParameter(QgsProcessingParameterNumber(
            self.REPLICATES, self.tr("Monte Carlo replicates"), QgsProcessingParameterNumber.Integer,
            defaultValue=999, minValue=0, maxValue=999999))
        self.addParameter(QgsProcessingParameterNumber(
            self.SEED, self.tr("Random seed"), QgsProcessingParameterNumber.Integer,
            defaultValue=5489, minValue=-2**31, maxValue=2**31 - 1))
        self.addParameter(QgsProcessingParameterNumber(
            self.THREADS, self.tr("Threads (0: every processor)"), QgsProcessingParameterNumber.Integer,
            defaultValue=0, minValue=0, maxValue=4096))
        self.addParameter(QgsProcessingParameterFeatureSink(
            self.OUTPUT_AREAS, self.tr("Areas with clusters"), QgsProcessing.TypeVectorPolygon))
        self.addParameter(QgsProcessingParameterFeatureSink(
            self.OUTPUT_CLUSTERS, self.tr("Clusters"), QgsProcessing.TypeVectorPolygon))
        self.addParameter(QgsProcessingParameterFileDestination(
            self.OUTPUT_REPORT, self.tr("HTML report"), self.tr("HTML files (*.html)"), optional=True,
            createByDefault=False))

    # -- checks ---------------------------------------------------------------

    def _settings(self, parameters, context):
        """The run's settings, checked as qorvex-scan checks its command line
        and the layer's fields. Raises QgsProcessingException."""
        source = self.parameterAsSource(parameters, self.INPUT, context)
        if source is None:
            raise QgsProcessingException(self.invalidSourceError(parameters, self.INPUT))
        s = {"source": source,
             "layer_name": source.sourceName() or "areas",
             "id": self.parameterAsString(parameters, self.ID_FIELD, context) or None,
             "cases": self.parameterAsString(parameters, self.CASES_FIELD, context) or None,
             "population": self.parameterAsString(parameters, self.POPULATION_FIELD, context) or None,
             "expected": self.parameterAsString(parameters, self.EXPECTED_FIELD, context) or None,
             "label": self.parameterAsString(parameters, self.LABEL_FIELD, context) or None,
             "model": MODELS[self.parameterAsEnum(parameters, self.MODEL, context)],
             "window": WINDOWS[self.parameterAsEnum(parameters, self.WINDOW, context)],
             "tail": TAILS[self.parameterAsEnum(parameters, self.TAIL, context)],
             "max_areas": self.parameterAsInt(parameters, self.MAX_AREAS, context),
             "max_population": self.parameterAsDouble(parameters, self.MAX_POPULATION, context) or None,
             "restricted": self.parameterAsBool(parameters, self.RESTRICTED, context),
             "alpha": self.parameterAsDouble(parameters, self.RESTRICTION_ALPHA, context),
             "replicates": self.parameterAsInt(parameters, self.REPLICATES, context),
             "seed": self.parameterAsInt(parameters, self.SEED, context),
             "threads": self.parameterAsInt(parameters, self.THREADS, context)}
        if s["id"] is None:
            raise QgsProcessingException(self.tr("ID_FIELD is required"))
        if s["cases"] is None:
            raise QgsProcessingException(self.tr("CASES_FIELD is required"))
        if s["population"] is not None and s["expected"] is not None:
            raise QgsProcessingException(self.tr("POPULATION_FIELD excludes EXPECTED_FIELD"))
        if s["model"] == "binomial" and s["population"] is None:
            raise QgsProcessingException(self.tr("the binomial model needs POPULATION_FIELD"))
        if s["population"] is None and s["expected"] is None:
            raise QgsProcessingException(self.tr("POPULATION_FIELD or EXPECTED_FIELD is required"))
        if s["restricted"] and not 0 < s["alpha"] < 1:
            raise QgsProcessingException(
                self.tr('RESTRICTION_ALPHA takes a threshold between 0 and 1, not "{}"').format("%g" % s["alpha"]))
        names = source.fields().names()
        for what, key in (("id", "id"), ("cases", "cases"), ("population", "population"),
                          ("expected", "expected"), ("label", "label")):
            if s[key] is not None and s[key] not in names:
                raise QgsProcessingException(
                    self.tr('layer "{}" has no {} field "{}" (fields: {})').format(
                        s["layer_name"], what, s[key], ", ".join(names)))
        return s

    def checkParameterValues(self, parameters, context):
        ok, message = super().checkParameterValues(parameters, context)
        if not ok:
            return ok, message
        try:
            self._settings(parameters, context)
        except QgsProcessingException as e:
            return False, str(e)
        return True, ""

    # -- the run --------------------------------------------------------------

    def processAlgorithm(self, parameters, context, feedback):
        s = self._settings(parameters, context)
        try:
            lib = library.load()
        except library.NotFound as e:
            raise QgsProcessingException(str(e))
        source = s["source"]

        # The areas, in the layer's order, as a GeoDataFrame.
        import geopandas as gpd

        wanted = [f for f in dict.fromkeys([s["id"], s["cases"], s["population"], s["expected"], s["label"]])
                  if f is not None]
        fields = source.fields()
        features = []
        for feature in source.getFeatures(QgsFeatureRequest()):
            if feedback.isCanceled():
                return {}
            features.append(feature)
        if not features:
            raise QgsProcessingException(self.tr('layer "{}" has no features').format(s["layer_name"]))
        columns = {name: _column([_value(f[name]) for f in features], fields.field(name)) for name in wanted}
        crs = source.sourceCrs()
        frame = gpd.GeoDataFrame(columns, geometry=[_shape(f.geometry()) for f in features],
                                 crs=(crs.authid() or crs.toWkt()) if crs.isValid() else None)

        feedback.pushInfo(self.tr("{} areas; {} model, {} windows, largest cluster {} areas, {} replicates").format(
            len(frame), "Poisson" if s["model"] == "poisson" else "binomial", s["window"], s["max_areas"],
            s["replicates"]))
        shown = [None]

        def progress(pass_, done, total):
            if feedback.isCanceled():
                raise Cancelled()
            if shown[0] is None:
                shown[0] = pass_
                feedback.setProgressText(self.tr("Scanning for the most likely cluster, then the secondary ones"))
            share = done / total if total > 0 else 0.0
            # The first pass (with the replicates) is nearly all of the time.
            feedback.setProgress(95.0 * share if pass_ == 0 else 95.0 + 5.0 * (1.0 - 0.5 ** pass_))

        if feedback.isCanceled():
            return {}
        try:
            # The reader's warnings and notes come with the result (or the
            # error) and go to the log below, not to Python's warnings.
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", lib.ScanWarning)
                # The share goes to the scan only when set: no limit is the default.
                extra = {} if s["max_population"] is None else {"max_population": s["max_population"]}
                result = lib.scan(frame, cases=s["cases"], population=s["population"], expected=s["expected"],
                                  id=s["id"], label=s["label"], model=s["model"], window=s["window"],
                                  max_areas=s["max_areas"], restricted=s["alpha"] if s["restricted"] else False,
                                  replicates=s["replicates"], seed=s["seed"], threads=s["threads"],
                                  progress=progress, layer_name=s["layer_name"], tail=s["tail"], **extra)
        except Cancelled:
            feedback.pushInfo(self.tr("The scan was cancelled; nothing was written."))
            return {}
        except lib.InputError as e:
            self._tell(e.messages, s, feedback)
            raise QgsProcessingException(speak(str(e), s["layer_name"]))
        except MemoryError as e:
            raise QgsProcessingException(self.tr("out of memory: {}").format(e))
        except lib.Error as e:
            raise QgsProcessingException(speak(str(e), s["layer_name"]))
        self._tell(result.messages, s, feedback)
        if feedback.isCanceled():
            feedback.pushInfo(self.tr("The scan was cancelled; nothing was written."))
            return {}
        feedback.setProgress(100)
        self._summary(result, feedback)
        return self._write(lib, result, features, s, parameters, context, feedback)

    def _tell(self, messages, s, feedback):
        for kind, text in messages:
            text = speak(text, s["layer_name"])
            if kind == "warning":
                feedback.pushWarning(self.tr("warning: ") + text)
            elif kind != "error":  # the error itself is the exception's message
                feedback.pushInfo(("note: " if kind == "note" else "") + text)

    def _summary(self, result, feedback):
        c = result.clusters
        significant = int((c["p_value"] <= styles.ALPHA).sum()) if len(c) else 0
        feedback.pushInfo(self.tr("{} clusters ({} with p <= 0.05)").format(len(c), significant))
        value = "expected" if "expected" in c.columns else "population"
        for _, row in c.iterrows():
            n = int(row["n_areas"])
            feedback.pushInfo(self.tr("cluster {}: p = {:g}, {} {}, {} cases, {} {:.6g}, relative risk {:.4g}: {}").format(
                int(row["cluster"]), row["p_value"], n, "area" if n == 1 else "areas", int(row["cases"]), value,
                row[value], row["relative_risk"], row["labels"]))

    def _write(self, lib, result, features, s, parameters, context, feedback):
        areas, clusters = result.areas, result.clusters
        value = "population" if s["model"] == "binomial" else "expected"
        distance = "max_distance_km" if "max_distance_km" in clusters.columns else "max_distance"

        # The areas: qorvex-scan's fields, then the layer's other fields.
        out = QgsFields()
        supplied = bool(s["expected"])  # the expected counts as the layer gives them, beside the scaled ones
        for name, kind in (("id", QVariant.String), ("label", QVariant.String), ("cases", QVariant.LongLong),
                           (value, QVariant.Double)) + ((("expected_supplied", QVariant.Double),) if supplied
                                                        else ()) + (
                           ("obs_exp", QVariant.Double), ("cluster", QVariant.Int),
                           ("p_value", QVariant.Double), ("excluded", QVariant.Bool),
                           ("cluster_relative_risk", QVariant.Double)):
            out.append(QgsField(name, kind))
        taken = {f.name().lower() for f in out}
        kept = [f for f in source_fields(s) if f.name().lower() not in taken]
        for f in kept:
            out.append(QgsField(f))
        sink, areas_id = self.parameterAsSink(parameters, self.OUTPUT_AREAS, context, out,
                                              QgsWkbTypes.multiType(s["source"].wkbType()),
                                              s["source"].sourceCrs())
        if sink is None:
            raise QgsProcessingException(self.invalidSinkError(parameters, self.OUTPUT_AREAS))
        for i, feature in enumerate(features):
            row = areas.iloc[i]
            label = _value(feature[s["label"]]) if s["label"] else None
            f = QgsFeature(out)
            g = QgsGeometry(feature.geometry())
            g.convertToMultiType()
            f.setGeometry(g)
            cluster = _number(row["cluster"])
            given = [_number(float(_value(feature[s["expected"]])))] if supplied else []
            f.setAttributes([_id_text(_value(feature[s["id"]])), "" if label is None else str(label),
                             int(row["cases"]), _number(float(row[value]))] + given +
                            [_number(float(row["obs_exp"])), None if cluster is None else int(cluster),
                             _number(float(row["p_value"])), bool(row["excluded"]),
                             _number(float(row["cluster_relative_risk"]))] +
                            [_value(feature[k.name()]) for k in kept])
            sink.addFeature(f, QgsFeatureSink.FastInsert)
        del sink

        # The clusters: one dissolved polygon each, with qorvex-scan's cluster fields.
        from shapely import wkb

        cf = QgsFields()
        for name, kind in (("cluster", QVariant.Int), ("p_value", QVariant.Double), ("mc_rank", QVariant.LongLong),
                           ("statistic", QVariant.Double), ("n_areas", QVariant.Int), ("cases", QVariant.LongLong),
                           (value, QVariant.Double), ("obs_exp", QVariant.Double),
                           ("relative_risk", QVariant.Double), (distance, QVariant.Double),
                           ("area_ids", QVariant.String), ("labels", QVariant.String),
                           ("p_gumbel", QVariant.Double)):
            cf.append(QgsField(name, kind))
        sink, clusters_id = self.parameterAsSink(parameters, self.OUTPUT_CLUSTERS, context, cf,
                                                 QgsWkbTypes.MultiPolygon, s["source"].sourceCrs())
        if sink is None:
            raise QgsProcessingException(self.invalidSinkError(parameters, self.OUTPUT_CLUSTERS))
        for _, row in clusters.iterrows():
            f = QgsFeature(cf)
            shape = row.geometry
            if shape is not None and not shape.is_empty:
                g = QgsGeometry()
                g.fromWkb(wkb.dumps(shape))
                g.convertToMultiType()
                f.setGeometry(g)
            f.setAttributes([int(row["cluster"]), _number(float(row["p_value"])), int(row["mc_rank"]),
                             float(row["statistic"]), int(row["n_areas"]), int(row["cases"]),
                             _number(float(row[value])), _number(float(row["obs_exp"])),
                             _number(float(row["relative_risk"])), _number(float(row[distance])),
                             str(row["area_ids"]), str(row["labels"]), _number(float(row["p_gumbel"]))])
            sink.addFeature(f, QgsFeatureSink.FastInsert)
        del sink

        results = {self.OUTPUT_AREAS: areas_id, self.OUTPUT_CLUSTERS: clusters_id}
        report = self.parameterAsFileOutput(parameters, self.OUTPUT_REPORT, context)
        if report:
            folder = tempfile.mkdtemp(prefix="quorvane-report-")
            try:
                result.to_files(folder)
                os.makedirs(os.path.dirname(os.path.abspath(report)), exist_ok=True)
                shutil.copyfile(os.path.join(folder, "map.html"), report)
            except (lib.Error, OSError) as e:
                raise QgsProcessingException(self.tr("the report cannot be written: {}").format(e))
            finally:
                shutil.rmtree(folder, ignore_errors=True)
            results[self.OUTPUT_REPORT] = report

        # Styles: given to the layers QGIS loads, and kept in file outputs.
        cluster_looks = styles.looks(lib, result)
        for dest, make in ((clusters_id, lambda: styles.cluster_renderer(cluster_looks)),
                           (areas_id, lambda: styles.areas_renderer(cluster_looks, lib))):
            if context.temporaryLayerStore().mapLayer(dest) is None:
                styles.save_as_default(dest, make())
            if context.willLoadLayerOnCompletion(dest):
                styler = styles.Styler(make)
                _stylers[dest] = styler
                while len(_stylers) > 20:
                    del _stylers[next(iter(_stylers))]
                context.layerToLoadOnCompletionDetails(dest).setPostProcessor(styler)
        return results


def source_fields(s):
    return list(s["source"].fields())
