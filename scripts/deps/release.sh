# The Debian release a machine runs and the package names the lists in this folder give for it;
# sourced by the set-up, the run-time check and the Debian package.

# The Debian releases the package lists know, oldest first.
KNOWN_RELEASES="bookworm trixie"

# debian_release: the machine's release by its code name (/etc/os-release's VERSION_CODENAME),
# or QUILL_DEBIAN_RELEASE when that is set.
debian_release() {
  if [ -n "${QUILL_DEBIAN_RELEASE:-}" ]; then
    echo "$QUILL_DEBIAN_RELEASE"
    return
  fi
  (. "${QUILL_OS_RELEASE:-/etc/os-release}" 2>/dev/null && echo "${VERSION_CODENAME:-}")
}

# known_release <code name>: whether the package lists know the release.
known_release() {
  [ -n "$1" ] && [[ " $KNOWN_RELEASES " == *" $1 "* ]]
}

# release_packages <release> <list file>...: the Debian packages the lists name for <release>, one
# a line, in the lists' order. A line is "<name> [<release>=<name>]...": the first name is Debian
# 12's and holds for every release but those given after it, where "-" stands for none (a first
# name "-" is none on Debian 12); "#" starts a comment, and a "run:" part ends the names (the
# run-time list's programs).
release_packages() {
  local release=$1
  shift
  awk -v rel="$release" '
    { sub(/#.*/, "") }
    NF == 0 { next }
    {
      name = $1
      for (i = 2; i <= NF && $i != "run:"; i++)
        if (index($i, rel "=") == 1) name = substr($i, length(rel) + 2)
      if (name != "-") print name
    }' "$@"
}

# release_of_lists: the release whose names the lists give here: the machine's own, or the newest
# they know for a release they don't (the set-up checks those names first).
release_of_lists() {
  local release
  release=$(debian_release)
  known_release "$release" && echo "$release" || echo "${KNOWN_RELEASES##* }"
}
