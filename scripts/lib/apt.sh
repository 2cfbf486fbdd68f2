# shellcheck shell=bash
# The one way the scripts install Debian packages; sourced, not run.
#   apt_install LABEL PACKAGE...
# Installs those of the packages that are not installed yet and does nothing when
# all of them are. LABEL names the script in the line that says what it installs.
# As root it runs apt-get itself, otherwise through sudo; either way without questions.

apt_install() {
  local label=$1
  shift
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
      missing+=("$package")
  done
  if ((${#missing[@]} == 0)); then
    return 0
  fi

  # The setting goes through env, after sudo: sudo drops the caller's environment, and
  # debconf would then ask its questions on whatever frontend it finds.
  local apt=(env DEBIAN_FRONTEND=noninteractive apt-get)
  if [[ $(id -u) -ne 0 ]]; then apt=(sudo "${apt[@]}"); fi
  echo "$label: installing ${missing[*]}"
  "${apt[@]}" update -qq
  "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"
}
