#!/usr/bin/env bash
# The README's "By hand" lines and qevtool tour, run as written (the build
# command left out) in a scratch copy of the clone's layout, with the built
# programs where the README says they are. A line must end with status 0,
# or 1 where its comment says "status 1".
#   readme_test.sh SOURCE_DIR QEVPATCH QEVTOOL
set -uo pipefail
source_dir=$1 qevpatch=$2 qevtool=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/build/release/src" "$work/build/release/tools/qevtool"
ln -s "$qevpatch" "$work/build/release/src/QEVpatch"
ln -s "$qevtool" "$work/build/release/tools/qevtool/qevtool"
cp -r "$source_dir/examples" "$work/examples"

# The first indented block after the first line matching the pattern.
block_after() {
  awk -v pattern="$1" '
    !found && $0 ~ pattern { found = 1; next }
    found && /^    / { started = 1; print substr($0, 5); next }
    started { exit }' "$source_dir/README.md"
}
lines=$( (block_after '^By hand'; block_after '^## qevtool') | grep -v '^cmake ')
[ "$(wc -l <<<"$lines")" -ge 10 ] || { echo "FAIL: the README's command blocks were not found"; exit 1; }

cd "$work" || exit 1
failures=0
while IFS= read -r line; do
  want=0
  [[ $line == *"#"*"status 1"* ]] && want=1
  # In this shell, so that an export carries over to the lines after it.
  eval "$line" >"$work/.output" 2>&1 </dev/null
  got=$?
  if [ $got -ne $want ]; then
    echo "FAIL (status $got, expected $want): $line"
    sed 's/^/    /' "$work/.output"
    failures=$((failures + 1))
  fi
done <<<"$lines"
[ $failures -eq 0 ] && echo "every README line ran as written"
exit $((failures > 0))
