#!/usr/bin/env bash
# The mirror setup-deps reads from a machine's apt configuration, over sample apt folders; and its
# refusal of an npm tarball whose digest is not the pinned one.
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

[ $failures -eq 0 ] || { echo "$failures failed"; exit 1; }
