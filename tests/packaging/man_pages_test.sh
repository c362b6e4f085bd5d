#!/usr/bin/env bash
# Lints the manual pages as built, checks that they carry the release's date
# and version, that vantu-cli(1) documents every option of the program's own
# usage text, and that vantu-hook-handler(1) documents its words.
#
#   man_pages_test.sh MAN_DIR CHANGELOG VANTU_CLI VANTU_HOOK_HANDLER
#
# Every message of `mandoc -Tlint -Wall` (style, warning, error) and every
# warning of `groff -man -ww` fails the test. A linter that is not installed
# is skipped; with neither the test exits 77 (skipped), unless
# VANTU_REQUIRE_TOOLS=1, which makes a missing linter a failure.
set -euo pipefail

man_dir=$1
changelog=$2
vantu_cli=$3
vantu_hook_handler=$4
pages=("$man_dir"/*.1)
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
      echo "FAIL: $* ${page##*/}"
      echo "$messages"
      failed=1
    fi
  done
  linted=1
}
lint mandoc mandoc mandoc -Tlint -Wall
lint groff groff-base groff -man -ww -z

# Dated the day of the newest release, and showing the programs' version.
release_date=$(sed -nE '0,/^## /s/^## [^ ]+ \(([0-9-]+)\)$/\1/p' "$changelog")
version=$("$vantu_cli" --version | sed 's/^vantu-cli //')
for page in "${pages[@]}"; do
  name=$(basename "$page" .1)
  expected=".TH ${name^^} 1 $release_date \"vantu-bridge $version\" \"User Commands\""
  if [[ $(head -n 1 "$page") != "$expected" ]]; then
    echo "FAIL: $name.1 begins '$(head -n 1 "$page")', expected '$expected'"
    failed=1
  fi
done
[[ $("$vantu_hook_handler" --version) == "vantu-hook-handler $version" ]] ||
  { echo "FAIL: the two programs disagree about the version"; failed=1; }

# The tags of a page's tagged paragraphs (the line after each .TP), with
# roff's escaped hyphens made plain: each option needs an entry of its own.
tags() { awk 'tag { print; tag = 0 } /^\.TP/ { tag = 1 }' "$man_dir/$1" | sed 's/\\-/-/g'; }
# documents PAGE WORD...: every word has an entry of the page.
documents() {
  local page=$1 word tag_lines
  shift
  tag_lines=$(tags "$page")
  for word in "$@"; do
    if ! grep -qE -- "(^|[ \"])$word([ \",]|\$)" <<<"$tag_lines"; then
      echo "FAIL: $page does not document $word"
      failed=1
    fi
  done
}
options=$("$vantu_cli" --help | sed -nE 's/^  (-[a-z]), (--[a-z]+).*/\1 \2/p; s/^      (--[a-z]+) .*/\1/p')
if [[ -z $options ]]; then
  echo "FAIL: no options found in the usage text of $vantu_cli"
  failed=1
fi
# shellcheck disable=SC2086
documents vantu-cli.1 $options --version
documents vantu-hook-handler.1 statusline doctor watch --raw -h --help --version

if ((failed)); then
  exit 1
fi
if ((!linted)); then
  echo "SKIP: neither mandoc nor groff is installed"
  exit 77
fi
echo "manual pages: ${#pages[@]} linted clean, dated $release_date, version $version, every option and word documented"
