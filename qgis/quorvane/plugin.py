"""The plugin: adds the Quorvane provider to the Processing toolbox."""

from qgis.core import QgsApplication


class QuorvanePlugin:
    def __init__(self, iface):
        self.iface = iface
        self.provider = None

    def initProcessing(self):
        from .provider import QuorvaneProvider

        self.provider = QuorvaneProvider()
        QgsApplication.processingRegistry().addProvider(self.provider)

    def initGui(self):
        self.initProcessing()

    def unload(self):
        if self.provider is not None:
            QgsApplication.processingRegistry().removeProvider(self.provider)
            self.provider = None
