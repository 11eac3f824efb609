#!/usr/bin/env bash
# check-drawing-mode over small planted trees: each way of changing a view's drawing mode outside
# new_view_settings() is caught and named, and so are a missing new_view_settings() and one that
# no longer sets the policy; the tree as it should be passes.
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# The one place that may set the policy, as src/shell/view_settings.cpp has it.
HOME_FN='WebKitSettings* new_view_settings() {
  WebKitSettings* settings = webkit_settings_new();
  if (!gpu_drawing())
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  return settings;
}'

# check <case> <expected status> <text the output must hold> <file under src/> <content>...
# A fresh tree $work/<case>/src with the planted files (shell/view_settings.cpp holds HOME_FN unless a
# case plants its own).
check() {
  local name=$1 want=$2 says=$3
  shift 3
  local src=$work/$name/src
  mkdir -p "$src/shell"
  printf '%s\n' "$HOME_FN" >"$src/shell/view_settings.cpp"
  while [ $# -gt 0 ]; do
    mkdir -p "$(dirname "$src/$1")"
    printf '%s\n' "$2" >"$src/$1"
    shift 2
  done
  local out status
  out=$(bash "$here/check-drawing-mode" "$src" 2>&1)
  status=$?
  if [ "$status" -ne "$want" ]; then
    echo "FAIL $name: gave status $status, expected $want"
    echo "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  elif ! grep -qF -- "$says" <<<"$out"; then
    echo "FAIL $name: the output does not say \"$says\""
    echo "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  fi
}

SETTER='  webkit_settings_set_hardware_acceleration_policy(s, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);'

check clean 0 'set only in new_view_settings()'
# The setter, the property's name and a live view's new settings, each outside the function.
check setter_elsewhere 1 'src/shell/window.cpp:1:' shell/window.cpp "$SETTER"
check setter_in_header 1 'src/platform/overlay.h:1:' platform/overlay.h "$SETTER"
check setter_in_cc 1 'src/app/a.cc:1:' app/a.cc "$SETTER"
check property_name 1 'src/shell/theme.cpp:1:' shell/theme.cpp \
  '  g_object_set(s, "hardware-acceleration-policy", 1, nullptr);'
check live_view_settings 1 'src/shell/view.cpp:1:' shell/view.cpp \
  '  webkit_web_view_set_settings(view, s);'
# In the home file itself, but after the function's closing brace.
check setter_after_function 1 'src/shell/view_settings.cpp:10:' shell/view_settings.cpp "$HOME_FN

void later(WebKitSettings* s) {
$SETTER
}"
# The property's name inside the function is not the setter either.
check property_inside_function 1 'src/shell/view_settings.cpp:3:' shell/view_settings.cpp \
  'WebKitSettings* new_view_settings() {
  WebKitSettings* settings = webkit_settings_new();
  g_object_set(settings, "hardware-acceleration-policy", 1, nullptr);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  return settings;
}'
# The function gone, or no longer setting the policy.
check no_function 1 'has no new_view_settings()' shell/view_settings.cpp 'void nothing() {}'
check function_sets_nothing 1 'no longer sets the drawing mode' shell/view_settings.cpp \
  'WebKitSettings* new_view_settings() {
  return webkit_settings_new();
}'

if [ "$failures" -ne 0 ]; then
  echo "$failures case(s) failed"
  exit 1
fi
echo "check-drawing-mode: every planted case behaved"
