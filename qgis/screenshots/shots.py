"""Run inside the QGIS desktop (qgis.bin --code) by take.sh: the algorithm's
dialog filled in for the NC layer, then a result loaded into the project."""

import os
from qgis.PyQt.QtCore import QTimer
from qgis.PyQt.QtWidgets import QApplication, QDockWidget
from qgis.core import QgsProject, QgsVectorLayer
from qgis.utils import iface
import processing

OUT = os.environ["SHOTS"]
LAYER = os.environ["SHOTS_LAYER"]
log = open(os.path.join(OUT, "screenshots.log"), "w")

def say(*a):
    print(*a, file=log, flush=True)

def step1():
    try:
        say("plugins", __import__("qgis.utils").utils.active_plugins)
        iface.mainWindow().resize(1360, 860)
        for dock in iface.mainWindow().findChildren(QDockWidget):
            if dock.objectName() == "Browser":
                dock.hide()
        layer = QgsVectorLayer(LAYER, "areas", "ogr")
        QgsProject.instance().addMapLayer(layer)
        params = {"INPUT": layer.id(), "ID_FIELD": "name", "CASES_FIELD": "cases", "POPULATION_FIELD": "population",
                  "LABEL_FIELD": "label"}
        global dialog
        dialog = processing.createAlgorithmDialog("quorvane:scan", params)
        dialog.resize(1000, 820)
        dialog.show()
        QTimer.singleShot(1500, step2)
    except Exception:
        import traceback
        say(traceback.format_exc())

def step2():
    try:
        dialog.grab().save(os.path.join(OUT, "dialog.png"))
        dialog.close()
        layer = QgsProject.instance().mapLayersByName("areas")[0]
        res = processing.runAndLoadResults("quorvane:scan", {"INPUT": layer.id(), "ID_FIELD": "name", "CASES_FIELD": "cases",
            "POPULATION_FIELD": "population", "LABEL_FIELD": "label", "REPLICATES": 999,
            "OUTPUT_AREAS": "TEMPORARY_OUTPUT", "OUTPUT_CLUSTERS": "TEMPORARY_OUTPUT"})
        say("result", res)
        layer.setOpacity(0)
        root = QgsProject.instance().layerTreeRoot()
        root.findLayer(layer.id()).setItemVisibilityChecked(False)
        canvas = iface.mapCanvas()
        canvas.setExtent(layer.extent().buffered(0.05))
        canvas.refresh()
        QTimer.singleShot(2500, step3)
    except Exception:
        import traceback
        say(traceback.format_exc())
        QTimer.singleShot(100, QApplication.instance().quit)

def step3():
    try:
        iface.mainWindow().grab().save(os.path.join(OUT, "result.png"))
    except Exception:
        import traceback
        say(traceback.format_exc())
    QgsProject.instance().clear()
    QTimer.singleShot(500, QApplication.instance().quit)

QTimer.singleShot(3000, step1)
