"""Quorvane for QGIS: the cluster scan as a Processing algorithm (quorvane:scan)."""


def classFactory(iface):
    from .plugin import QuorvanePlugin

    return QuorvanePlugin(iface)
