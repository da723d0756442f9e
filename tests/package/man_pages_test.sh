#!/usr/bin/env bash
# The man pages against the programs they describe: every option and every
# subcommand that a program's --help lists (and, for each subcommand, its
# own --help) appears in the program's page, the backend's environment
# variables too, and each page formats without a warning from groff.
#
#   man_pages_test.sh MAN_DIR BIN_DIR
set -euo pipefail
man_dir="$1"
bin="$2"
fail() { echo "man pages test: $*" >&2; exit 1; }

# The page's words as a reader sees them: roff escapes undone (\- is -,
# \fB and the like go), one line per source line.
page_text() { sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/\\(em/-/g' -e 's/\\e/\\/g' "$1"; }

# Options and subcommands of one --help text: options are the --long and
# -s words at the start of an indented line (with those after a comma),
# subcommands the first word of each line of a "Subcommands:" section.
options_of() {
  { grep -E '^ +-' || true; } | sed -E 's/^ +//; s/ .*//' | tr ',' '\n' |
    { grep -E '^--?[A-Za-z]' || true; } | sed 's/=.*//'
}
subcommands_of() {
  awk '/^Subcommands:/ { on = 1; next } on && /^$/ { on = 0 } on && /^  [a-z]/ { print $1 }'
}

# One row: a page, the command line whose --help it must cover, and
# whether that help lists options (the backend's, written for cupsd's
# administrators, lists its forms and environment instead).
rows=(
  "spooler_host.1|spooler_host|options"
  "spooler_host.1|spooler_host serve|options"
  "spooler_host.1|spooler_host ctl|options"
  "spooler_host.1|spooler_host reg|options"
  "report_reader.1|report_reader|options"
  "portshim.8|cups/portshim|none"
)
checked=0
for row in "${rows[@]}"; do
  IFS='|' read -r page_name line kind <<<"$row"
  page="$man_dir/$page_name"
  read -r -a command <<<"$line"
  [ -f "$page" ] || fail "no page $page"
  text="$(page_text "$page")"
  help="$("$bin/${command[0]}" "${command[@]:1}" --help 2>&1)" ||
    fail "'${command[*]} --help' failed: $help"
  words="$(options_of <<<"$help")"
  subcommands="$(subcommands_of <<<"$help")"
  for sub in $subcommands; do
    sub_help="$("$bin/${command[0]}" "${command[@]:1}" "$sub" --help 2>&1)" ||
      fail "'${command[*]} $sub --help' failed: $sub_help"
    words+=$'\n'"$(options_of <<<"$sub_help")"
  done
  if [ "$kind" = options ] && [ -z "$(tr -d '[:space:]' <<<"$words")" ]; then
    fail "no option found in '${command[*]} --help'"
  fi
  for word in $words $subcommands; do
    grep -qF -- "$word" <<<"$text" || fail "$page_name does not mention $word ('${command[*]} --help' lists it)"
    checked=$((checked + 1))
  done
done

# The backend's environment, which cupsd and the administrator set.
for variable in DEVICE_URI PORTSHIM_SOCKET; do
  grep -qF "$variable" <<<"$(page_text "$man_dir/portshim.8")" || fail "portshim.8 does not mention $variable"
done

for page in "$man_dir"/*.[0-9]; do
  name="$(basename "$page")"
  th="$(sed -n 's/^\.TH \([^ ]*\) \([0-9]\).*/\1.\2/p' "$page" | tr 'A-Z' 'a-z')"
  [ "$th" = "$name" ] || fail "$name's .TH names $th"
  if command -v groff >/dev/null; then
    warnings="$(groff -man -Tutf8 -ww -z "$page" 2>&1)"
    [ -z "$warnings" ] || fail "groff warns about $name: $warnings"
  fi
done
echo "man pages test: $checked options and subcommands found in their pages"
