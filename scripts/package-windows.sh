#!/usr/bin/env bash
# Builds the Windows zip from the windows tree and checks it: it holds both
# programs, README.txt (Windows line ends) and LICENSE.txt; the programs
# import only DLLs that Windows itself ships; and, run from the unpacked zip
# under wine, they start and show the project's version.
#
#   scripts/package-windows.sh   # leaves build/windows/QEVpatch-<version>-windows-x86_64.zip
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
qev_install_deps
qev_install_windows_deps

build=build/windows
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$(nproc)" >/dev/null
rm -f "$build"/QEVpatch-*.zip
if ! log=$(cd "$build" && cpack -G ZIP 2>&1); then
  echo "$log" >&2
  exit 1
fi
zip=$(echo "$build"/QEVpatch-*.zip)
echo "== $zip ($(stat -c %s "$zip") bytes)"

status=0
fail() {
  echo "FAILED: $*" >&2
  status=1
}

top=$(basename "$zip" .zip)
programs=(QEVpatch.exe)
grep -q '^QEV_BUILD_TOOLS:BOOL=ON' "$build/CMakeCache.txt" && programs+=(qevtool.exe)
contents=$(cmake -E tar tf "$zip")
for file in "${programs[@]}" README.txt LICENSE.txt; do
  grep -qxF "$top/$file" <<<"$contents" || fail "the zip lacks $top/$file"
done

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
(cd "$root" && cmake -E tar xf "$OLDPWD/$zip")
grep -q $'\r$' "$root/$top/README.txt" || fail "README.txt does not have Windows line ends"

echo "== DLLs the programs import"
# Windows' own DLLs: the kernel, the C runtime it ships, the shell (the
# command line's wide-character splitter) and the security API.
system_dlls='^(KERNEL32|msvcrt|SHELL32|ADVAPI32|USER32|ucrtbase|api-ms-win-[a-z0-9-]+)\.dll$'
for program in "${programs[@]}"; do
  dlls=$(x86_64-w64-mingw32-objdump -p "$root/$top/$program" | sed -n 's/^[[:space:]]*DLL Name: //p')
  echo "$program: $(echo $dlls)"
  while read -r dll; do
    grep -qiE "$system_dlls" <<<"$dll" || fail "$program needs $dll, which Windows does not ship"
  done <<<"$dlls"
done

echo "== the unpacked programs under wine"
run() { cmake/wine_run.sh "$PWD/$build/wine" "$@"; }
{ run "$root/$top/QEVpatch.exe" || true; } | grep -q '^QEVpatch Version' ||
  fail "QEVpatch.exe does not show its banner"
if [[ " ${programs[*]} " == *" qevtool.exe "* ]]; then
  version=$(sed -n 's/^project(QEVpatch VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  [ "$(run "$root/$top/qevtool.exe" --version | tr -d '\r')" = "qevtool $version" ] ||
    fail "qevtool.exe --version does not say $version"
fi

[ $status -eq 0 ] && echo "package ok: $zip"
exit $status
