#!/usr/bin/env bash
# Completes vantu-cli and vantu-hook-handler command lines in a real bash and checks what is offered.
#
#   bash_completion_test.sh BUILD_DIR MODE
#
# The build is installed into a temporary prefix first, so the completion and
# the program are the installed ones. MODE says how the completion gets into
# the shell:
#   plain   sourced on its own, without bash-completion;
#   loader  found by bash-completion's on-demand loader in the installed
#           share/bash-completion/completions, as in a user's shell.
# The options and provider names expected are read from the installed
# vantu-cli's own usage text, so the completion cannot drift from it.
# Exits 77 (skipped) when MODE is loader and bash-completion is missing,
# unless VANTU_REQUIRE_TOOLS=1.
set -euo pipefail

build=$1
mode=$2
bash_completion=/usr/share/bash-completion/bash_completion

if [[ $mode == loader && ! -f $bash_completion ]]; then
  if [[ ${VANTU_REQUIRE_TOOLS:-} == 1 ]]; then
    echo "FAIL: $bash_completion is missing (apt-get install bash-completion)"
    exit 1
  fi
  echo "SKIP: $bash_completion is missing (apt-get install bash-completion)"
  exit 77
fi

source "$(dirname "$0")/completion_common.sh"
install_for_completion bash-completion-test "$build"

# Command line up to the cursor, then the offers expected (sorted, joined by
# "|"; empty means nothing is offered).
cases=(
  "vantu-cli -"                   "$options"
  "vantu-cli --p"                 "--provider"
  "vantu-cli --m"                 "--model"
  "vantu-cli -p "                 "$providers"
  "vantu-cli --provider g"        "gemini"
  "vantu-cli -p x"                ""
  "vantu-cli -m "                 ""
  "vantu-cli --model -"           ""
  "vantu-cli "                    "alpha|beta dir"
  "vantu-cli a"                   "alpha"
  "vantu-cli alpha/"              "alpha/inner"
  "vantu-cli -p claude b"         "beta dir"
  "vantu-cli -m -h "              "alpha|beta dir"
  "vantu-cli -p -p "              "alpha|beta dir"
  "vantu-cli alpha "              "$options"
  "vantu-cli alpha -m opus -p "   "$providers"
  "vantu-cli -h "                 ""
  "vantu-cli --help -"            ""
  "vantu-cli --v"                 "--version"
  "vantu-cli --version "          ""
  "vantu-hook-handler "           "--help|--version|-h|doctor|statusline|watch"
  "vantu-hook-handler w"          "watch"
  "vantu-hook-handler watch -"    "--raw"
  "vantu-hook-handler watch --raw " ""
  "vantu-hook-handler d"          "doctor"
  "vantu-hook-handler --"         "--help|--version"
  "vantu-hook-handler doctor "    ""
  "vantu-hook-handler statusline -" ""
)

# The shell under test: a clean, non-interactive bash that loads the
# completion and prints the offers for every line it reads.
cat >"$work/driver.bash" <<'EOF'
mode=$1 prefix=$2 bash_completion=$3
if [[ $mode == loader ]]; then
  source "$bash_completion"
fi
declare -A functions
for command in vantu-cli vantu-hook-handler; do
  if [[ $mode == loader ]]; then
    if complete -p "$command" >/dev/null 2>&1; then
      echo "ERROR: $command completion defined before the loader ran"
      exit 1
    fi
    _completion_loader "$command"   # what bash runs on the first Tab
  else
    source "$prefix/share/bash-completion/completions/$command"
  fi
  completion_spec=$(complete -p "$command") || { echo "ERROR: no completion for $command"; exit 1; }
  function=${completion_spec#*-F }
  function=${function%% *}
  functions[$command]=$function
  shopt -s extdebug
  source_file=$(declare -F "$function")
  shopt -u extdebug
  echo "loaded: ${source_file#* * }"
done

while IFS= read -r line; do
  read -ra COMP_WORDS <<<"$line"
  [[ $line == *' ' ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  "${functions[${COMP_WORDS[0]}]}" "${COMP_WORDS[0]}" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
  echo "offers: $(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | paste -sd'|')"
done
EOF

output=$(cd "$work/cwd" && case_lines |
  env -i PATH="$prefix/bin:/usr/bin:/bin" HOME="$work" XDG_DATA_DIRS="$prefix/share" \
    BASH_COMPLETION_USER_DIR="$work/none" \
    bash --norc --noprofile "$work/driver.bash" "$mode" "$prefix" "$bash_completion")

loaded=$(head -n 2 <<<"$output")
expected_files="loaded: $prefix/share/bash-completion/completions/vantu-cli
loaded: $prefix/share/bash-completion/completions/vantu-hook-handler"
if [[ $loaded != "$expected_files" ]]; then
  echo "FAIL: completion functions came from the wrong place"
  echo "  expected: $expected_files"
  echo "  actual:   $loaded"
  exit 1
fi
mapfile -t offers < <(tail -n +3 <<<"$output" | sed 's/^offers: //')

failed=0
compare_offers "$mode"
if ((failed)); then
  exit 1
fi
echo "bash completion ($mode): all $((${#cases[@]} / 2)) command lines offered what was expected"
