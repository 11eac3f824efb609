#!/usr/bin/env bash
# check-threads over small planted trees: each way of starting a thread past util::spawn_thread,
# and a thread without a name, is caught and named; util's starter, thread ids, comments and
# tests pass.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# check <case> <expected status> <file under src/> <line>
check() {
  local name=$1 want=$2 file=$3 line=$4
  local src=$work/$name/src
  mkdir -p "$(dirname "$src/$file")"
  printf '%s\n' "$line" >"$src/$file"
  local out status
  out=$(bash "$here/check-threads" "$src" 2>&1)
  status=$?
  if [ "$status" -ne "$want" ]; then
    echo "FAIL $name: gave status $status, expected $want"
    echo "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  elif [ "$want" -ne 0 ] && ! grep -qF "src/$file:1:" <<<"$out"; then
    echo "FAIL $name: the output doesn't name src/$file:1"
    echo "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

check detached 1 app/a.cpp '  std::thread([] { run(); }).detach();'
check named_object 1 app/a.cpp '  std::thread worker([&] { run(); });'
check braces 1 app/a.cpp '  auto t = std::thread{[] { run(); }};'
check jthread 1 cloud/b.cpp '    std::jthread warm([&api] { api.warm_up(); });'
check member 1 dictation/c.h '  std::thread owner_;'
check vector 1 store/d.cpp '  std::vector<std::thread> pool;'
check unnamed 1 ai/e.cpp '  auto t = util::spawn_thread("", 0, [] { run(); });'
check unnamed_detached 1 ai/e.cpp '  (void)util::spawn_detached_thread("", [] { run(); });'
check unnamed_next_line 1 store/h.h $'  auto t = util::spawn_with_result(\n      "", 0, [] { return 1; });'
check block_comment 0 app/a.cpp '  /* joins like std::thread */ Thread t;'
check spawn_thread 0 app/a.cpp '  auto t = util::spawn_thread("jobs", 0, [] { run(); });'
check thread_id 0 shell/f.h '  std::atomic<std::thread::id> main_thread{};'
check concurrency 0 util/g.cpp '  auto n = std::thread::hardware_concurrency();'
check comment 0 app/a.cpp '  Thread t;  // joins like std::jthread'
check starter 0 util/thread.cpp '  std::thread fallback;'
check test_file 0 app/a_test.cpp '  std::thread t([] {});'

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "every case as expected"
