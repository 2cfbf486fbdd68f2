#!/usr/bin/env bash
# Runs the README's example bench and checks that it shows what the README says of it:
# three devices listed (the keyboard left out, the USB controller's stale report asked
# past, its serial number shown), and a station that flashes the two controllers and
# the unit that arrives, each verified, the one with a serial number by it.
#   readme_bench_test.sh README PROGRAM HEX
set -uo pipefail
readme=$1
program=$2
hex=$3

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The first JSON block of the section "## Simulated bench".
awk '/^## /{on = ($0 == "## Simulated bench")}
     on && /^```json$/{inside = 1; next}
     inside && /^```$/{exit}
     inside' "$readme" >"$work/bench.json"

failures=0
check() {
  local what=$1 text=$2 file=$3
  if grep -qF -- "$text" "$file"; then
    echo "ok: $what"
  else
    echo "FAIL: $what: no \"$text\" in"
    sed 's/^/    /' "$file"
    failures=$((failures + 1))
  fi
}

"$program" --simulate="$work/bench.json" --virtual-time list >"$work/list" 2>&1
check "list finds three devices" "Found 3 ZELMOR Touch Device" "$work/list"
check "the controller behind the bridge is listed" "2. I2C Touch Device" "$work/list"
check "the USB controller's serial number is shown" "Serial Number: ZT-0001" "$work/list"

# The time limit guards against a station that never sees its three units; on the
# virtual clock it ends at once.
timeout 60 "$program" --simulate="$work/bench.json" --virtual-time --no-history --yes \
  station "$hex" --stop-after 3 >"$work/station" 2>&1
check "the unit that arrives is taken" "[3] 1-3 USB Touch Device arrived" "$work/station"
# "Upgrade verified:" is the serial number's verdict; the port's says "by port only".
check "the USB controller is verified by its serial number" \
  "[2] 1-2 Upgrade verified: " "$work/station"
check "all three are done" "3 done, 0 failed, 0 running" "$work/station"
verified=$(grep -c "Upgrade verified" "$work/station")
if ((verified == 3)); then echo "ok: three verified"; else
  echo "FAIL: $verified verified, not 3"
  failures=$((failures + 1))
fi

((failures == 0)) || { echo "$failures failed"; exit 1; }
