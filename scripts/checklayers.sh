#!/usr/bin/env bash
# Checks that every folder under src/ includes project headers only from its
# own layer and the layers below it:
#   core < study < random < engine < report < app
# Prints each include that breaks the order and exits non-zero if there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
layers=(core study random engine report app)
rank() { local i; for i in "${!layers[@]}"; do [ "${layers[$i]}" = "$1" ] && { echo "$i"; return; }; done; echo -1; }
status=0
for dir in src/*/; do
  layer=$(basename "$dir")
  own=$(rank "$layer")
  if [ "$own" -lt 0 ]; then
    echo "src/$layer is not a layer (add it to scripts/checklayers.sh and CMakeLists.txt)"
    status=1
    continue
  fi
  while IFS=: read -r file line text; do
    target=$(sed -n 's/^#include "\([a-z]*\)\/.*/\1/p' <<<"$text")
    [ -z "$target" ] && continue
    if [ "$(rank "$target")" -lt 0 ] || [ "$(rank "$target")" -gt "$own" ]; then
      echo "$file:$line: $layer includes from $target: $text"
      status=1
    fi
  done < <(grep -Hn '^#include "' "$dir"* || true)
done
[ $status = 0 ] && echo "layers hold: ${layers[*]}"
exit $status
