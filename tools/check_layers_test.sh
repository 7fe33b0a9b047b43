#!/usr/bin/env bash
# Cases of check_layers.sh on a small library made here: what it refuses,
# what it lets through.
set -u
check=$(dirname "$0")/check_layers.sh
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
failed=0

# case NAME EXPECTED_EXIT EXPECTED_TEXT FILE INCLUDE...
case_of() {
  local name=$1 want=$2 text=$3 file=$4
  shift 4
  rm -rf "$tree/lib"
  mkdir -p "$tree/lib/low" "$tree/lib/high" "$tree/lib/testing"
  : >"$tree/lib/low/base.h"
  : >"$tree/lib/high/top.h"
  mkdir -p "$(dirname "$tree/lib/$file")"
  for inc in "$@"; do printf '#include "lib/%s"\n' "$inc" >>"$tree/lib/$file"; done
  out=$(bash "$check" "$tree/lib" lib low high 2>&1)
  got=$?
  if [ "$got" != "$want" ] || ! grep -qF -- "$text" <<<"$out"; then
    printf 'FAIL %s: exit %s, output:\n%s\n' "$name" "$got" "$out"
    failed=1
  fi
}

case_of "a downward include holds" 0 "layers hold" high/top.cpp low/base.h
case_of "an include within the folder holds" 0 "layers hold" low/base.cpp low/base.h
case_of "an upward include is refused" 1 "low/base.cpp: low/ includes high/, which lies above it" \
  low/base.cpp high/top.h
case_of "an upward include from a header is refused" 1 "low/base.h: low/ includes high/" low/base.h high/top.h
case_of "a test may reach higher" 0 "layers hold" low/base_test.cpp high/top.h
case_of "a fuzz harness may reach higher" 0 "layers hold" low/fuzz/base_fuzz.cpp high/top.h
case_of "a fixture in testing/ may reach anything" 0 "layers hold" testing/fixture.h high/top.h
case_of "a folder without a place is refused" 1 "lib/extra/ has no place in the layer list" extra/x.h low/base.h
case_of "an include of an unlisted folder is refused" 1 "includes lib/nowhere/, which has no place" \
  high/top.cpp nowhere/x.h

exit "$failed"
