#!/usr/bin/env bash
# What a build, scripts/run and the tests leave in a home of their own: no history. Runs
# the manual page's example session as the build does, scripts/run's session on the
# virtual clock, and the test programs that start the programs or use the history, all
# with HOME and the XDG folders in a fresh temporary folder, then looks there.
#   fresh_home_test.sh SOURCE_DIR CMAKE CLI TEST_PROGRAM...
set -uo pipefail
source_dir=$1
cmake=$2
cli=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fresh=$work/fresh
mkdir -p "$fresh/home" "$work/logs" "$work/build"
export HOME=$fresh/home XDG_CONFIG_HOME=$fresh/config XDG_CACHE_HOME=$fresh/cache \
  XDG_DATA_HOME=$fresh/data QT_QPA_PLATFORM=offscreen

failed=0
step() {  # step NAME COMMAND...: runs it, its output in logs/NAME; false when it fails
  local status=0
  "${@:2}" >"$work/logs/$1" 2>&1 || status=$?
  if ((status == 0)); then
    echo "ok: $1"
  else
    echo "FAIL: $1 (exit status $status)"
    cat "$work/logs/$1"
  fi
  return "$status"
}

step man-example "$cmake" -DCLI="$cli" -DHEX="$source_dir/res/sample-firmware.hex" \
  -DSHOWN_HEX=sample-firmware.hex -DOUT="$work/build/example.h2m" \
  -P "$source_dir/packaging/man_example.cmake" || failed=1
source "$source_dir/scripts/lib/session.sh"
step run-session cli_session "$source_dir/res/sample-firmware.hex" "$cli" --simulate \
  --virtual-time || failed=1

# The test programs one after the other (CTest runs others beside this one), for what
# they leave behind: their cases pass or fail as CTest's tests of their own, so here a
# program only has to have run.
for program in "$@"; do
  name=$(basename "$program")
  "$program" >"$work/logs/$name" 2>&1
  # GoogleTest's and QtTest's first line.
  if grep -qE '^(\[==========\] Running|\*+ Start testing of)' "$work/logs/$name"; then
    echo "ran: $name"
  else
    echo "FAIL: $name did not run"
    cat "$work/logs/$name"
    failed=1
  fi
done

found=$(find "$fresh" -name 'history.db*')
if [[ -n $found ]]; then
  echo "FAIL: a history was written outside the build and the tests' own folders:"
  echo "$found"
  failed=1
else
  echo "ok: no history in the fresh home"
fi
exit "$failed"
