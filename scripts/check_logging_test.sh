#!/usr/bin/env bash
# check-logging over small planted trees: each way of logging past util::logger is caught and
# named; sinks made for the registry, the registry itself and tests pass.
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
  out=$(bash "$here/check-logging" "$src" 2>&1)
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

check free_function 1 app/a.cpp '  spdlog::info("startup: {}", x);'
check macro 1 app/a.cpp '  SPDLOG_WARN("x");'
check own_logger 1 app/a.cpp '  auto l = std::make_shared<spdlog::logger>("x", sink);'
check factory 1 shell/b.cpp '  auto l = spdlog::stdout_color_mt("console");'
check file_factory 1 shell/b.cpp '  auto l = spdlog::basic_logger_mt<spdlog::async_factory>("f", p);'
check create 1 shell/b.cpp '  auto l = spdlog::create<spdlog::sinks::null_sink_st>("n");'
check logger_object 1 shell/b.cpp '  spdlog::logger mine("x", sink);'
check module_logger 0 app/a.cpp '  util::logger("app")->info("startup: {}", x);'
check sink 0 app/log_setup.cpp '  auto s = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false);'
check logger_type 0 ai/l.h 'inline std::shared_ptr<spdlog::logger> log() { return util::logger("x"); }'
check registry 0 util/log.cpp '  auto log = std::make_shared<spdlog::logger>(name, r.dispatch);'
check test_file 0 app/a_test.cpp '  spdlog::info("stray {}", 1);'

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "every case as expected"
