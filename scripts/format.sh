#!/usr/bin/env bash
# Formats the C++ sources in the repository with clang-format and the
# .clang-format file at the top of the repository.
#
#   scripts/format.sh           rewrite every tracked .cpp and .h file in place
#   scripts/format.sh --check   change nothing; list the files that are not
#                               formatted and exit with 1 if there are any
#
# Only files tracked by git under src/, tools/, tests/, fuzz/ and bench/ are
# touched. CLANG_FORMAT names another clang-format (default: clang-format).
set -euo pipefail
cd "$(dirname "$0")/.."

CLANG_FORMAT=${CLANG_FORMAT:-clang-format}
check=0
case "${1:-}" in
  "") ;;
  --check) check=1 ;;
  *) sed -n '2,9p' "$0"; exit 2 ;;
esac

if ! command -v "$CLANG_FORMAT" >/dev/null; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y clang-format
fi

mapfile -d '' files < <(git ls-files -z -- 'src/*.cpp' 'src/*.h' 'tools/*.cpp' 'tools/*.h' \
  'tests/*.cpp' 'tests/*.h' 'fuzz/*.cpp' 'fuzz/*.h' 'bench/*.cpp' 'bench/*.h')
[ "${#files[@]}" -gt 0 ] || { echo "no C++ files found" >&2; exit 1; }

if [ "$check" = 1 ]; then
  bad=0
  for f in "${files[@]}"; do
    if ! "$CLANG_FORMAT" --style=file "$f" | cmp -s - "$f"; then
      echo "not formatted: $f"
      bad=1
    fi
  done
  [ "$bad" = 0 ] && echo "all ${#files[@]} files formatted"
  exit "$bad"
fi
"$CLANG_FORMAT" --style=file -i "${files[@]}"
echo "formatted ${#files[@]} files"
