#!/usr/bin/env bash
# The Debian package of an install folder (scripts/package-deb): its control data (the
# dependencies are scripts/deps/runtime.txt by this release's names, and its package lists can satisfy them, as
# apt's simulation of `apt install ./quill_*.deb` shows without installing anything), its tree
# (/opt/quill for all users, the desktop entry that desktop-file-validate takes, `quill` on the
# PATH), lintian with no error or warning but for the folder in /opt that is the design, an
# install and removal by dpkg in a private root with other files in /opt (nothing left of the
# package, no warning), and the tree unpacked with dpkg -x into <out>/root; <out>/root-testing is
# the same tree with the test form of the desktop half, which install.deb_whole drives.
#
#   check_deb.sh <build folder> <install folder> <out folder>
set -uo pipefail
build=$1 folder=$2 out=$3
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
scripts=$here/../../scripts
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

rm -rf "$out"
# gzip: the test's package is made quickly; `make deb` compresses with xz.
bash "$scripts/package-deb" --build "$build" --folder "$folder" --out "$out" --compression gzip \
  || { echo "FAIL the package was not made"; exit 1; }
deb=$(ls "$out"/quill_*.deb)

field() { dpkg-deb -f "$deb" "$1"; }
# shellcheck source=../../scripts/deps/release.sh
source "$scripts/deps/release.sh"
want=$(release_packages "$(release_of_lists)" "$scripts/deps/runtime.txt" | sort | paste -sd' ')
got=$(field Depends | tr -d ' ' | tr ',' '\n' | sort | paste -sd' ')
[ "$got" = "$want" ] || fail "Depends: $got, but the run-time list is: $want"
[ "$(field Package)" = quill ] || fail "Package: $(field Package)"
version=$(sed -n 's/.*"version": *"\([^"]*\)".*/\1/p' "$folder/install.json")
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), the folder's: $version"

contents=$(dpkg-deb -c "$deb")
for path in ./opt/quill/quill ./opt/quill/libquill-desktop.so ./opt/quill/lib/libonnxruntime.so.1 \
            ./opt/quill/lib/libwhisper.so.1 ./usr/share/applications/com.larkwell.quill.desktop \
            ./usr/share/icons/hicolor/512x512/apps/com.larkwell.quill.png \
            ./usr/share/doc/quill/copyright; do
  grep -q " $path\$" <<<"$contents" || fail "the package has no $path"
done
grep -q ' ./usr/bin/quill -> /opt/quill/quill$' <<<"$contents" || fail "no /usr/bin/quill"
# /opt is the system's: a package that lists it is taken for its owner when it is removed.
grep -q ' ./opt/$' <<<"$contents" && fail "the package lists /opt itself"
others=$(grep -v ' root/root ' <<<"$contents")
[ -z "$others" ] || fail "files not owned by root: $(head -3 <<<"$others")"
writable=$(grep '^-....w\|^-.......w' <<<"$contents")
[ -z "$writable" ] || fail "files others may write: $(head -3 <<<"$writable")"

dpkg-deb -x "$deb" "$out/root"
entry=$out/root/usr/share/applications/com.larkwell.quill.desktop
desktop-file-validate "$entry" || fail "desktop-file-validate refuses the entry"
grep -qx 'Exec=/opt/quill/quill %u' "$entry" || fail "the entry's Exec: $(grep '^Exec=' "$entry")"
grep -qx 'TryExec=/opt/quill/quill' "$entry" || fail "the entry's TryExec: $(grep '^TryExec=' "$entry")"
[ "$(cat "$out/root/opt/quill/install.json")" = "{\"version\": \"$version\", \"kind\": \"package\"}" ] \
  || fail "the package's install.json: $(cat "$out/root/opt/quill/install.json")"

# lintian, with the package's own overrides: the folder in /opt is the design.
if command -v lintian >/dev/null; then
  # lintian leaves its ELF cache (mldbm-elf-*) in TMPDIR: a folder of its own takes it.
  lintian_tmp=$(mktemp -d)
  tags=$(TMPDIR=$lintian_tmp lintian --fail-on error,warning "$deb" 2>/dev/null) \
    || fail "lintian: $(grep -E '^(E|W):' <<<"$tags" | sed 's/ \[.*//' | sort | uniq -c)"
  rm -rf "$lintian_tmp"
else
  fail "no lintian here (scripts/deps/apt-release.txt)"
fi

# dpkg installs and removes it in a root of its own, where /opt holds another program's folder:
# the removal leaves that folder and nothing of the package, and warns of nothing. Dependencies
# are the system's business, not this root's.
if [ "$(id -u)" -eq 0 ]; then
  proot=$out/dpkg-root
  mkdir -p "$proot"/var/lib/dpkg/{info,updates,triggers} "$proot/opt/other" "$proot/usr"
  touch "$proot/var/lib/dpkg/status" "$proot/var/lib/dpkg/available" "$proot/opt/other/file"
  said=$(dpkg --root="$proot" --force-depends -i "$deb" 2>&1) || fail "dpkg -i: $said"
  [ -x "$proot/opt/quill/quill" ] || fail "dpkg -i left no /opt/quill/quill"
  said=$(dpkg --root="$proot" -r quill 2>&1) || fail "dpkg -r: $said"
  grep -qi 'warning' <<<"$said" && fail "dpkg -r warns: $(grep -i warning <<<"$said")"
  [ -e "$proot/opt/quill" ] && fail "dpkg -r left /opt/quill: $(find "$proot/opt/quill" | head -3)"
  [ -f "$proot/opt/other/file" ] || fail "dpkg -r took another program's folder in /opt"
  rm -rf "$proot"
fi

# What apt would do on this machine: every dependency resolves, nothing is installed.
if [ "$(id -u)" -eq 0 ]; then
  sim=$(apt-get -s -o Debug::NoLocking=1 install "$deb" 2>&1) || fail "apt can't install the package: $sim"
  grep -q '^Inst quill ' <<<"$sim" || fail "apt's simulation installs no quill: $sim"
fi
# The unpacked tree with the test form of the desktop half, which the flow drives.
cp -a "$out/root" "$out/root-testing"
cmake --install "$build" --prefix "$out/root-testing/opt/quill" --component testing --strip >/dev/null ||
  fail "the test form doesn't install over the package's tree"
echo "$(du -h "$deb" | cut -f1) package"
[ $failures -eq 0 ] || { echo "$failures failed"; exit 1; }
echo ok
