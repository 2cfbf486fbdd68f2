# shellcheck shell=bash
# The command-line session of scripts/run; sourced, not run.
#   cli_session HEX TOOL [OPTION...]
# Lists the devices of the default simulated bench, upgrades the controller behind the
# bridge with HEX and calibrates it. TOOL and the OPTIONs start every command
# (--simulate, and --virtual-time for a fast session).

cli_session() {
  local hex=$1
  shift
  echo "== zelmor-tptool-cli --simulate list"
  "$@" list
  echo "== zelmor-tptool-cli --simulate --yes upgrade 2 res/sample-firmware.hex"
  "$@" --yes upgrade 2 "$hex"
  echo "== zelmor-tptool-cli --simulate --yes calibrate 2"
  "$@" --yes calibrate 2
}
