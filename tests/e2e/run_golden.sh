#!/usr/bin/env bash
# Runs one golden scenario: copies the scenario folder into a fresh temporary
# folder, with the bundled example's files that its example-inputs lists (one
# path from the repository's root per line, copied under its own name), runs
# qorvex there with its params.txt, masks the date and time lines, and compares
# standard output, standard error, the exit status and every output file byte
# for byte with the reviewed files under golden/.
# With UPDATE_GOLDEN=1 the golden files are rewritten instead (review them!).
# Words after the folder launch the program (such as mpirun -np 2).
#   run_golden.sh BIN DIR [LAUNCHER...]
set -u
bin=$1
dir=$2
shift 2
launcher=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

root=$(cd "$(dirname "$0")/../.." && pwd)
cp -r "$dir"/. "$work"/
rm -rf "$work/golden" "$work/example-inputs"
# The scenario's own files and the example files it names are its inputs.
inputs=(params.txt)
for f in "$dir"/*; do inputs+=("$(basename "$f")"); done
if [ -e "$dir/example-inputs" ]; then
  while IFS= read -r path; do
    [ -n "$path" ] || continue
    if ! cp "$root/$path" "$work"/; then
      echo "example input missing: $path"
      exit 1
    fi
    inputs+=("$(basename "$path")")
  done <"$dir/example-inputs"
fi
isinput() {
  local i
  for i in "${inputs[@]}"; do [ "$i" = "$1" ] && return 0; done
  return 1
}
(cd "$work" && "${launcher[@]}" "$bin" /params.txt >stdout.txt 2>stderr.txt </dev/null; echo $? >exitcode)

mask() {
  perl -pe 's/^(Program run on: |Program completed  : |Total Running Time : |Completed in )[^\r\n]*/${1}MASKED/' "$1"
}

status=0
if [ "${UPDATE_GOLDEN:-0}" = 1 ]; then
  mkdir -p "$dir/golden"
  for f in "$dir"/golden/*; do [ -e "$f" ] && rm "$f"; done
  for f in stdout.txt stderr.txt exitcode; do mask "$work/$f" >"$dir/golden/$f"; done
  # Every file the run created besides the inputs is an output to keep.
  for f in "$work"/*; do
    name=$(basename "$f")
    case "$name" in stdout.txt|stderr.txt|exitcode) continue ;; esac
    isinput "$name" && continue
    mask "$f" >"$dir/golden/$name"
  done
  echo "updated $dir/golden"
  exit 0
fi

for f in "$dir"/golden/*; do
  name=$(basename "$f")
  if [ ! -e "$work/$name" ]; then
    echo "missing output: $name"
    status=1
    continue
  fi
  if ! mask "$work/$name" | cmp -s - "$f"; then
    echo "differs: $name"
    mask "$work/$name" | diff "$f" - | head -40
    status=1
  fi
done
# No output file may appear that the scenario does not expect.
for f in "$work"/*; do
  name=$(basename "$f")
  isinput "$name" && continue
  [ -e "$dir/golden/$name" ] && continue
  echo "unexpected output: $name"
  status=1
done
exit $status
