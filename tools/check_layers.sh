#!/usr/bin/env bash
# Checks that the folders of a library are layers: a file includes only
# folders of its own layer or below it. Usage:
#
#   check_layers.sh ROOT PREFIX FOLDER...     (FOLDER lowest first)
#
# ROOT is the library's folder, PREFIX the include prefix of its headers
# ("studio-core"). Test files (*_test.cpp), fuzz harnesses (fuzz/) and the
# testing/ folder may include any folder; every other folder under ROOT
# must be in the list, so a new one cannot skip its place.
set -u
root=$1
prefix=$2
shift 2

declare -A rank
i=0
for folder in "$@"; do
  rank[$folder]=$i
  i=$((i + 1))
done

failed=0
fail() {
  printf '%s\n' "$*" >&2
  failed=1
}

for dir in "$root"/*/; do
  folder=$(basename "$dir")
  [ "$folder" = testing ] && continue
  [ -n "${rank[$folder]+set}" ] || fail "$prefix/$folder/ has no place in the layer list"
done

while IFS= read -r -d '' file; do
  rel=${file#"$root"/}
  folder=${rel%%/*}
  [ "$folder" = testing ] && continue
  case $rel in *_test.cpp | */fuzz/*) continue ;; esac
  [ -n "${rank[$folder]+set}" ] || continue
  while IFS= read -r line; do
    target=${line#*\""$prefix"/}
    target=${target%%/*}
    if [ -z "${rank[$target]+set}" ]; then
      fail "$rel: includes $prefix/$target/, which has no place in the layer list"
    elif [ "${rank[$target]}" -gt "${rank[$folder]}" ]; then
      fail "$rel: $folder/ includes $target/, which lies above it"
    fi
  done < <(grep -E "^[[:space:]]*#[[:space:]]*include[[:space:]]+\"$prefix/[^/\"]+/" "$file")
done < <(find "$root" -type f \( -name '*.h' -o -name '*.cpp' \) -print0 | sort -z)

if [ "$failed" = 0 ]; then
  echo "layers hold: $*"
fi
exit "$failed"
