#!/usr/bin/env bash
# The conversion of CHANGELOG.md into the package's Debian changelog
# (cmake/debian-changelog.cmake): one Markdown file of several releases
# converted byte for byte, then a table of malformed files, each of which must
# stop the build with a message naming the fault and leave no output behind.
#
#   debian_changelog_test.sh CMAKE SOURCE_DIR
set -euo pipefail

cmake=$1
script=$2/cmake/debian-changelog.cmake
work=$(mktemp -d "${TMPDIR:-/tmp}/debian-changelog-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0

# convert MARKDOWN VERSION: runs the script; its messages, which CMake wraps
# over several lines, in $work/messages.
convert() {
  printf '%s' "$1" >"$work/CHANGELOG.md"
  rm -f "$work/changelog"
  "$cmake" -DCHANGELOG="$work/CHANGELOG.md" -DOUTPUT="$work/changelog" -DPACKAGE=pkg -DVERSION="$2" \
    "-DMAINTAINER=A Maintainer <a@example.org>" -P "$script" >"$work/messages" 2>&1
}

# Several releases, dated so that the day of the week is worked out across
# century leap rules and for January (counted in the year before), with ';'
# and an unbalanced '[' that CMake lists would mangle.
markdown='# Changelog

Introduction; ignored [up to the first release.

## 1.2.0 (2100-03-01)

- Item with ; a semicolon and an unbalanced [ bracket,
  continued over a second line
- Second item

## 1.0.0 (2000-02-29)

- Leap day of a century year divisible by 400.

## 0.9.1 (2024-01-01)

- January.

## 0.9.0 (2023-12-31)

- A Sunday.
'
expected='pkg (1.2.0) unstable; urgency=medium

  * Item with ; a semicolon and an unbalanced [ bracket,
    continued over a second line
  * Second item

 -- A Maintainer <a@example.org>  Mon, 01 Mar 2100 00:00:00 +0000

pkg (1.0.0) unstable; urgency=medium

  * Leap day of a century year divisible by 400.

 -- A Maintainer <a@example.org>  Tue, 29 Feb 2000 00:00:00 +0000

pkg (0.9.1) unstable; urgency=medium

  * January.

 -- A Maintainer <a@example.org>  Mon, 01 Jan 2024 00:00:00 +0000

pkg (0.9.0) unstable; urgency=medium

  * A Sunday.

 -- A Maintainer <a@example.org>  Sun, 31 Dec 2023 00:00:00 +0000
'
if ! convert "$markdown" 1.2.0; then
  echo "FAIL: a well-formed changelog was rejected:"
  cat "$work/messages"
  failed=1
elif ! diff -u <(printf '%s' "$expected") "$work/changelog"; then
  echo "FAIL: the Debian changelog differs from the expected one above"
  failed=1
fi

# name | version | Markdown | part of the expected message
long=$(printf 'x%.0s' {1..77})
cases=(
  "newest release is not the package's|0.1.0|## 0.2.0 (2026-01-01)\n\n- x\n|the newest release is 0.2.0, but the package is version 0.1.0"
  "heading without a date|0.1.0|## 0.1.0\n\n- x\n|expected '## <version> (<YYYY-MM-DD>)'"
  "heading with a date in another form|0.1.0|## 0.1.0 (15 Dec 2026)\n\n- x\n|expected '## <version> (<YYYY-MM-DD>)'"
  "no such month|0.1.0|## 0.1.0 (2026-13-01)\n\n- x\n|no month 13"
  "29 February of a common year|0.1.0|## 0.1.0 (2100-02-29)\n\n- x\n|no day 29 in month 02 of 2100"
  "31 April|0.1.0|## 0.1.0 (2026-04-31)\n\n- x\n|no day 31 in month 04 of 2026"
  "prose inside a release|0.1.0|## 0.1.0 (2026-01-01)\n\nSome prose.\n- x\n|CHANGELOG.md:3: expected a '- ' item"
  "continuation after a blank line|0.1.0|## 0.1.0 (2026-01-01)\n\n- x\n\n  more\n|CHANGELOG.md:5: expected a '- ' item"
  "release without items|0.1.0|## 0.1.0 (2026-01-01)\n\n## 0.0.9 (2025-01-01)\n\n- x\n|release 0.1.0 has no items"
  "last release without items|0.1.0|## 0.1.0 (2026-01-01)\n\n- x\n\n## 0.0.9 (2025-01-01)\n|release 0.0.9 has no items"
  "item over 80 columns|0.1.0|## 0.1.0 (2026-01-01)\n\n- $long\n|longer than 80 columns"
  "continuation over 80 columns|0.1.0|## 0.1.0 (2026-01-01)\n\n- x\n  $long\n|longer than 80 columns"
  "no release at all|0.1.0|# Changelog\n\nNothing yet.\n|no release"
)
for case in "${cases[@]}"; do
  IFS='|' read -r name version text message <<<"$case"
  if convert "$(printf '%b' "$text")" "$version"; then
    echo "FAIL: $name: accepted, giving:"
    cat "$work/changelog"
    failed=1
  elif ! tr -s '[:space:]' ' ' <"$work/messages" | grep -qF -- "$message"; then
    echo "FAIL: $name: rejected without '$message':"
    cat "$work/messages"
    failed=1
  elif [[ -e $work/changelog ]]; then
    echo "FAIL: $name: rejected, but wrote $work/changelog"
    failed=1
  fi
done

# The longest item that fits: "  * " and 76 characters.
if ! convert "$(printf '## 0.1.0 (2026-01-01)\n\n- %s\n' "${long:0:76}")" 0.1.0; then
  echo "FAIL: an item of exactly 80 columns was rejected:"
  cat "$work/messages"
  failed=1
fi

if ((failed)); then
  exit 1
fi
echo "Debian changelog: conversion exact, ${#cases[@]} malformed changelogs rejected"
