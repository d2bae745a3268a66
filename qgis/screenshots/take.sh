#!/usr/bin/env bash
# Takes the README's screenshots of the plugin in the QGIS desktop under Xvfb:
# dialog.png (the algorithm's dialog on the NC layer) and result.png (the
# styled result layers). Needs xvfb and xauth; the quorvane package as for
# scripts/test-qgis.sh (QUORVANE_PYTHONPATH, default build-python/python).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
profile=$(mktemp -d)
trap 'rm -rf "$profile"' EXIT
mkdir -p "$profile/data/QGIS/QGIS3/profiles/default/QGIS" "$profile/run"
chmod 700 "$profile/run"
printf '[PythonPlugins]\nquorvane=true\n\n[qgis]\ncheckVersion=false\nshowTips=false\n' \
  >"$profile/data/QGIS/QGIS3/profiles/default/QGIS/QGIS3.ini"
export XDG_DATA_HOME=$profile/data XDG_CONFIG_HOME=$profile/config XDG_RUNTIME_DIR=$profile/run
export QGIS_PLUGINPATH=$root/qgis QUORVANE_PYTHONPATH=${QUORVANE_PYTHONPATH:-$root/build-python/python}
export HTTP_PROXY=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9 PYTHONDONTWRITEBYTECODE=1
export SHOTS=$profile SHOTS_LAYER=$root/examples/nc-sids/areas.geojson
timeout 180 xvfb-run -a -s "-screen 0 1400x900x24" qgis.bin --nologo --noversioncheck --code "$here/shots.py" \
  >"$profile/qgis.log" 2>&1 || true
cat "$profile/screenshots.log"
for f in dialog.png result.png; do
  [ -s "$profile/$f" ] || { echo "take.sh: $f was not taken (see the QGIS output below)" >&2; tail -30 "$profile/qgis.log" >&2; exit 1; }
  cp "$profile/$f" "$here/$f"
done
echo "wrote $here/dialog.png and $here/result.png"
