#!/usr/bin/env bash
# Lints the manual pages and checks that vantu-cli(1) documents every option
# of the program's own usage text.
#
#   man_pages_test.sh SOURCE_DIR VANTU_CLI
#
# Every message of `mandoc -Tlint -Wall` (style, warning, error) and every
# warning of `groff -man -ww` fails the test. A linter that is not installed
# is skipped; with neither the test exits 77 (skipped), unless
# VANTU_REQUIRE_TOOLS=1, which makes a missing linter a failure.
set -euo pipefail

source_dir=$1
vantu_cli=$2
pages=("$source_dir"/docs/man/*.1)
require=${VANTU_REQUIRE_TOOLS:-}
failed=0
linted=0

# lint TOOL PACKAGE COMMAND...: runs the command on every page; any message
# or failure fails the test. A missing tool fails only when tools are required.
lint() {
  local tool=$1 package=$2 page messages
  shift 2
  if ! command -v "$tool" >/dev/null; then
    if [[ $require == 1 ]]; then
      echo "FAIL: $tool is not installed (apt-get install $package)"
      failed=1
    fi
    return
  fi
  for page in "${pages[@]}"; do
    if ! messages=$("$@" "$page" 2>&1) || [[ -n $messages ]]; then
      echo "FAIL: $* ${page#"$source_dir"/}"
      echo "$messages"
      failed=1
    fi
  done
  linted=1
}
lint mandoc mandoc mandoc -Tlint -Wall
lint groff groff-base groff -man -ww -z

# The tags of the page's tagged paragraphs (the line after each .TP), with
# roff's escaped hyphens made plain: each option needs an entry of its own.
cli_tags=$(awk 'tag { print; tag = 0 } /^\.TP/ { tag = 1 }' "$source_dir/docs/man/vantu-cli.1" | sed 's/\\-/-/g')
options=$("$vantu_cli" --help | sed -nE 's/^  (-[a-z]), (--[a-z]+).*/\1 \2/p')
if [[ -z $options ]]; then
  echo "FAIL: no options found in the usage text of $vantu_cli"
  failed=1
fi
for option in $options; do
  if ! grep -qE -- "(^|[ \"])$option([ \",]|\$)" <<<"$cli_tags"; then
    echo "FAIL: vantu-cli.1 does not document $option"
    failed=1
  fi
done

if ((failed)); then
  exit 1
fi
if ((!linted)); then
  echo "SKIP: neither mandoc nor groff is installed"
  exit 77
fi
echo "manual pages: ${#pages[@]} linted clean, every vantu-cli option documented"
