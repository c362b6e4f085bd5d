#!/usr/bin/env bash
# Completes vantu-cli and vantu-hook-handler command lines in a real
# interactive zsh, driven through
# a pseudo-terminal, and checks what is offered.
#
#   zsh_completion_test.sh BUILD_DIR
#
# The build is installed into a temporary prefix, and zsh finds the
# completion through compinit in that prefix's share/zsh/site-functions. The
# options and provider names expected are read from the installed vantu-cli's
# usage text. Exits 77 (skipped) when zsh is missing, unless
# VANTU_REQUIRE_TOOLS=1.
set -euo pipefail

build=$1

if ! command -v zsh >/dev/null; then
  if [[ ${VANTU_REQUIRE_TOOLS:-} == 1 ]]; then
    echo "FAIL: zsh is not installed (apt-get install zsh)"
    exit 1
  fi
  echo "SKIP: zsh is not installed (apt-get install zsh)"
  exit 77
fi

source "$(dirname "$0")/completion_common.sh"
install_for_completion zsh-completion-test "$build"
functions_dir=$prefix/share/zsh/site-functions

# Command line up to the cursor, then the offers expected (sorted, joined by
# "|", as zsh would insert them; empty means nothing is offered). zsh offers
# options only once a "-" is typed (its prefix-needed style).
cases=(
  "vantu-cli -"                   "$options"
  "vantu-cli --p"                 "--provider"
  "vantu-cli --m"                 "--model"
  "vantu-cli -p "                 "$providers"
  "vantu-cli --provider g"        "gemini"
  "vantu-cli -p x"                ""
  "vantu-cli -m "                 ""
  "vantu-cli --model -"           ""
  "vantu-cli "                    "alpha|beta\\ dir"
  "vantu-cli a"                   "alpha"
  "vantu-cli alpha/"              "alpha/inner"
  "vantu-cli -p claude b"         "beta\\ dir"
  "vantu-cli -m -h "              "alpha|beta\\ dir"
  "vantu-cli -p -p "              "alpha|beta\\ dir"
  "vantu-cli alpha -"             "$options"
  "vantu-cli alpha "              ""
  "vantu-cli alpha -m opus -p "   "$providers"
  "vantu-cli -h "                 ""
  "vantu-cli --help -"            ""
  "vantu-cli --v"                 "--version"
  "vantu-cli --version "          ""
  "vantu-hook-handler "           "doctor|statusline|watch"
  "vantu-hook-handler watch -"    "--raw"
  "vantu-hook-handler d"          "doctor"
  "vantu-hook-handler -"          "--help|--version|-h"
  "vantu-hook-handler doctor "    ""
)

# The outer zsh starts an interactive zsh on a pseudo-terminal, types each
# line followed by Tab, and collects what the inner shell's compadd was asked
# to offer. The markers are split in what is typed, so that the terminal's
# echo of the set-up lines never looks like an answer.
cat >"$work/driver.zsh" <<'EOF'
functions_dir=$1
zmodload zsh/zpty
zpty shell zsh -f -i
zpty -w shell "PS1= RPS1=; bindkey -e; fpath=(${(q)functions_dir} \$fpath); autoload -Uz compinit; compinit -u -d ${(q)PWD}/../zcompdump"
# Record the matches of every compadd call that adds matches (those with
# -O, -A or -D only test candidates), with the prefixes it puts in front.
zpty -w shell 'compadd() {
  if [[ ${(j: :)@} == (|* )-[OAD]* ]]; then builtin compadd "$@"; return; fi
  local -a __hits __p __P __s; zparseopts -E p:=__p P:=__P s:=__s
  builtin compadd -A __hits "$@"
  local h; for h in $__hits; do print -r -- "<of""fer>$IPREFIX$__P[2]$__p[2]$h$__s[2]</of""fer>"; done
  builtin compadd "$@"
}'
# No listing: on a terminal of unknown size zsh would stop to ask before
# listing the matches.
# Tab completes and then marks the end of the offers.
zpty -w shell 'unsetopt auto_list auto_menu
complete-and-mark() { zle complete-word; print -r -- "<e""nd>" }
zle -N complete-and-mark; bindkey "^I" complete-and-mark'
answer() {
  local chunk out= deadline=$((SECONDS + 20))
  while (( SECONDS < deadline )); do
    if zpty -r -t shell chunk; then
      out+=$chunk
      [[ $out == *'<end>'* ]] && break
    else
      sleep 0.02
    fi
  done
  [[ $out == *'<end>'* ]] || { print -r -- "no answer"; return; }
  local -a offers=(${(f)"$(print -r -- $out | grep -ao '<offer>[^<]*</offer>' | sed 's/<[/]*offer>//g' | LC_ALL=C sort -u)"})
  print -r -- "offers: ${(j:|:)offers}"
}
while IFS= read -r line; do
  zpty -n -w shell "$line"$'\t'
  answer
  zpty -n -w shell $'\C-u'   # clear the line for the next one
done
zpty -w shell 'print -r -- "<sour""ce>$functions_source[_vantu-cli]</sour""ce>"'
out=
deadline=$((SECONDS + 20))
while (( SECONDS < deadline )) && [[ $out != *'</source>'* ]]; do
  zpty -r -t shell chunk && out+=$chunk || sleep 0.02
done
print -r -- "loaded: ${${out##*<source>}%%</source>*}"
zpty -d shell
EOF

output=$(cd "$work/cwd" && case_lines |
  env -i PATH="$prefix/bin:/usr/bin:/bin" HOME="$work" TERM=dumb zsh -f "$work/driver.zsh" "$functions_dir")

mapfile -t offers < <(grep -a '^offers: \|^no answer' <<<"$output" | sed 's/^offers: //')
loaded=$(grep -a '^loaded: ' <<<"$output" || true)
failed=0
if [[ $loaded != "loaded: $functions_dir/_vantu-cli" ]]; then
  echo "FAIL: completion function came from the wrong place"
  echo "  expected: loaded: $functions_dir/_vantu-cli"
  echo "  actual:   $loaded"
  failed=1
fi
compare_offers "zsh"
if ((failed)); then
  exit 1
fi
echo "zsh completion: all $((${#cases[@]} / 2)) command lines offered what was expected"
