"""quorvane:scan headless through qgis_process, with a private QGIS profile:
the plugin zip installed with the package it carries, qorvex-scan's results,
the progress bar, and clear failures."""

import os
import pathlib
import shutil
import subprocess
import zipfile

import pytest

from conftest import PACKAGE_PATH, PLUGINS, parameters, same_results

QGIS_PROCESS = shutil.which("qgis_process.bin") or "/usr/bin/qgis_process.bin"


def environment(tmp_path, plugin_path):
    """qgis_process's environment: a profile of its own, the plugin folder,
    and no other way to the quorvane package than the plugin's."""
    env = {k: v for k, v in os.environ.items() if k not in ("QUORVANE_PYTHONPATH", "PYTHONPATH")}
    for name in ("XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"):
        folder = tmp_path / name.lower()
        folder.mkdir(mode=0o700, exist_ok=True)
        env[name] = str(folder)
    env.update(QT_QPA_PLATFORM="offscreen", QGIS_PLUGINPATH=str(plugin_path),
               HTTP_PROXY="http://127.0.0.1:9", HTTPS_PROXY="http://127.0.0.1:9")
    return env


def qgis_process(env, *args):
    return subprocess.run([QGIS_PROCESS, *args], env=env, capture_output=True, text=True, timeout=300)


def arguments(params):
    return [f"--{k}={v}" for k, v in params.items() if v is not None]


@pytest.fixture(scope="module")
def installed_zip(tmp_path_factory):
    """The plugin zip made by make-zip.sh, unpacked into a plugin folder and
    enabled in a fresh profile. Returns qgis_process's environment."""
    if not os.path.exists(QGIS_PROCESS):
        pytest.fail("qgis_process.bin is not installed")
    base = tmp_path_factory.mktemp("zip")
    package = pathlib.Path(PACKAGE_PATH) / "quorvane"
    made = subprocess.run([str(PLUGINS / "make-zip.sh"), "--package", str(package), str(base / "plugin.zip")],
                          capture_output=True, text=True)
    assert made.returncode == 0, made.stderr
    with zipfile.ZipFile(base / "plugin.zip") as z:
        names = z.namelist()
        assert "quorvane/metadata.txt" in names and "quorvane/lib/__init__.py" in names
        assert any(n.startswith("quorvane/lib/_core") for n in names)
        z.extractall(base / "plugins")
    env = environment(base, base / "plugins")
    enabled = qgis_process(env, "plugins", "enable", "quorvane")
    assert enabled.returncode == 0, enabled.stdout + enabled.stderr
    return env


def test_qgis_process_runs_the_zip_to_qorvex_scans_results(installed_zip, reference, tmp_path):
    listed = qgis_process(installed_zip, "list")
    assert "quorvane:scan" in listed.stdout
    out = {"OUTPUT_AREAS": str(tmp_path / "areas.gpkg"), "OUTPUT_CLUSTERS": str(tmp_path / "clusters.gpkg"),
           "OUTPUT_REPORT": str(tmp_path / "report.html")}
    done = qgis_process(installed_zip, "run", "quorvane:scan",
                        *arguments(parameters("binomial-circular-restricted", **out)))
    assert done.returncode == 0, done.stdout + done.stderr
    assert "0...10...20...30...40...50...60...70...80...90...100" in done.stdout  # the progress bar
    for key, path in out.items():
        assert f"{key}:\t{path}" in done.stdout
    same_results("binomial-circular-restricted", out["OUTPUT_AREAS"], out["OUTPUT_CLUSTERS"],
                 reference["binomial-circular-restricted"], out["OUTPUT_REPORT"])


def test_qgis_process_fails_clearly(installed_zip, tmp_path):
    out = {"OUTPUT_AREAS": str(tmp_path / "areas.gpkg"), "OUTPUT_CLUSTERS": str(tmp_path / "clusters.gpkg")}
    done = qgis_process(installed_zip, "run", "quorvane:scan",
                        *arguments(parameters("poisson-flexible", POPULATION_FIELD="pop", **out)))
    assert done.returncode != 0
    assert ('layer "areas" has no population field "pop" (fields: name, label, cases, population, expected)'
            in done.stdout + done.stderr)
    assert list(tmp_path.iterdir()) == []


def test_without_the_package_the_plugin_says_where_it_looks(tmp_path):
    """The plugin folder of the source tree carries no package: with none on
    Python's path either, the run fails with a message that says what to do."""
    probe = subprocess.run(
        ["/usr/bin/python3", "-c", "import importlib.util, sys; print(bool(importlib.util.find_spec('quorvane')))"],
        env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"}, capture_output=True, text=True, cwd=tmp_path)
    if probe.stdout.strip() == "True":
        pytest.skip("a quorvane package is installed where QGIS's Python finds it")
    env = environment(tmp_path, PLUGINS)
    assert qgis_process(env, "plugins", "enable", "quorvane").returncode == 0
    out = tmp_path / "out"
    done = qgis_process(env, "run", "quorvane:scan", *arguments(parameters(
        "poisson-flexible", OUTPUT_AREAS=str(out / "areas.gpkg"), OUTPUT_CLUSTERS=str(out / "clusters.gpkg"))))
    assert done.returncode != 0
    assert "the quorvane Python package was not found" in done.stdout + done.stderr
    assert "Settings > Options > Processing > Providers > Quorvane" in done.stdout + done.stderr
    assert not out.exists()
