#!/usr/bin/env bash
# check-layers over small planted trees: each upward include form is caught, and what is allowed
# (downward includes, test code, the system's <net/...> headers) passes. Test code is what the
# build's list of test sources names (and the headers only those include), never a name: a file
# named like a test but built into a library is checked. Then planted lists of links: a program
# library linking one above it is caught, what links down or only tests link passes.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# run_check <case> <expected status> <tree> <text a failing run must name>
# Runs check-layers over the tree and its two lists and counts a wrong status, or a failure that
# doesn't name the planted fault.
run_check() {
  local name=$1 want=$2 tree=$3 needle=$4 out status
  out=$(python3 "$here/check-layers" "$tree" "$tree/test_sources.txt" "$tree/links.txt" 2>&1)
  status=$?
  if [ "$status" -ne "$want" ]; then
    echo "FAIL $name: gave status $status, expected $want"
  elif [ "$want" -eq 1 ] && ! grep -qF "$needle" <<<"$out"; then
    echo "FAIL $name: the planted fault is not named"
  else
    return 0
  fi
  echo "$out" | sed 's/^/    /'
  failures=$((failures + 1))
}

# check <case> <expected status> <file under src/> <line> [<file> <line>]... [-- <test source>...]
# A fresh tree $work/<case> with util/, net/ and app/ whose planted files hold one line each, and
# the list of test sources the build would write for it. Where the run must fail, the first
# planted file must be the one named as reaching upward.
check() {
  local name=$1 want=$2
  shift 2
  local tree=$work/$name first=$1
  mkdir -p "$tree/src/util" "$tree/src/net" "$tree/src/app"
  echo '#pragma once' >"$tree/src/app/app.h"
  echo '#pragma once' >"$tree/src/util/util.h"
  : >"$tree/test_sources.txt"
  : >"$tree/links.txt"
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    mkdir -p "$(dirname "$tree/src/$1")"
    printf '%s\n' "$2" >"$tree/src/$1"
    shift 2
  done
  [ $# -gt 0 ] && shift
  for t in "$@"; do echo "$t" >>"$tree/test_sources.txt"; done
  run_check "$name" "$want" "$tree" "src/$first:1: util includes app"
}

# Upward includes, one form each.
check quoted 1 util/a.cpp '#include "app/app.h"'
check angled 1 util/a.cpp '#include <app/app.h>'
check relative 1 util/a.cpp '#include "../app/app.h"'
check relative_deeper 1 util/sub/a.cpp '#include "../../app/app.h"'
check dotted 1 util/a.cpp '#include "./../app/app.h"'
check spaced 1 util/a.cpp '  #  include   "app/app.h"'
check cc_file 1 util/a.cc '#include "app/app.h"'
check inl_file 1 util/a.inl '#include "app/app.h"'
check hpp_file 1 util/a.hpp '#include <app/app.h>'
check ipp_file 1 util/a.ipp '#include "../app/app.h"'

# Names say nothing: what the build compiles into a library is checked, whatever it is called.
check test_named_in_library 1 util/a_test.cpp '#include "app/app.h"'
check test_switch_in_library 1 util/test_switch.cpp '#include "app/app.h"'
check fake_folder_in_library 1 util/fake/a.cpp '#include <app/app.h>'
check testing_word_included_by_nothing 1 util/diarize_testing.h '#include "app/app.h"'
# A header is test code only when test sources alone include it.
check header_of_program 1 util/h.h '#include "app/app.h"' util/user.cpp '#include "util/h.h"'
check header_of_both 1 util/h.h '#include "app/app.h"' util/user_test.cpp '#include "h.h"' \
  util/user.cpp '#include "util/h.h"' -- util/user_test.cpp
check header_through_header 1 util/h.h '#include "app/app.h"' util/g.h '#include "util/h.h"' \
  util/user.cpp '#include "g.h"' util/user_test.cpp '#include "util/g.h"' -- util/user_test.cpp

# What stays allowed.
check downward 0 app/a.cpp '#include "util/util.h"'
check downward_relative 0 app/a.cpp '#include "../util/util.h"'
check own_folder 0 util/a.cpp '#include "util.h"'
check system_net 0 util/a.cpp '#include <net/if.h>'
check system_header 0 util/a.cpp '#include <string>'
check test_source 0 util/a_test.cpp '#include "app/app.h"' -- util/a_test.cpp
check fake_source 0 util/fake/a.cpp '#include <app/app.h>' -- util/fake/a.cpp
check header_of_test 0 util/h.h '#include "app/app.h"' util/g.h '#include "h.h"' \
  util/user_test.cpp '#include "util/g.h"' -- util/user_test.cpp

# check_links <case> <expected status> <line of links.txt>...
# A tree with util/, net/ and app/ and no includes, whose list of links holds the lines given.
# Where the run must fail, the first line must be the one named as linking upward.
check_links() {
  local name=$1 want=$2
  shift 2
  local tree=$work/links_$name
  mkdir -p "$tree/src/util" "$tree/src/net" "$tree/src/app"
  : >"$tree/test_sources.txt"
  printf '%s\n' "$@" >"$tree/links.txt"
  run_check "links $name" "$want" "$tree" \
    "links.txt:1: util links app (above it): $(cut -d' ' -f1 <<<"$1") links"
}

# A program library linking upward, alone or among allowed links.
check_links upward 1 'quill_util util program quill_app' 'quill_app app program quill_util'
check_links upward_among_others 1 'quill_util util program quill_net quill_app' \
  'quill_net net program' 'quill_app app program'
check_links upward_within_a_folder_library 1 'quill_util_extra util program quill_app_core' \
  'quill_app_core app program'
# What stays allowed: down, within a folder, from test code, to what lies outside src/.
check_links downward 0 'quill_app app program quill_util quill_net' 'quill_util util program' \
  'quill_net net program'
check_links same_folder 0 'quill_util util program quill_util_core' \
  'quill_util_core util program'
check_links test_target 0 'quill_util_tests util test quill_app' 'quill_app app program'
check_links outside_src 0 'quill_util util program quill_test_support GTest::gtest'
# A target in a folder the order doesn't know can't be judged.
check_links unknown_folder 2 'quill_gui gui program quill_util' 'quill_util util program'

# Without the build's lists there is nothing to tell test code or links by.
mkdir -p "$work/unconfigured/src/util"
out=$(python3 "$here/check-layers" "$work/unconfigured" "$work/unconfigured/none.txt" 2>&1)
if [ $? -ne 2 ]; then
  echo "FAIL unconfigured: a tree without its list of test sources did not give status 2"
  echo "$out" | sed 's/^/    /'
  failures=$((failures + 1))
fi
: >"$work/unconfigured/test_sources.txt"
out=$(python3 "$here/check-layers" "$work/unconfigured" "$work/unconfigured/test_sources.txt" \
  "$work/unconfigured/none.txt" 2>&1)
if [ $? -ne 2 ]; then
  echo "FAIL unconfigured: a tree without its list of links did not give status 2"
  echo "$out" | sed 's/^/    /'
  failures=$((failures + 1))
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "check-layers: every planted case behaved"
