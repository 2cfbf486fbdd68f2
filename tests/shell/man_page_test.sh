#!/usr/bin/env bash
# Checks the command-line tool's generated manual page where help2man and the build's
# include files meet: a synopsis line for every command, upgrade's saying what it needs,
# and the files the tool writes.
#   man_page_test.sh PAGE PROGRAM
set -uo pipefail
page=$1
program=$2

failures=0
check() {
  local what=$1
  shift
  if "$@"; then
    echo "ok: $what"
  else
    echo "FAIL: $what"
    failures=$((failures + 1))
  fi
}

# The lines of section NAME, without its heading.
section() {
  awk -v name="$1" '/^\.SH /{on = ($2 == name || $2 == "\"" name "\""); next} on' "$page"
}
synopsis=$(section SYNOPSIS)
files=$(section FILES)

# The commands, from the tool's own help.
mapfile -t commands < <("$program" --help | sed -n '/^Subcommands:/,/^$/s/^  \([a-z-]*\) .*/\1/p')
check "the help lists the commands" test "${#commands[@]}" -ge 6
for command in "${commands[@]}"; do
  check "the synopsis has a line for $command" \
    grep -q "^\\\\fBzelmor\\\\-tptool\\\\-cli\\\\fR .*\\\\fB${command//-/\\\\-}\\\\fR" <<<"$synopsis"
done
upgrade=$(grep '\\fBupgrade\\fR' <<<"$synopsis")
for needed in '\\fIN\\fR' '\\-\\-all' '\\-\\-port' '\\-\\-serial' '\\fIFILE.hex\\fR$'; do
  check "upgrade's synopsis needs $needed" grep -q "$needed" <<<"$upgrade"
done
lacks() { ! grep -q "$1" <<<"$2"; }
check "upgrade's synopsis shows the file as required" lacks '\[\\fIFILE.hex' "$upgrade"
check "the files include the history" grep -q 'zelmor\\-tptool/history.db' <<<"$files"

((failures == 0)) || { echo "$failures failed"; exit 1; }
