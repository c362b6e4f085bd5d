# Shared by the completion tests; sourced, not run.

# install_for_completion NAME BUILD_DIR: installs the build into a temporary
# prefix and sets work, prefix, and the options and provider names that the
# installed vantu-cli's usage text lists, with --version, which it takes
# beside them (sorted, joined by "|"), so the completion cannot drift from
# the program. Also makes $work/cwd with two
# directories to complete, next to a file that must never be offered.
install_for_completion() {
  work=$(mktemp -d "${TMPDIR:-/var/tmp}/$1.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  prefix=$work/prefix
  cmake --install "$2" --prefix "$prefix" >/dev/null

  local usage
  usage=$("$prefix/bin/vantu-cli" --help)
  options=$({ sed -nE 's/^  (-[a-z]), (--[a-z]+).*/\1\n\2/p' <<<"$usage"; echo --version; } | LC_ALL=C sort | paste -sd'|')
  providers=$(sed -nE 's/.*LLM provider: //p' <<<"$usage" | tr -d ',' | tr ' ' '\n' | LC_ALL=C sort | paste -sd'|')
  if [[ -z $options || -z $providers ]]; then
    echo "FAIL: could not read the options and providers from the usage text:"
    echo "$usage"
    exit 1
  fi
  mkdir -p "$work/cwd/alpha/inner" "$work/cwd/beta dir"
  touch "$work/cwd/afile"
}

# case_lines: the command lines of the cases array (line, expected, ...).
case_lines() {
  local i
  for ((i = 0; i < ${#cases[@]}; i += 2)); do
    printf '%s\n' "${cases[i]}"
  done
}

# compare_offers LABEL: compares the offers array with the expected half of
# the cases array; sets failed=1 on any difference.
compare_offers() {
  local i line expected actual
  for ((i = 0; i < ${#cases[@]}; i += 2)); do
    line=${cases[i]}
    expected=${cases[i + 1]}
    actual=${offers[i / 2]-<missing>}
    if [[ $actual != "$expected" ]]; then
      printf 'FAIL [%s] %q\n  expected: %s\n  actual:   %s\n' "$1" "$line" "$expected" "$actual"
      failed=1
    fi
  done
}
