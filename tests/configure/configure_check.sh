#!/usr/bin/env bash
# Configures the project in a temporary build directory with one
# dependency hidden, and checks the outcome:
#   configure_check.sh SOURCE_DIR PACKAGE [--hide-pc=MODULE] [CMAKE_ARGS...]
# PACKAGE is the Debian package the single configure error must name, or
# "none" when configure must succeed. --hide-pc=MODULE hides a pkg-config
# module (pkg-config then searches a copy of its directories without it);
# --ignore=DIR:DIR... passes the directories as CMAKE_IGNORE_PATH; other
# CMAKE_ARGS hide others, e.g. -DCMAKE_DISABLE_FIND_PACKAGE_<Name>=ON.
set -euo pipefail
source="$1"
package="$2"
shift 2
work="$(mktemp -d "${TMPDIR:-/tmp}/portshim-configure-XXXXXX")"
trap 'rm -rf "$work"' EXIT

args=()
for arg in "$@"; do
  case "$arg" in
    --hide-pc=*)
      module="${arg#--hide-pc=}"
      mkdir -p "$work/pc"
      for dir in $(pkg-config --variable pc_path pkg-config | tr ':' ' '); do
        [ -d "$dir" ] || continue
        for pc in "$dir"/*.pc; do
          [ -e "$pc" ] && [ "$(basename "$pc")" != "$module.pc" ] && ln -sf "$pc" "$work/pc/"
        done
      done
      export PKG_CONFIG_LIBDIR="$work/pc"
      unset PKG_CONFIG_PATH
      ;;
    --ignore=*) args+=("-DCMAKE_IGNORE_PATH=$(echo "${arg#--ignore=}" | tr ':' ';')") ;;
    *) args+=("$arg") ;;
  esac
done

status=0
cmake -S "$source" -B "$work/build" "${args[@]}" >"$work/out.txt" 2>&1 || status=$?
if [ "$package" = none ]; then
  [ $status -eq 0 ] || { cat "$work/out.txt"; echo "configure failed; it should not have" >&2; exit 1; }
  exit 0
fi
[ $status -ne 0 ] || { cat "$work/out.txt"; echo "configure passed with the dependency of $package hidden" >&2; exit 1; }
errors="$(grep -c '^CMake Error' "$work/out.txt" || true)"
# CMake wraps a message's lines; the words are compared with the wrapping undone.
flat="$(tr '\n' ' ' <"$work/out.txt" | tr -s ' ')"
named="$( (echo "$flat" | grep -o "Install the Debian package $package:" || true) | wc -l)"
if [ "$errors" != 1 ] || [ "$named" != 1 ]; then
  cat "$work/out.txt"
  echo "expected one error naming $package; got $errors errors, $named naming it" >&2
  exit 1
fi
echo "$flat" | grep -q "apt-get install $package " || { cat "$work/out.txt"; exit 1; }
echo "configure stopped with one message naming $package"
