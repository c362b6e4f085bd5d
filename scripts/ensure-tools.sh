#!/usr/bin/env bash
# Makes sure the build tools and libraries are on this machine. Installs what
# is missing when run as root; otherwise says exactly what to run.
#
#   bash scripts/ensure-tools.sh [PACKAGE...] [--optional PACKAGE...]
#
# Packages after --optional are installed when run as root too, but only
# named otherwise: the tests that need them skip, and say so.
set -euo pipefail

missing=()
optional_missing=()
command -v cmake >/dev/null 2>&1 || missing+=(cmake)
command -v ninja >/dev/null 2>&1 || missing+=(ninja-build)
command -v g++ >/dev/null 2>&1 || missing+=(g++)
[ -f /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
optional=0
for extra in "$@"; do
  if [ "$extra" = --optional ]; then
    optional=1
  elif ! dpkg -s "$extra" >/dev/null 2>&1; then
    if [ "$optional" -eq 1 ]; then
      optional_missing+=("$extra")
    else
      missing+=("$extra")
    fi
  fi
done

if [ "$(id -u)" -eq 0 ]; then
  missing+=("${optional_missing[@]}")
  optional_missing=()
elif [ ${#optional_missing[@]} -gt 0 ]; then
  echo "Some tests will be skipped; to run them too, first run:" >&2
  echo "  sudo apt-get install -y ${optional_missing[*]}" >&2
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -eq 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y "${missing[@]}" || { apt-get update && apt-get install -y "${missing[@]}"; }
else
  echo "Missing build tools. Run this first:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
