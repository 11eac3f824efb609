#!/usr/bin/env bash
# check-layers over small planted trees: each upward include form is caught, and what is allowed
# (downward includes, test files, the system's <net/...> headers) passes.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# plant <case> <file under src/> <line>: a fresh tree with util/, net/ and app/ whose file holds
# the one line; the tree is $work/<case>.
plant() {
  local tree=$work/$1
  mkdir -p "$tree/src/util" "$tree/src/net" "$tree/src/app"
  echo '#pragma once' >"$tree/src/app/app.h"
  echo '#pragma once' >"$tree/src/util/util.h"
  mkdir -p "$(dirname "$tree/src/$2")"
  printf '%s\n' "$3" >"$tree/src/$2"
}

# check <case> <file> <line> <expected status>
check() {
  plant "$1" "$2" "$3"
  local out status
  out=$(python3 "$here/check-layers" "$work/$1" 2>&1)
  status=$?
  if [ "$status" -ne "$4" ]; then
    echo "FAIL $1: src/$2 with '$3' gave status $status, expected $4"
    echo "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  elif [ "$4" -eq 1 ] && ! grep -q "src/$2:1: util includes app" <<<"$out"; then
    echo "FAIL $1: the offending line is not named"
    echo "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  fi
}

# Upward includes, one form each.
check quoted util/a.cpp '#include "app/app.h"' 1
check angled util/a.cpp '#include <app/app.h>' 1
check relative util/a.cpp '#include "../app/app.h"' 1
check relative_deeper util/sub/a.cpp '#include "../../app/app.h"' 1
check dotted util/a.cpp '#include "./../app/app.h"' 1
check spaced util/a.cpp '  #  include   "app/app.h"' 1
check name_with_testing_inside util/contesting.cpp '#include "app/app.h"' 1
check cc_file util/a.cc '#include "app/app.h"' 1
check inl_file util/a.inl '#include "app/app.h"' 1
check hpp_file util/a.hpp '#include <app/app.h>' 1
check ipp_file util/a.ipp '#include "../app/app.h"' 1

# What stays allowed.
check downward app/a.cpp '#include "util/util.h"' 0
check downward_relative app/a.cpp '#include "../util/util.h"' 0
check own_folder util/a.cpp '#include "util.h"' 0
check system_net util/a.cpp '#include <net/if.h>' 0
check system_header util/a.cpp '#include <string>' 0
check test_file util/a_test.cpp '#include "app/app.h"' 0
check testing_word util/diarize_testing.h '#include "app/app.h"' 0
check fake_folder util/fake/a.cpp '#include <app/app.h>' 0

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "check-layers: every planted case behaved"
