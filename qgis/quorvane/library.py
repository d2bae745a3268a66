"""Finds and loads the quorvane Python package for the plugin.

The plugin's folder is itself named quorvane, and QGIS puts the plugin folders
first on sys.path, so inside QGIS `import quorvane` is this plugin. The
package is therefore loaded under the name quorvane.lib, from the first of:

1. lib/ inside the plugin (the plugin zip made by make-zip.sh carries it);
2. the folders in the environment variable QUORVANE_PYTHONPATH;
3. the folder set in Settings > Options > Processing > Providers > Quorvane;
4. the folders on sys.path (where pip installs it, or PYTHONPATH).

Each folder may hold the package (a folder quorvane/ with __init__.py and the
compiled _core module) or be the package folder itself.
"""

import glob
import importlib.util
import os
import sys

NAME = __package__ + ".lib"
SETTING = "QUORVANE_PYTHON_PATH"
HERE = os.path.dirname(os.path.abspath(__file__))

_loaded = None


class NotFound(ImportError):
    """The package is not where the plugin looks, or it does not load."""


def _is_package(folder):
    return (os.path.isfile(os.path.join(folder, "__init__.py"))
            and bool(glob.glob(os.path.join(folder, "_core*.so")) or glob.glob(os.path.join(folder, "_core*.pyd"))))


def _configured():
    try:
        from qgis.core import QgsSettings

        value = QgsSettings().value("Processing/Configuration/" + SETTING, "")
    except Exception:
        return []
    return [str(value)] if value else []


def candidates():
    """The package folders the plugin would try, in order."""
    folders = [os.path.join(HERE, "lib")]
    for entry in os.environ.get("QUORVANE_PYTHONPATH", "").split(os.pathsep):
        if entry:
            folders.append(entry)
    folders += _configured()
    folders += [p for p in sys.path if p]
    seen, found = set(), []
    for folder in folders:
        for package in (folder, os.path.join(folder, "quorvane")):
            real = os.path.realpath(package)
            if real == os.path.realpath(HERE) or real in seen:
                continue
            if _is_package(package):
                seen.add(real)
                found.append(package)
    return found


def load():
    """The quorvane package as a module; NotFound when it is missing or does
    not load (a missing dependency such as geopandas names the module)."""
    global _loaded
    if _loaded is not None:
        return _loaded
    if NAME in sys.modules:
        _loaded = sys.modules[NAME]
        return _loaded
    found = candidates()
    if not found:
        raise NotFound(
            "the quorvane Python package was not found. Install the plugin from the zip that carries it, "
            "install the package with pip where QGIS's Python finds it, or set its folder in "
            "Settings > Options > Processing > Providers > Quorvane (or in QUORVANE_PYTHONPATH)")
    folder = found[0]
    spec = importlib.util.spec_from_file_location(NAME, os.path.join(folder, "__init__.py"),
                                                  submodule_search_locations=[folder])
    module = importlib.util.module_from_spec(spec)
    sys.modules[NAME] = module
    try:
        spec.loader.exec_module(module)
        import geopandas  # noqa: F401  (the package reads polygon layers through it)
    except ImportError as e:
        for key in [k for k in sys.modules if k == NAME or k.startswith(NAME + ".")]:
            del sys.modules[key]
        raise NotFound(f"the quorvane Python package in {folder} does not load: {e}") from e
    if not getattr(module._core, "layers", False):
        del sys.modules[NAME]
        raise NotFound(f"the quorvane Python package in {folder} was built without polygon layers "
                       "(GDAL and GEOS)")
    _loaded = module
    return module


def location():
    """The folder of the loaded package, or None."""
    return os.path.dirname(_loaded.__file__) if _loaded is not None else None
