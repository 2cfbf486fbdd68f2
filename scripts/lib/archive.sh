# shellcheck shell=bash
# Which Debian archive this machine's apt uses; sourced, not run.
#   debian_archive SUITE [APT_OPTION...]
# Prints the address of the first source that serves SUITE's main component, as apt
# reads the sources: sources.list lines and deb822 *.sources stanzas alike, without
# those commented out or marked "Enabled: no". Prints nothing and fails when none
# does. APT_OPTION (-o NAME=VALUE) point apt elsewhere, as the tests do.

debian_archive() {
  local suite=$1
  shift
  apt-get "$@" indextargets --no-release-info --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' \
    'Created-By: Packages' 'Target-Of: deb' |
    awk -v suite="$suite" '$2 == suite && $3 == "main" { print $1; found = 1; exit }
                           END { exit !found }'
}
