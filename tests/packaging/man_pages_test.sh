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

if command -v mandoc >/dev/null; then
  for page in "${pages[@]}"; do
    if ! messages=$(mandoc -Tlint -Wall "$page" 2>&1) || [[ -n $messages ]]; then
      echo "FAIL: mandoc -Tlint -Wall ${page#"$source_dir"/}"
      echo "$messages"
      failed=1
    fi
  done
  linted=1
elif [[ $require == 1 ]]; then
  echo "FAIL: mandoc is not installed (apt-get install mandoc)"
  failed=1
fi

if command -v groff >/dev/null; then
  for page in "${pages[@]}"; do
    if ! messages=$(groff -man -ww -z "$page" 2>&1) || [[ -n $messages ]]; then
      echo "FAIL: groff -man -ww -z ${page#"$source_dir"/}"
      echo "$messages"
      failed=1
    fi
  done
  linted=1
elif [[ $require == 1 ]]; then
  echo "FAIL: groff is not installed (apt-get install groff-base)"
  failed=1
fi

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
