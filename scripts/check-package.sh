#!/usr/bin/env bash
# Builds the Debian package and checks it: its metadata, its exact contents
# list, its copyright and changelog files, that lintian reports no error or
# warning that is not overridden, and that the programs unpacked from it
# (dpkg -x into a temporary root, which installs nothing on this machine) work.
#
#   bash scripts/check-package.sh [BUILD_DIR]
#
# BUILD_DIR is a configured build directory (default build/default); it is
# brought up to date first. Needs dpkg-dev, file (for dpkg-shlibdeps),
# binutils and lintian.
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD
build=${1:-build/default}
build=$(cd "$build" && pwd)

work=$(mktemp -d "${TMPDIR:-/var/tmp}/check-package.XXXXXX")
app_pid=
cleanup() {
  if [[ -n $app_pid ]]; then
    kill "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

command -v lintian >/dev/null 2>&1 || {
  echo "FAIL: lintian is not installed (apt-get install lintian)"
  exit 1
}

# The build shows its progress (see scripts/test.sh): a first build of a
# directory takes minutes.
NINJA_STATUS=${NINJA_STATUS:-"[%f/%t, %es] "} bash scripts/with-progress.sh cmake --build "$build"
(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || {
  cat "$work/cpack.log"
  exit 1
}
debs=("$work"/out/*.deb)
if [[ ${#debs[@]} -ne 1 || ! -f ${debs[0]} ]]; then
  echo "FAIL: expected one .deb from cpack, found: ${debs[*]}"
  exit 1
fi
deb=${debs[0]}
echo "== package ${deb##*/}"
dpkg-deb --field "$deb"

# Metadata.
field() { dpkg-deb --field "$deb" "$1"; }
[[ $(field Package) == vantu-bridge ]] || fail "Package is '$(field Package)'"
[[ $(field Section) == utils ]] || fail "Section is '$(field Section)'"
[[ $(field Architecture) == "$(dpkg --print-architecture)" ]] || fail "Architecture is '$(field Architecture)'"
[[ $(field Maintainer) =~ ^[^\<]+\ \<[^\>]+@[^\>]+\>$ ]] || fail "Maintainer is '$(field Maintainer)', not 'name <email>'"
[[ -n $(field Description) ]] || fail "no Description"

# Unpack and look at what a user would get.
root=$work/root
dpkg-deb --extract "$deb" "$root"
bin=$root/usr/bin

echo "== programs"
linkage=()
for program in vantu-cli vantu-hook-handler; do
  description=$(file -b "$bin/$program")
  echo "$program: $description"
  [[ $description == ELF* ]] || fail "$program is not an ELF executable"
  [[ $description == *"not stripped"* ]] && fail "$program is not stripped"
  readelf --section-headers --wide "$bin/$program" | grep -qF ' .comment ' &&
    fail "$program has a .comment section"
  if [[ $description == *"statically linked"* ]]; then
    linkage+=(static)
  else
    linkage+=(dynamic)
  fi
done
[[ ${linkage[0]} == "${linkage[1]}" ]] || fail "one program is linked statically, the other dynamically"
static=0
[[ ${linkage[0]} == static ]] && static=1
# dpkg-shlibdeps computes the dependencies of dynamically linked programs;
# statically linked ones need none.
depends=$(field Depends)
echo "Depends: ${depends:-(none)}"
if ((static)); then
  [[ -z $depends ]] || fail "statically linked programs, but Depends is '$depends'"
else
  [[ $depends == *libc6* ]] || fail "dynamically linked programs, but Depends lacks libc6: '$depends'"
fi

# The exact contents: both programs, their manual pages, their completions
# for bash, zsh and fish, the copyright, changelog and README files, the lintian override when the programs
# are linked statically, and nothing else (nothing named vantu, no
# demonstration tools, no tests).
echo "== contents (dpkg-deb -c)"
dpkg-deb --contents "$deb" | tee "$work/contents.txt"
awk '$1 !~ /^d/ { print $6 }' "$work/contents.txt" | LC_ALL=C sort >"$work/files.txt"
{
  cat <<'EOF'
./usr/bin/vantu-cli
./usr/bin/vantu-hook-handler
./usr/share/bash-completion/completions/vantu-cli
./usr/share/bash-completion/completions/vantu-hook-handler
./usr/share/doc/vantu-bridge/README.md
./usr/share/doc/vantu-bridge/changelog.gz
./usr/share/doc/vantu-bridge/copyright
./usr/share/fish/vendor_completions.d/vantu-cli.fish
./usr/share/fish/vendor_completions.d/vantu-hook-handler.fish
./usr/share/man/man1/vantu-cli.1.gz
./usr/share/man/man1/vantu-hook-handler.1.gz
./usr/share/zsh/vendor-completions/_vantu-cli
./usr/share/zsh/vendor-completions/_vantu-hook-handler
EOF
  if ((static)); then echo ./usr/share/lintian/overrides/vantu-bridge; fi
} | LC_ALL=C sort >"$work/expected-files.txt"
if ! diff -u "$work/expected-files.txt" "$work/files.txt"; then
  fail "package contents differ from the list above"
fi
awk '$2 != "root/root" { exit 1 }' "$work/contents.txt" || fail "not every entry is owned by root/root"
awk '$6 ~ /\/usr\/bin\/./ && $1 != "-rwxr-xr-x" { exit 1 }' "$work/contents.txt" ||
  fail "programs are not mode 0755"

# The licence, in the machine-readable copyright format: the holder and the
# text of LICENSE, under the name that format gives the MIT licence.
echo "== copyright and changelog"
doc=$root/usr/share/doc/vantu-bridge
copyright=$doc/copyright
[[ $(head -n 1 "$copyright") == "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ]] ||
  fail "copyright does not start with the Format line of the machine-readable format"
holder=$(sed -n 's/^Copyright (c) //p' "$source_dir/LICENSE")
grep -qxF "Copyright: $holder" "$copyright" || fail "copyright lacks 'Copyright: $holder' from LICENSE"
# The stand-alone License paragraph, its continuation lines unindented: " ."
# stands for an empty line, and a line of blanks, which may end a paragraph,
# is shown as an error.
awk 'BEGIN { RS = "" } /^License: Expat\n/ { print }' "$copyright" | tail -n +2 |
  awk '$0 == " ." { print ""; next } /^ .*[^ \t]/ { print substr($0, 2); next } { print "(not a continuation line: \"" $0 "\")" }' \
    >"$work/licence.txt"
sed -n '/^Permission is hereby granted/,$p' "$source_dir/LICENSE" >"$work/licence.expected"
if [[ ! -s $work/licence.txt ]] || ! cmp -s "$work/licence.expected" "$work/licence.txt"; then
  diff -u "$work/licence.expected" "$work/licence.txt" || true
  fail "copyright lacks a 'License: Expat' paragraph holding the licence text of LICENSE"
fi

# The changelog, compressed by gzip -9n (no file name, no time stamp, best
# compression: the header bytes say so), parses as a Debian changelog of this
# very package, version and maintainer.
changelog=$doc/changelog.gz
[[ $(od -An -tx1 -N9 "$changelog" | tr -d ' \n') == 1f8b08000000000002 ]] ||
  fail "changelog.gz was not compressed by gzip -9n: $(od -An -tx1 -N10 "$changelog")"
gzip -dc "$changelog" >"$work/changelog"
if dpkg-parsechangelog -l "$work/changelog" >"$work/parsed.txt" 2>"$work/parse.err" && [[ ! -s $work/parse.err ]]; then
  parsed() { sed -n "s/^$1: //p" "$work/parsed.txt"; }
  for name in Version Maintainer; do
    [[ $(parsed "$name") == "$(field "$name")" ]] ||
      fail "changelog $name is '$(parsed "$name")', the package's is '$(field "$name")'"
  done
  [[ $(parsed Source) == "$(field Package)" ]] || fail "changelog is for '$(parsed Source)'"
else
  cat "$work/parse.err"
  fail "changelog.gz is not a valid Debian changelog"
fi

# Debian's own checker: any error or warning that is not overridden fails.
echo "== lintian"
status=0
lintian --fail-on error,warning --display-info "$deb" || status=$?
[[ $status -eq 0 ]] || fail "lintian exited $status (error or warning tags above)"

# vantu-cli prints its usage text, byte for byte.
cat >"$work/usage.txt" <<'EOF'
Usage: vantu [path] [options]

Open Vantu with a new session in the specified directory.

Arguments:
  [path]                  Directory to open (defaults to current directory)

Options:
  -p, --provider <name>   LLM provider: claude, gemini, codex
  -m, --model <name>      Model to use (e.g., sonnet, opus)
  -h, --help              Show this help message
EOF
status=0
"$bin/vantu-cli" --help >"$work/help.out" 2>"$work/help.err" || status=$?
echo "vantu-cli --help: exit $status"
[[ $status -eq 0 ]] || fail "vantu-cli --help exited $status"
cmp -s "$work/usage.txt" "$work/help.out" || {
  diff -u "$work/usage.txt" "$work/help.out" || true
  fail "vantu-cli --help does not print the usage text"
}
[[ ! -s $work/help.err ]] || fail "vantu-cli --help wrote to standard error"

status=0
"$bin/vantu-cli" --bogus >/dev/null 2>"$work/bad.err" || status=$?
printf 'Unknown option: --bogus\nRun '\''vantu --help'\'' for usage.\n' >"$work/bad.expected"
[[ $status -eq 1 ]] && cmp -s "$work/bad.expected" "$work/bad.err" ||
  fail "vantu-cli --bogus: exit $status, stderr: $(cat "$work/bad.err")"

# Both programs report the package's version.
for program in vantu-cli vantu-hook-handler; do
  version=$("$bin/$program" --version) || fail "$program --version failed"
  [[ $version == "$program $(field Version)" ]] || fail "$program --version printed '$version'"
done

# vantu-hook-handler in status-line mode, against the demonstration's
# stand-in application: the StatusLine event reaches the hook socket, and the
# user's command from settings.json prints the status line. (Status-line mode
# does not touch the debug log in /tmp.)
runtime=$work/tmp/vantu-$(id -u)
mkdir -p "$runtime" "$work/data"
printf '{"originalStatusLine":"printf \\"[%%s]\\" \\"$(cat)\\""}\n' >"$work/data/settings.json"
timeout 30 "$build/bin/stand-in-app" --count 1 --hook "$runtime/hooks.sock" >"$work/app.out" 2>&1 &
app_pid=$!
for _ in $(seq 100); do [[ -S $runtime/hooks.sock ]] && break; sleep 0.05; done
input='{"session_id":"s-1","model":{"id":"m-1"},"context_window":{"context_window_size":1000}}'
status=0
printf ' %s\n' "$input" |
  env -i PATH=/usr/bin:/bin TMPDIR="$work/tmp" VANTU_DATA_DIR="$work/data" \
    "$bin/vantu-hook-handler" statusline >"$work/status.out" 2>"$work/status.err" || status=$?
wait "$app_pid" || true
app_pid=
echo "vantu-hook-handler statusline: exit $status, status line: $(cat "$work/status.out")"
[[ $status -eq 0 ]] || fail "vantu-hook-handler statusline exited $status"
[[ $(cat "$work/status.out") == "[$input]" ]] ||
  fail "status line is '$(cat "$work/status.out")', expected '[$input]'"
grep -qF '{"hook_event_name":"StatusLine","session_id":"s-1","model":"m-1","context_window_size":1000}\n' "$work/app.out" ||
  fail "the stand-in did not receive the StatusLine event: $(cat "$work/app.out")"
grep -qF "sending " "$work/status.err" || fail "no 'sending' line: $(cat "$work/status.err")"

# Manual pages are the ones built (dated and versioned from the release),
# completions and the README the sources, unchanged.
for page in vantu-cli.1 vantu-hook-handler.1; do
  gzip -dc "$root/usr/share/man/man1/$page.gz" | cmp -s - "$build/man/$page" ||
    fail "$page.gz is not $build/man/$page"
done
for command in vantu-cli vantu-hook-handler; do
  cmp -s "$root/usr/share/bash-completion/completions/$command" "$source_dir/completions/$command.bash" ||
    fail "bash completion differs from completions/$command.bash"
  cmp -s "$root/usr/share/zsh/vendor-completions/_$command" "$source_dir/completions/_$command" ||
    fail "zsh completion differs from completions/_$command"
  cmp -s "$root/usr/share/fish/vendor_completions.d/$command.fish" "$source_dir/completions/$command.fish" ||
    fail "fish completion differs from completions/$command.fish"
done
cmp -s "$root/usr/share/doc/vantu-bridge/README.md" "$source_dir/README.md" || fail "README.md differs from the source's"
if ((failures)); then
  echo "package check: $failures failure(s)"
  exit 1
fi
echo "package check: ${deb##*/} passed"
