#!/usr/bin/env bash
# The functions setup-deps decides with: the mirror it reads from a machine's apt configuration,
# over sample apt folders; its refusal of an npm tarball whose digest is not the pinned one; the
# dependency cache's default folder; the sqlite3 source package it takes from Debian 13's lists;
# the CPU variant of ggml it picks from the variants' feature checks; and the package names it
# reads for each release.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=setup-deps
source "$here/setup-deps"
set +e

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# check <name> <expected output, or "FAIL" for none>: runs apt_mirror for bookworm over the
# folder $work/<name>, whose files were written beforehand.
check() {
  local name=$1 want=$2 got status
  got=$(apt_mirror "$work/$name" bookworm)
  status=$?
  if [ "$want" = FAIL ]; then
    if [ $status -eq 0 ] || [ -n "$got" ]; then
      echo "FAIL $name: expected no mirror, got '$got' (status $status)"
      failures=$((failures + 1))
      return
    fi
  elif [ $status -ne 0 ] || [ "$got" != "$want" ]; then
    echo "FAIL $name: expected '$want', got '$got' (status $status)"
    failures=$((failures + 1))
    return
  fi
  echo "ok   $name"
}

# put <name> <file under etc/apt>: writes standard input there.
put() {
  mkdir -p "$(dirname "$work/$1/$2")"
  cat > "$work/$1/$2"
}

# deb822: a disabled entry, a source-only entry and a security-only entry come first; the entry
# for the release has comments inside (one within its suites), two URIs on two lines and a
# keyring.
put deb822 sources.list.d/debian.sources <<'EOF'
# The machine's Debian sources.
Types: deb
URIs: http://disabled.example/debian
Suites: bookworm
Components: main
Enabled: no

Types: deb-src
URIs: http://sources-only.example/debian
Suites: bookworm
Components: main

Types: deb
URIs: http://security.example/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb deb-src
# http://dated-copy.example/debian
uris: http://mirror-a.example/debian
 http://mirror-b.example/debian
Suites: bookworm-updates
# note: the release itself is on the next line
  bookworm
Components: main contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
check deb822 "http://mirror-a.example/debian /usr/share/keyrings/debian-archive-keyring.gpg"

# The last entry of a file, with no blank line after it, without Signed-By; a file of another
# release before it counts for nothing.
put deb822-last sources.list.d/a-other.sources <<'EOF'
Types: deb
URIs: http://other.example/debian
Suites: trixie
EOF
printf 'Types: deb\nURIs: mirror+file:///etc/apt/mirrors/debian.list\nSuites: bookworm' \
  > "$work/deb822-last/sources.list.d/b-debian.sources"
check deb822-last "mirror+file:///etc/apt/mirrors/debian.list"

# An inline key is no keyring file: apt's trusted keys check the mirror then.
put deb822-inline-key sources.list.d/debian.sources <<'EOF'
Types: deb
URIs: https://mirror.example/debian
Suites: bookworm
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPLAAABEAC
 -----END PGP PUBLIC KEY BLOCK-----
EOF
check deb822-inline-key "https://mirror.example/debian"

# One-line format: comments, a source line, the security and backports suites, options with
# spaces inside the brackets.
put one-line sources.list <<'EOF'
# deb http://commented.example/debian bookworm main

deb-src http://sources-only.example/debian bookworm main
deb http://security.example/debian-security bookworm-security main
deb http://backports.example/debian bookworm-backports main
deb [ arch=amd64 signed-by=/etc/apt/keyrings/mirror.gpg ] http://mirror.example/debian bookworm main # the mirror
deb http://later.example/debian bookworm main
EOF
check one-line "http://mirror.example/debian /etc/apt/keyrings/mirror.gpg"

# One-line, no options, in a .list file of sources.list.d.
put one-line-parts sources.list.d/debian.list <<'EOF'
deb	http://mirror.example/debian	bookworm main
EOF
check one-line-parts "http://mirror.example/debian"

# deb822 is read before sources.list.
put both sources.list <<'EOF'
deb http://old.example/debian bookworm main
EOF
put both sources.list.d/debian.sources <<'EOF'
Types: deb
URIs: http://new.example/debian
Suites: bookworm
EOF
check both "http://new.example/debian"

# Only security and other releases, or nothing at all: no mirror.
put security-only sources.list.d/debian.sources <<'EOF'
Types: deb
URIs: http://security.example/debian-security
Suites: bookworm-security
EOF
put security-only sources.list <<'EOF'
deb http://security.example/debian-security bookworm-security main
deb http://other.example/debian trixie main
EOF
check security-only FAIL
mkdir -p "$work/empty"
check empty FAIL

# A tarball is taken only with the digest it was pinned by (the registry's integrity form); a
# refusal names the package and both digests.
printf 'package contents\n' > "$work/pkg.tgz"
# The digest of those bytes, worked out once with: openssl dgst -sha512 -binary | base64 -w0
pin=sha512-FXSdPWXa55HerYCgeCwO4HlX4OIVCWE9uqRg7z8QDtfLSroEl0Zr3JnRw4wn1PT0ezm3qI19hEAbkogecN11Ew==
if out=$( (npm_check "$work/pkg.tgz" pkg@1.0.0 "$pin") 2>&1 ); then
  echo "ok   the pinned digest"
else
  echo "FAIL the pinned digest: $out"
  failures=$((failures + 1))
fi
wrong=sha512-AAAA${pin#sha512-????}
if out=$( (npm_check "$work/pkg.tgz" pkg@1.0.0 "$wrong") 2>&1 ); then
  echo "FAIL another digest: taken"
  failures=$((failures + 1))
elif [ "$out" != "setup-deps: error: the npm package pkg@1.0.0 has the digest $pin, but the pinned digest is $wrong: refusing it" ]; then
  echo "FAIL another digest: $out"
  failures=$((failures + 1))
else
  echo "ok   another digest is refused"
fi

# The cache folder by user and environment: root's is the machine's; a user's follows
# XDG_CACHE_HOME when that is absolute, else HOME.
cache_case() {  # cache_case <name> <uid> <HOME> <XDG_CACHE_HOME or "unset"> <expected>
  local got
  if [ "$4" = unset ]; then
    got=$(unset XDG_CACHE_HOME; HOME=$3 default_cache_dir "$2")
  else
    got=$(HOME=$3 XDG_CACHE_HOME=$4 default_cache_dir "$2")
  fi
  if [ "$got" = "$5" ]; then
    echo "ok   cache dir: $1"
  else
    echo "FAIL cache dir: $1: expected '$5', got '$got'"
    failures=$((failures + 1))
  fi
}
cache_case "root" 0 /root /root/.cache /var/cache/quill-deps
cache_case "a user" 1000 /home/ann unset /home/ann/.cache/quill-deps
cache_case "a user's XDG_CACHE_HOME" 1000 /home/ann /data/cache/ /data/cache/quill-deps
cache_case "an empty XDG_CACHE_HOME" 1000 /home/ann "" /home/ann/.cache/quill-deps
cache_case "a relative XDG_CACHE_HOME" 1000 /home/ann cache /home/ann/.cache/quill-deps

# The sqlite3 source package, from apt-cache showsrc's stanzas: the newest Debian revision of the
# pinned upstream version, whose upstream tarball has the pinned digest; else a refusal that
# says what to update.
pin_sha=d0cdd2ece271b29e7ce18095745d892517ee26d0f270065b3a25c2e9eb11639c
other_sha=1111111111111111111111111111111111111111111111111111111111111111
stanza() {  # stanza <debian version> <sha256 of its orig tarball>
  local up=${1%-*}
  up=${up#*:}
  cat <<EOS
Package: sqlite3
Version: $1
Format: 3.0 (quilt)
Files:
 908ae293188a1a7d8b1691625da4134c 5861820 sqlite3_$up.orig-www.tar.xz
 b7908531e276de581710c2619f1e8429 8456776 sqlite3_$up.orig.tar.xz
Checksums-Sha256:
 46e1eec171e11108fc436e45309b635b601029726b6ffd3bf435bb474e511638 2673 sqlite3_$1.dsc
 648df41a8e532882b1905df45919aae4bafaf74c455f66bc86f1f52f45c8b8f0 5861820 sqlite3_$up.orig-www.tar.xz
 $2 8456776 sqlite3_$up.orig.tar.xz
 59d33bc436258603702bb051d645743ab03612b82f79e7c7d638c65127c21261 37084 sqlite3_$1.debian.tar.xz
Homepage: https://www.sqlite.org/

EOS
}
sqlite_case() {  # sqlite_case <name> <expected version, or "FAIL:<words of the message>">; stanzas on stdin
  local got status
  got=$( (sqlite_source_pick 3.46.1 "$pin_sha") 2>&1 )
  status=$?
  case "$2" in
    FAIL:*)
      if [ $status -ne 0 ] && [[ "$got" == *"${2#FAIL:}"* ]]; then
        echo "ok   sqlite source: $1"
      else
        echo "FAIL sqlite source: $1: expected a refusal saying '${2#FAIL:}', got '$got' (status $status)"
        failures=$((failures + 1))
      fi
      ;;
    *)
      if [ $status -eq 0 ] && [ "$got" = "$2" ]; then
        echo "ok   sqlite source: $1"
      else
        echo "FAIL sqlite source: $1: expected '$2', got '$got' (status $status)"
        failures=$((failures + 1))
      fi
      ;;
  esac
}
stanza 3.46.1-7+deb13u2 "$pin_sha" | sqlite_case "the pinned version" 3.46.1-7+deb13u2
# A security update over the same upstream tarball is taken without a change to the pin, in
# whatever order the lists give the revisions (u10 is newer than u9).
{ stanza 3.46.1-7+deb13u9 "$pin_sha"; stanza 3.46.1-7+deb13u10 "$pin_sha"; stanza 3.46.1-7 "$pin_sha"; } \
  | sqlite_case "the newest revision" 3.46.1-7+deb13u10
{ stanza 3.46.1-7 "$pin_sha"; stanza 3.47.2-1 "$other_sha"; } \
  | sqlite_case "another upstream version beside it" 3.46.1-7
stanza 3.46.1-8 "$other_sha" \
  | sqlite_case "a revision with another upstream tarball" \
      "FAIL:sqlite3 3.46.1-8 has the upstream source digest $other_sha, but the pinned digest of sqlite3 3.46.1 is $pin_sha"
stanza 3.47.2-1 "$other_sha" \
  | sqlite_case "only a newer upstream version" \
      "FAIL:Debian 13 no longer has sqlite3 3.46.1 (it has 3.47.2-1): pin the new version in scripts/setup-deps, SQLITE_VERSION and SQLITE_SOURCE_SHA256"
printf '' | sqlite_case "no source package" "FAIL:Debian 13 has no sqlite3 source package"

# The CPU variant: the highest score among the feature checks, none where every one says 0 or
# can't run (a check that crashes counts as 0).
variant_case() {  # variant_case <name> <expected variant, or FAIL> <variant>=<score or "crash">...
  local name=$1 want=$2 dir got status v
  shift 2
  dir=$(mktemp -d "$work/variants.XXXXXX")
  for v in "$@"; do
    if [ "${v#*=}" = crash ]; then
      printf '#!/bin/sh\nkill -ILL $$\n' > "$dir/${v%%=*}"
    else
      printf '#!/bin/sh\necho %s\n' "${v#*=}" > "$dir/${v%%=*}"
    fi
    chmod +x "$dir/${v%%=*}"
  done
  got=$(best_cpu_variant "$dir")
  status=$?
  if { [ "$want" = FAIL ] && [ $status -ne 0 ] && [ -z "$got" ]; } \
     || { [ "$want" != FAIL ] && [ $status -eq 0 ] && [ "$got" = "$want" ]; }; then
    echo "ok   cpu variant: $name"
  else
    echo "FAIL cpu variant: $name: expected '$want', got '$got' (status $status)"
    failures=$((failures + 1))
  fi
}
variant_case "the best that runs" zen4 x64=1 haswell=64 zen4=1984 sapphirerapids=0
# Scores compare as numbers: 64 is not below 1216 because "6" sorts after "1".
variant_case "scores as numbers" cascadelake haswell=64 cascadelake=1216 sse42=5
variant_case "a check that crashes" haswell x64=1 haswell=64 zen4=crash
variant_case "none runs" FAIL zen4=0 sapphirerapids=0 icelake=crash
variant_case "no checks at all" FAIL

# The package lists: a line's first name is Debian 12's; "<release>=<name>" renames it for that
# release and "-" leaves it out; a comment or a "run:" part is no name.
cat > "$work/list.txt" <<'EOF'
# a comment
common
clang-16            trixie=clang-19   # the fuzz compiler
tcl                 trixie=-
-                   trixie=libsqlite3-dev
xdg-utils run: xdg-open (links, trixie=not-a-name)
EOF
lists_case() {  # lists_case <release> <expected names, space separated>
  local got
  got=$(release_packages "$1" "$work/list.txt" | paste -sd' ')
  if [ "$got" = "$2" ]; then
    echo "ok   package names: $1"
  else
    echo "FAIL package names: $1: expected '$2', got '$got'"
    failures=$((failures + 1))
  fi
}
lists_case bookworm "common clang-16 tcl xdg-utils"
lists_case trixie "common clang-19 libsqlite3-dev xdg-utils"
lists_case forky "common clang-16 tcl xdg-utils"

# The release the lists are read for: the machine's own when they know it; for another, the
# newest known one's names where this machine's package lists have them all, else a stop that
# names the missing ones and the command to go on with.
mkdir -p "$work/bin"
cat > "$work/bin/apt-cache" <<'EOF'
#!/bin/sh
# apt-cache policy <name>: a candidate for every name but those in $UNFOUND.
for n in $UNFOUND; do [ "$n" = "$2" ] && { printf '%s:\n  Candidate: (none)\n' "$2"; exit 0; }; done
printf '%s:\n  Candidate: 1.0\n' "$2"
EOF
chmod +x "$work/bin/apt-cache"
release_case() {  # release_case <name> <os-release code name> <unfound names> <expected release or FAIL:<words>>
  local got status
  printf 'ID=debian\nVERSION_CODENAME=%s\n' "$2" > "$work/os-release"
  got=$( (PATH="$work/bin:$PATH" UNFOUND=$3 QUILL_OS_RELEASE="$work/os-release" \
          QUILL_DEBIAN_RELEASE= package_lists_for_release) 2>&1)
  status=$?
  case "$4" in
    FAIL:*)
      if [ $status -ne 0 ] && [[ "$got" == *"${4#FAIL:}"* ]]; then
        echo "ok   release: $1"
      else
        echo "FAIL release: $1: expected a stop saying '${4#FAIL:}', got '$got' (status $status)"
        failures=$((failures + 1))
      fi
      ;;
    *)
      if [ $status -eq 0 ] && [ "$(tail -n1 <<<"$got")" = "$4" ]; then
        echo "ok   release: $1"
      else
        echo "FAIL release: $1: expected '$4', got '$got' (status $status)"
        failures=$((failures + 1))
      fi
      ;;
  esac
}
release_case "Debian 12" bookworm "clang-19" bookworm
release_case "Debian 13" trixie "clang-16" trixie
release_case "an unknown release with every name" forky "" trixie
release_case "an unknown release without two names" forky "clang-19 libclang-rt-19-dev" \
  "FAIL:this machine can't find clang-19 libclang-rt-19-dev: install what takes their place here, then run 'QUILL_DEBIAN_RELEASE=trixie QUILL_SKIP_PACKAGES=\"clang-19 libclang-rt-19-dev\" bash scripts/setup-deps'"

[ $failures -eq 0 ] || { echo "$failures failed"; exit 1; }
