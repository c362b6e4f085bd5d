#!/usr/bin/env bash
# Prints one line for each test the last ctest run in a build directory
# skipped, with its reason, from the JUnit file its test preset writes:
#
#   bash scripts/skipped-tests.sh [BUILD_DIR]     (default build/default)
#
# The reason is the message a GoogleTest case gave to its skip, or the last
# line a script test printed before it reported a skip. A run that skipped
# nothing says so, so that silence never stands for a missing report.
set -euo pipefail
results="${1:-build/default}/test-results.xml"
[ -f "$results" ] || exit 0
awk '
  function unescape(text) {
    gsub(/&lt;/, "<", text); gsub(/&gt;/, ">", text); gsub(/&quot;/, "\"", text)
    gsub(/&apos;/, "\047", text); gsub(/&amp;/, "\\&", text)
    return text
  }
  function report() {
    if (name != "" && skipped) {
      printf "skipped %s: %s\n", name, (reason != "" ? reason : last != "" ? last : "no reason given")
      count++
    }
    name = ""; skipped = 0; reason = ""; last = ""; after_marker = 0
  }
  /<testcase / {
    report()
    if (match($0, /name="[^"]*"/)) name = unescape(substr($0, RSTART + 6, RLENGTH - 7))
    next
  }
  /<skipped / { skipped = 1 }
  /<\/testcase>/ { report(); next }
  name != "" {
    line = $0
    sub(/^[ \t]*<system-out>/, "", line); sub(/<\/system-out>.*$/, "", line)
    line = unescape(line)
    if (after_marker && reason == "" && line != "") reason = line
    if (line ~ /: Skipped$/) after_marker = 1
    if (line != "" && line !~ /^\[/ && line !~ /^<\//) last = line
  }
  END {
    report()
    if (count > 0) printf "%d test(s) skipped; run one by name with: ctest --preset <preset> -R <name> -V\n", count
    else print "no test skipped"
  }
' "$results"
