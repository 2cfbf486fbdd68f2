#!/usr/bin/env bash
# The archive scripts/fresh-test makes its systems from: found in the sources as apt
# reads them, in either format, whatever else the sources hold.
#   debian_archive_test.sh
set -uo pipefail
if ! command -v apt-get >/dev/null; then
  echo "apt-get is not installed"
  exit 77  # skipped
fi
source "$(dirname "$0")/../../scripts/lib/archive.sh" || exit 1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failed=0
# expect NAME WANTED: the archive found for bookworm in $work/sources.list and
# $work/parts/ is WANTED ("" for none, which must fail).
expect() {
  local found status=0
  mkdir -p "$work/lists/partial"
  found=$(debian_archive bookworm -o Dir::Etc::SourceList="$work/sources.list" \
    -o Dir::Etc::SourceParts="$work/parts" -o Dir::State::Lists="$work/lists" 2>"$work/err") ||
    status=$?
  if [[ $found != "$2" ]] || { [[ -z $2 ]] && ((status == 0)); }; then
    echo "FAIL: $1: found '$found' (status $status), wanted '$2'"
    cat "$work/err"
    failed=1
  else
    echo "ok: $1"
  fi
  rm -rf "$work/sources.list" "$work/parts"
  mkdir -p "$work/parts"
}

mkdir -p "$work/parts"
cat >"$work/sources.list" <<'LIST'
# deb http://commented.example/debian bookworm main
deb [arch=amd64 signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://list.example/debian bookworm main contrib
deb http://list.example/debian-security bookworm-security main
LIST
expect "a sources.list line with options" "http://list.example/debian/"

cat >"$work/parts/00-other.list" <<'LIST'
deb http://other.example/apt stable main
deb http://list.example/debian bookworm contrib
LIST
cat >"$work/parts/debian.sources" <<'SOURCES'
Types: deb
Enabled: no
URIs: http://disabled.example/debian
Suites: bookworm
Components: main

Types: deb-src deb
URIs: http://deb822.example/debian http://second.example/debian
Suites: bookworm-updates bookworm
Components: contrib main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
expect "deb822 stanzas, after other sources, a disabled one first" "http://deb822.example/debian/"

cat >"$work/parts/debian.sources" <<'SOURCES'
Types: deb-src
URIs: http://source-only.example/debian
Suites: bookworm
Components: main

Types: deb
URIs: http://deb.example/debian-security
Suites: bookworm-security
Components: main
SOURCES
expect "no source of bookworm's packages" ""

exit $failed
