#!/usr/bin/env bash
# `quill --uninstall` of an installed copy, run for real in a home of its own (HOME and the XDG
# folders; nothing runs there, so no display is needed; QUILL_ALLOW_ROOT as test runs may be
# root's):
#  - a user's install folder registered as `make install` does it (the desktop entry, the icon,
#    the larkwell: link default), with launch at login on, an AI application's MCP entry for it
#    and data and a log: every registration (GNOME's keyboard shortcuts too) and the folder go,
#    the data folder, the log and the cache stay, each named with the command that removes them
#    (the program is gone, so --delete-data can't be asked for later), every line is one of the
#    uninstall's own (no log line beside them), and what isn't Quill's stays (another program's
#    link default, another MCP server, a shortcut of the user's or of another copy, one of the
#    user's under a quill- path);
#  - with --delete-data: the data, log and cache folders go too, and a mimeapps.list group that
#    held only Quill's link default goes with it;
#  - a copy whose entries start another copy that is still there: the entries stay, its folder
#    goes;
#  - the Debian package's copy: its folder stays (the package manager's), its user's launch at
#    login goes;
#  - other arguments: refused, nothing removed.
#
#   check_uninstall.sh <install folder>
set -uo pipefail
folder=$1
failures=0
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
id=com.larkwell.quill

# home <name>: a fresh home in $tmp/<name> with Quill installed into its ~/.local/lib/quill and
# registered, launch at login on, Claude's MCP entry for it, data, a log and a cache.
home() {
  H=$tmp/$1
  exe=$H/.local/lib/quill/quill
  mkdir -p "$H/.local/lib" "$H/.config/autostart" "$H/.config/Claude" "$H/.local/share/$id" \
    "$H/.local/state/$id" "$H/.cache/$id/webkit"
  cp -a "$folder" "$H/.local/lib/quill"
  printf '[Default Applications]\nx-scheme-handler/http=browser.desktop\n' > "$H/.config/mimeapps.list"
  run bash "$H/.local/lib/quill/share/quill/install-desktop-entry" "$exe" >/dev/null
  autostart "$exe"
  cat > "$H/.config/Claude/claude_desktop_config.json" <<EOF
{"mcpServers": {"other": {"command": "/usr/bin/other"}, "quill": {"command": "$exe", "args": ["--mcp"]}}}
EOF
  echo '{}' > "$H/.local/share/$id/settings.json"
  echo 'a line' > "$H/.local/state/$id/larkwell.log"
}
autostart() {
  printf '[Desktop Entry]\nType=Application\nName=Quill\nTryExec=%s\nExec=%s\n' "$1" "$1" \
    > "$H/.config/autostart/$id.desktop"
}
run() {
  env -i HOME="$H" PATH=/usr/bin:/bin XDG_DATA_HOME="$H/.local/share" XDG_CONFIG_HOME="$H/.config" \
    XDG_STATE_HOME="$H/.local/state" XDG_CACHE_HOME="$H/.cache" XDG_RUNTIME_DIR="$H/run" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$H/no-bus" GSETTINGS_BACKEND=keyfile QUILL_ALLOW_ROOT=1 "$@"
}
# GNOME's custom keyboard shortcuts in the home's keyfile: shortcut <path word> <command>, and the
# paths listed. The command goes as a GVariant text in double quotes (one in single quotes ends
# at the program's quote).
keys=org.gnome.settings-daemon.plugins.media-keys
keys_dir=/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings
shortcut() {
  run gsettings set "$keys.custom-keybinding:$keys_dir/$1/" command "\"$2\"" \
    && [ "$(run gsettings get "$keys.custom-keybinding:$keys_dir/$1/" command)" != "''" ] \
    || fail "the shortcut $1 was not set to $2"
  run gsettings set "$keys.custom-keybinding:$keys_dir/$1/" binding '<Super>q'
}
have_gnome_keys() { run gsettings list-keys "$keys" >/dev/null 2>&1; }
gone() { [ ! -e "$1" ] || fail "$2: $1 is still there"; }
there() { [ -e "$1" ] || fail "$2: $1 is gone"; }
apps=.local/share/applications/$id.desktop
icon=.local/share/icons/hicolor/512x512/apps/$id.png

home plain
grep -q "x-scheme-handler/larkwell=$id.desktop" "$H/.config/mimeapps.list" \
  || fail "install-desktop-entry made no link default: $(cat "$H/.config/mimeapps.list")"
# Quill's shortcuts for this copy and for one gone go; one for another copy and the user's own stay.
if have_gnome_keys; then
  shortcut quill-this "'$exe' --shortcut ctrl+shift+space"
  shortcut quill-gone "'$H/gone/quill' --shortcut ctrl+shift+n"
  shortcut quill-other "/usr/bin/true --shortcut ctrl+shift+j"
  shortcut custom0 "gnome-terminal"
  shortcut quill-mine "xterm -e top"
  run gsettings set "$keys" custom-keybindings \
    "['$keys_dir/custom0/', '$keys_dir/quill-this/', '$keys_dir/quill-gone/', '$keys_dir/quill-other/', '$keys_dir/quill-mine/']"
fi
said=$(run "$exe" --uninstall 2>&1) || fail "plain: the uninstall failed: $said"
if have_gnome_keys; then
  listed=$(run gsettings get "$keys" custom-keybindings)
  [ "$listed" = "['$keys_dir/custom0/', '$keys_dir/quill-other/', '$keys_dir/quill-mine/']" ] \
    || fail "plain: GNOME's shortcuts after the uninstall: $listed"
  grep -q "removed Quill's 2 GNOME keyboard shortcuts" <<<"$said" || fail "plain: $said"
else
  echo "note: GNOME's keyboard shortcut schema is not installed, its shortcuts not checked"
fi
for f in .local/lib/quill "$apps" "$icon" ".config/autostart/$id.desktop"; do gone "$H/$f" plain; done
grep -q larkwell "$H/.config/mimeapps.list" && fail "plain: the link default stays: $(cat "$H/.config/mimeapps.list")"
grep -q 'x-scheme-handler/http=browser.desktop' "$H/.config/mimeapps.list" || fail "plain: another program's default went"
claude=$(cat "$H/.config/Claude/claude_desktop_config.json")
grep -q '"quill"' <<<"$claude" && fail "plain: Claude still starts the copy: $claude"
grep -q '"other"' <<<"$claude" || fail "plain: another MCP server went: $claude"
there "$H/.local/share/$id/settings.json" plain
there "$H/.local/state/$id/larkwell.log" plain
for f in ".local/share/$id" ".local/state/$id" ".cache/$id"; do
  grep -qF ": $H/$f" <<<"$said" || fail "plain: $f is not named among what stays: $said"
done
grep -q 'your sign-in, in the keyring' <<<"$said" || fail "plain: the sign-in is not named: $said"
grep -q "secret-tool clear service $id account cognito-refresh" <<<"$said" \
  || fail "plain: no command removes the sign-in: $said"
grep -q 'Quill is uninstalled' <<<"$said" || fail "plain: $said"
strays=$(grep -v '^quill: ' <<<"$said") && fail "plain: lines not the uninstall's own: $strays"
# The command it gives removes what stays.
remove=$(sed -n 's/^quill: to remove them too: //p' <<<"$said")
[ -n "$remove" ] && run bash -c "$remove" || fail "plain: no command to remove what stays: $said"
for f in ".local/share/$id" ".local/state/$id" ".cache/$id"; do gone "$H/$f" "plain, its command"; done
[ $failures -eq 0 ] && echo "ok: plain"

home data
printf '[Default Applications]\nx-scheme-handler/larkwell=%s.desktop\n' "$id" > "$H/.config/mimeapps.list"
said=$(run "$exe" --uninstall --delete-data 2>&1) || fail "data: the uninstall failed: $said"
for f in .local/lib/quill "$apps" ".local/share/$id" ".local/state/$id" ".cache/$id"; do gone "$H/$f" data; done
grep -q . "$H/.config/mimeapps.list" && fail "data: mimeapps.list keeps: $(cat "$H/.config/mimeapps.list")"
grep -q 'these stay' <<<"$said" && fail "data: something is said to stay: $said"
[ $failures -eq 0 ] && echo "ok: data"

# The entries were written by another copy that is still installed.
home other
mkdir -p "$H/elsewhere" && cp -a "$folder" "$H/elsewhere/quill"
other=$H/elsewhere/quill/quill
run bash "$H/elsewhere/quill/share/quill/install-desktop-entry" "$other" >/dev/null \
  || fail "other: the other copy was not registered"
autostart "$other"
said=$(run "$exe" --uninstall 2>&1) || fail "other: the uninstall failed: $said"
gone "$H/.local/lib/quill" other
for f in "$apps" "$icon" ".config/autostart/$id.desktop"; do there "$H/$f" other; done
grep -q "x-scheme-handler/larkwell=$id.desktop" "$H/.config/mimeapps.list" || fail "other: the link default went"
[ $failures -eq 0 ] && echo "ok: other"

home package
printf '{"version": "1.5.5", "kind": "package"}\n' > "$H/.local/lib/quill/install.json"
said=$(run "$exe" --uninstall 2>&1) || fail "package: the uninstall failed: $said"
there "$exe" package
gone "$H/.config/autostart/$id.desktop" package
grep -q 'sudo apt remove quill' <<<"$said" || fail "package: $said"
[ $failures -eq 0 ] && echo "ok: package"

home arguments
said=$(run "$exe" --uninstall --everything 2>&1)
[ $? -eq 2 ] || fail "arguments: --everything was taken: $said"
there "$exe" arguments
there "$H/$apps" arguments

[ $failures -eq 0 ] || { echo "$failures failed"; exit 1; }
echo ok
