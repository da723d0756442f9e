#!/usr/bin/env bash
# Installs the Debian packages that scripts/packages.txt lists for GROUP...
# (demo, package, test, ci) and this machine lacks. As root it runs apt-get;
# as anyone else it prints the one apt-get command to run and exits 1.
#
#   bash scripts/setup.sh demo                # the demo's packages
#   bash scripts/setup.sh demo package        # and what building the package needs
#   bash scripts/setup.sh demo test package   # and the tests'
#   bash scripts/setup.sh --list GROUP  # print the packages, install nothing
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
list_only=0
if [ "${1:-}" = "--list" ]; then list_only=1; shift; fi
if [ $# -eq 0 ]; then
  echo "usage: bash scripts/setup.sh [--list] GROUP... (demo, package, test, ci)" >&2
  exit 2
fi

packages=()
for group in "$@"; do
  found=0
  while read -r g p; do
    case "$g" in ''|'#'*) continue ;; esac
    if [ "$g" = "$group" ]; then packages+=("$p"); found=1; fi
  done < "$here/packages.txt"
  if [ $found -eq 0 ]; then
    echo "setup: no package group \"$group\" in scripts/packages.txt" >&2
    exit 2
  fi
done
if [ $list_only -eq 1 ]; then printf '%s\n' "${packages[@]}"; exit 0; fi

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "setup: not a Debian system; make sure these are installed: ${packages[*]}" >&2
  exit 0
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  echo "setup: installing ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >&2
  apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
  exit 0
fi
echo "setup: these Debian packages are missing; install them with" >&2
echo "  sudo apt-get install --no-install-recommends ${missing[*]}" >&2
echo "and run the command again." >&2
exit 1
