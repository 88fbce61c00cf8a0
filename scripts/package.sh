#!/usr/bin/env bash
# Builds the Debian package from the release build and checks it: lintian
# reports nothing at its error, warning or info levels (info holds the
# hardening checks), the package holds every file it should, and its
# version is the one the programs and man pages show.
#
#   scripts/package.sh     # leaves build/release/qevpatch_<version>_<arch>.deb
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/deps.sh
qev_install_deps
if ! command -v lintian >/dev/null; then
  qev_apt_install lintian || exit 1
fi

build=build/release
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" >/dev/null
rm -f "$build"/qevpatch_*.deb
if ! log=$(cd "$build" && cpack -G DEB 2>&1); then
  echo "$log" >&2
  exit 1
fi
deb=$(echo "$build"/qevpatch_*.deb)
echo "== $deb"

status=0
fail() {
  echo "FAILED: $*" >&2
  status=1
}

echo "== lintian"
# lintian warns when run as root; that line is not about the package.
lintian --fail-on error,warning,info --info "$deb" 2> >(grep -v 'running with root privileges' >&2) ||
  fail "lintian found problems (above)"

echo "== contents"
contents=$(dpkg-deb -c "$deb" | awk '{ print $6 ($7 ? " " $7 " " $8 : "") }')
for path in ./usr/bin/QEVpatch ./usr/bin/qevtool "./usr/bin/qevpatch -> QEVpatch" \
  ./usr/share/man/man1/QEVpatch.1.gz ./usr/share/man/man1/qevtool.1.gz \
  "./usr/share/man/man1/qevpatch.1.gz -> QEVpatch.1.gz" \
  ./usr/share/doc/qevpatch/copyright ./usr/share/doc/qevpatch/changelog.gz \
  ./usr/share/bash-completion/completions/qevtool; do
  grep -qxF -- "$path" <<<"$contents" || fail "the package lacks $path"
done

echo "== versions"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
version=$(dpkg-deb -f "$deb" Version)
[ "$("$root/usr/bin/qevtool" --version)" = "qevtool $version" ] ||
  fail "qevtool --version does not say $version"
for page in QEVpatch qevtool; do
  zcat "$root/usr/share/man/man1/$page.1.gz" | grep -q "^\.TH .* \"$page $version\"" ||
    fail "$page.1 does not carry version $version"
done
zcat "$root/usr/share/doc/qevpatch/changelog.gz" | head -1 | grep -qF "qevpatch ($version)" ||
  fail "the changelog does not start at version $version"
{ "$root/usr/bin/qevpatch" || true; } | grep -q '^QEVpatch Version' || fail "qevpatch does not run QEVpatch"

[ $status -eq 0 ] && echo "package ok: $deb"
exit $status
