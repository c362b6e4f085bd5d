#!/usr/bin/env bash
# Completes vantu-cli and vantu-hook-handler command lines in a real fish and
# checks what is offered.
#
#   fish_completion_test.sh BUILD_DIR
#
# The build is installed into a temporary prefix, and fish finds the
# completions as vendor completions of that prefix, through XDG_DATA_DIRS,
# exactly as it finds those of /usr/local and /usr. The options and provider
# names expected are read from the installed vantu-cli's usage text. Exits 77
# (skipped) when fish is missing, unless VANTU_REQUIRE_TOOLS=1.
set -euo pipefail

build=$1

if ! command -v fish >/dev/null; then
  if [[ ${VANTU_REQUIRE_TOOLS:-} == 1 ]]; then
    echo "FAIL: fish is not installed (apt-get install fish)"
    exit 1
  fi
  echo "SKIP: fish is not installed (apt-get install fish)"
  exit 77
fi

source "$(dirname "$0")/completion_common.sh"
install_for_completion fish-completion-test "$build"
vendor_dir=$prefix/share/fish/vendor_completions.d

# Command line up to the cursor, then the offers expected (sorted, joined by
# "|"; empty means nothing is offered). fish shows directories with their
# trailing "/".
cases=(
  "vantu-cli -"                   "$options"
  "vantu-cli --p"                 "--provider"
  "vantu-cli --m"                 "--model"
  "vantu-cli -p "                 "$providers"
  "vantu-cli --provider g"        "gemini"
  "vantu-cli -m "                 ""
  "vantu-cli "                    "alpha/|beta dir/"
  "vantu-cli a"                   "alpha/"
  "vantu-cli alpha/"              "alpha/inner/"
  "vantu-cli -p claude b"         "beta dir/"
  "vantu-cli -m -h "              "alpha/|beta dir/"
  "vantu-cli -h "                 ""
  "vantu-cli --version "          ""
  "vantu-hook-handler "           "doctor|statusline|watch"
  "vantu-hook-handler watch -"    "--raw"
  "vantu-hook-handler d"          "doctor"
  "vantu-hook-handler -"          "--help|--version|-h"
  "vantu-hook-handler doctor "    ""
  "vantu-hook-handler statusline -" ""
)

# One fish, with no configuration of the user's, completes every line the
# way it does on Tab, and says where each completion was loaded from.
cat >"$work/driver.fish" <<'EOF_FISH'
while read -l line
    set -l offers (complete -C "$line" | string replace -r '\t.*' '' | LC_ALL=C sort -u)
    set -l joined (string join '|' -- $offers)
    echo "offers: $joined"  # quoted: an empty list still gives a line
end
EOF_FISH

output=$(cd "$work/cwd" && case_lines |
  env -i PATH="$prefix/bin:/usr/bin:/bin" HOME="$work" XDG_CONFIG_HOME="$work/config" \
    XDG_DATA_DIRS="$prefix/share" fish "$work/driver.fish")
mapfile -t offers < <(sed 's/^offers: //' <<<"$output")

failed=0
compare_offers "fish"
# Without the prefix among fish's data directories nothing is offered: the
# completions above came from the installed files.
for command in vantu-cli vantu-hook-handler; do
  if [[ ! -f $vendor_dir/$command.fish ]]; then
    echo "FAIL: $vendor_dir/$command.fish is not installed"
    failed=1
  fi
  elsewhere=$(cd "$work/cwd" && env -i PATH=/usr/bin:/bin HOME="$work" XDG_CONFIG_HOME="$work/config" \
    XDG_DATA_DIRS="$work/none" fish -c "complete -C '$command --v'" | cut -f1)
  if [[ -n $elsewhere && ! -f /usr/share/fish/vendor_completions.d/$command.fish ]]; then
    echo "FAIL: fish offered '$elsewhere' for $command without the installed completion"
    failed=1
  fi
done
if ((failed)); then
  exit 1
fi
echo "fish completion: all $((${#cases[@]} / 2)) command lines offered what was expected"
