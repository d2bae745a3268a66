#!/usr/bin/env bash
# Runs one golden scenario: copies the scenario folder into a fresh temporary
# folder, runs qorvex there with its params.txt, masks the date and time lines,
# and compares standard output, standard error, the exit status and every
# output file byte for byte with the reviewed files under expected/.
# With UPDATE_GOLDEN=1 the expected files are rewritten instead (review them!).
# Words after the folder launch the program (such as mpirun -np 2).
#   run_golden.sh BIN DIR [LAUNCHER...]
set -u
bin=$1
dir=$2
shift 2
launcher=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cp -r "$dir"/. "$work"/
rm -rf "$work/expected"
(cd "$work" && "${launcher[@]}" "$bin" /params.txt >stdout.txt 2>stderr.txt </dev/null; echo $? >exitcode)

mask() {
  perl -pe 's/^(Program run on: |Program completed  : |Total Running Time : |Completed in )[^\r\n]*/${1}MASKED/' "$1"
}

status=0
if [ "${UPDATE_GOLDEN:-0}" = 1 ]; then
  mkdir -p "$dir/expected"
  for f in "$dir"/expected/*; do [ -e "$f" ] && rm "$f"; done
  for f in stdout.txt stderr.txt exitcode; do mask "$work/$f" >"$dir/expected/$f"; done
  # Every file the run created besides the inputs is an output to keep.
  for f in "$work"/*; do
    name=$(basename "$f")
    case "$name" in stdout.txt|stderr.txt|exitcode) continue ;; esac
    [ -e "$dir/$name" ] && continue
    mask "$f" >"$dir/expected/$name"
  done
  echo "updated $dir/expected"
  exit 0
fi

for f in "$dir"/expected/*; do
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
  [ -e "$dir/$name" ] && continue
  [ -e "$dir/expected/$name" ] && continue
  echo "unexpected output: $name"
  status=1
done
exit $status
