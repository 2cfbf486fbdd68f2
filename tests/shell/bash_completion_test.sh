#!/usr/bin/env bash
# Drives the bash completion of the command-line tool as bash-completion does when the
# user presses Tab, and checks what it offers.
#   bash_completion_test.sh COMPLETION_FILE PROGRAM
# PROGRAM is the tool to complete for (its quick list gives the device numbers, ports and
# serial numbers; it also makes the history whose ports are completed). Without
# COMPLETION_FILE the completion is the one bash-completion finds for the program name,
# as an installed one is.
set -uo pipefail
completion=$1
program=$2

if [[ ! -f /usr/share/bash-completion/bash_completion ]]; then
    echo "bash-completion is not installed"
    exit 77  # skipped
fi
source /usr/share/bash-completion/bash_completion || exit 1
if [[ -n $completion ]]; then
    source "$completion" || exit 1
else
    __load_completion zelmor-tptool-cli || { echo "no completion installed"; exit 1; }
fi
function=$(complete -p zelmor-tptool-cli 2>/dev/null | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
[[ -n $function ]] || { echo "no completion function for zelmor-tptool-cli"; exit 1; }

# What Tab offers at the end of LINE (the program's name comes first), sorted, one line.
complete_line() {
    local line="$program $1" word
    COMP_WORDS=()
    for word in $line; do
        # bash splits the words at '=' as well (COMP_WORDBREAKS).
        while [[ $word == *=* ]]; do
            [[ -n ${word%%=*} ]] && COMP_WORDS+=("${word%%=*}")
            COMP_WORDS+=("=")
            word=${word#*=}
        done
        [[ -n $word ]] && COMP_WORDS+=("$word")
    done
    [[ $line == *" " || $line == *"=" ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line
    COMP_POINT=${#line}
    COMPREPLY=()
    "$function" zelmor-tptool-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

failures=0
expect() {
    local line=$1 want=$2 got
    got=$(complete_line "$line")
    if [[ $got == "$want" ]]; then
        echo "ok: '$line' -> $got"
    else
        echo "FAIL: '$line' -> '$got', expected '$want'"
        failures=$((failures + 1))
    fi
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/firmware"
touch "$work/a.hex" "$work/B.HEX" "$work/notes.txt"
echo '{"devices": [{"kind": "usb-touch", "index": 0, "path": "sim/usb-touch-0", "port": "2-7",
              "serial": "S-1"}]}' >"$work/bench.json"
cd "$work"
# A history whose one unit is not on the default bench's ports.
"$program" --simulate=bench.json --virtual-time --history h.db --yes calibrate 1 >/dev/null 2>&1 ||
    { echo "the history could not be made"; exit 1; }
rm -f h.db-wal h.db-shm

expect "up" "upgrade"
expect "" "calibrate central dashboard hex-check history list manifest station upgrade"
expect "--simulate " "bench.json calibrate central dashboard firmware hex-check history list manifest station upgrade"
expect "--simulate=" "bench.json firmware"
expect "dashboard --to" "--token-file"
expect "--profile " "bench.json firmware"
# Devices, ports and serial numbers from a quick list, of the devices the command is
# for: the default bench's bridge (1, on 1-1) takes no image and no calibration, its
# controller (2, on 1-1) has no serial number of its own, the USB controller (3, on 1-2)
# has ZTP20417.
expect "--simulate --virtual-time upgrade " "2 3"
expect "--simulate calibrate " "2 3"
expect "--simulate=bench.json --virtual-time calibrate " "1"
expect "--simulate bench.json calibrate " "1"
expect "--simulate upgrade 2,"  "2,2 2,3"
expect "--simulate upgrade --port " "1-1 1-2"
expect "--simulate upgrade --ports=" "1-1 1-2"
expect "--simulate station a.hex --port 1-2," "1-2,1-1 1-2,1-2"
expect "--simulate=bench.json calibrate --port " "2-7"
expect "--simulate upgrade --serial " "ZTP20417"
expect "--simulate=bench.json station a.hex --serial=" "S-1"
# history --port: the ports the history holds, not those on the bus.
expect "--simulate --history h.db history --port " "2-7"
expect "--history=h.db history --port=" "2-7"
expect "--simulate upgrade 2 " "B.HEX a.hex firmware"
expect "--simulate upgrade 2 a.hex " ""
expect "hex-check " "B.HEX a.hex firmware"
expect "hex-check a.hex --bin " "B.HEX a.hex bench.json firmware h.db notes.txt"
expect "--history " "B.HEX a.hex bench.json firmware h.db notes.txt"
expect "--wait " "device fixed"
expect "central " "init sync"
expect "--wait=f" "fixed"
expect "list --wait d" "device"
expect "--no" "--no-history --no-progress"
expect "hex-check --b" "--bin"
expect "list --b" ""
# manifest's one command, then its files; its --version takes a value, unlike the global
# flag of that name.
expect "manifest " "make"
expect "manifest make --version 1.0.0.5 " "B.HEX a.hex firmware"
expect "manifest make --k" "--kind"
expect "--policy " "bench.json firmware"
expect "--reflash --trusted-key " "B.HEX a.hex bench.json firmware h.db notes.txt"

((failures == 0)) || { echo "$failures failed"; exit 1; }
