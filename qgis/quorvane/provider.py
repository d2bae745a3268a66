"""The Processing provider "quorvane" and its setting: the folder of the
quorvane Python package, for a package that is neither in the plugin nor where
QGIS's Python finds it."""

from qgis.core import QgsProcessingProvider
from qgis.PyQt.QtGui import QIcon

from . import library
from .algorithm import ICON, ScanAlgorithm


class QuorvaneProvider(QgsProcessingProvider):
    def id(self):
        return "quorvane"

    def name(self):
        return "Quorvane"

    def longName(self):
        return "Quorvane: spatial scan for disease clusters"

    def icon(self):
        return QIcon(ICON)

    def svgIconPath(self):
        return ICON

    def load(self):
        try:
            from processing.core.ProcessingConfig import ProcessingConfig, Setting
        except ImportError:  # Processing's Python part is not loaded
            ProcessingConfig = None
        if ProcessingConfig is not None:
            ProcessingConfig.settingIcons[self.name()] = self.icon()
            ProcessingConfig.addSetting(Setting(
                self.name(), library.SETTING, "Folder of the quorvane Python package (empty: the plugin's own, "
                "or where Python finds it)", "", valuetype=Setting.FOLDER))
            ProcessingConfig.readSettings()
        self.refreshAlgorithms()
        return True

    def unload(self):
        try:
            from processing.core.ProcessingConfig import ProcessingConfig

            ProcessingConfig.removeSetting(library.SETTING)
        except (ImportError, KeyError):
            pass

    def loadAlgorithms(self):
        self.addAlgorithm(ScanAlgorithm())
