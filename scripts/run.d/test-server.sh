# Sourced by scripts/run. When no speech and account server of its own is configured (no
# server_url, the loopback test server an earlier run set up, or an address on this machine where
# no server of this user answers), starts the loopback test server and points the settings at it, so that sign-in
# and dictation work on one machine. The server keeps its accounts, issued tokens and port in a
# data folder of its own, so a later run comes back on the same address and the stored sign-in
# stays valid. It has no control routes, and it ends with voxlane.
#
# Launch at sign-in: the program's autostart entry then runs the launcher written here
# (VOXLANE_AUTOSTART_EXEC), which starts voxlane as scripts/run does, server first, without the
# set-up and build steps.
_vx_cfg="${XDG_CONFIG_HOME:-$HOME/.config}/voxlane/config.toml"
_vx_data="${XDG_DATA_HOME:-$HOME/.local/share}/voxlane-test-server"
_vx_server="$build/tools/test_server/voxlane-test-server"
_vx_url=""
# No settings file yet is the normal first run.
if [ -f "$_vx_cfg" ]; then
  _vx_url="$(sed -n '/^\[api\]/,/^\[/ s/^server_url[[:space:]]*=[[:space:]]*"\(.*\)"[[:space:]]*$/\1/p' "$_vx_cfg" | head -n1)" || _vx_url=""
fi
# The port the loopback test server last listened on (its own record), and the settings' port.
_vx_ours="$(head -n1 "$_vx_data/port" 2>/dev/null)" || _vx_ours=""
_vx_port="$(printf '%s' "$_vx_url" | sed -n 's|^http://[^:/]*:\([0-9][0-9]*\)/*$|\1|p')"

# Whether the process in the data folder's pid file is a loopback test server serving this data
# folder (so a reused process id or any other program on the port is never taken for it).
_vx_ours_running() {
  local pid exe
  pid="$(head -n1 "$_vx_data/server.pid" 2>/dev/null)" || return 1
  case "$pid" in '' | *[!0-9]*) return 1 ;; esac
  exe="$(readlink "/proc/$pid/exe" 2>/dev/null)" || return 1
  exe="${exe% (deleted)}"
  [ "${exe##*/}" = voxlane-test-server ] || return 1
  tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null |
    awk -v d="$_vx_data" 'prev == "--data-dir" && $0 == d { found = 1 } { prev = $0 } END { exit !found }'
}

# Whether port $1 of this machine has a listener and every listener on it belongs to this user (the
# kernel's socket tables name each socket's owner): another account's is never taken for the
# user's own server, nor sent anything.
_vx_own_listener() {
  local hex tables=() t
  hex="$(printf '%04X' "$1")"
  for t in /proc/net/tcp /proc/net/tcp6; do [ -r "$t" ] && tables+=("$t"); done
  ((${#tables[@]})) || return 1
  awk -v port="$hex" -v me="$(id -u)" '
    FNR > 1 && $4 == "0A" && substr($2, index($2, ":") + 1) == port { n++; if ($8 != me) other = 1 }
    END { exit !(n > 0 && !other) }' "${tables[@]}"
}

# Points the settings' server_url at $1.
_vx_set_url() {
  mkdir -p "$(dirname "$_vx_cfg")" && chmod 700 "$(dirname "$_vx_cfg")"
  if [ ! -f "$_vx_cfg" ]; then
    printf '[api]\nserver_url = "%s"\n' "$1" >"$_vx_cfg"
  elif grep -q '^server_url[[:space:]]*=' "$_vx_cfg"; then
    sed -i "/^\[api\]/,/^\[/ s|^server_url[[:space:]]*=.*|server_url = \"$1\"|" "$_vx_cfg"
  elif grep -q '^\[api\]' "$_vx_cfg"; then
    sed -i "s|^\[api\]$|[api]\nserver_url = \"$1\"|" "$_vx_cfg"
  else
    printf '[api]\nserver_url = "%s"\n\n%s\n' "$1" "$(cat "$_vx_cfg")" >"$_vx_cfg"
  fi
  chmod 600 "$_vx_cfg"
}

_vx_use=""
case "$_vx_url" in
  "" | http://127.0.0.1:* | http://localhost:*)
    _vx_is_ours=""
    [ -z "$_vx_port" ] || [ "$_vx_port" != "$_vx_ours" ] || _vx_is_ours=1
    if [ -n "$_vx_url" ] && [ -z "$_vx_is_ours" ] && _vx_own_listener "${_vx_port:-80}" &&
      [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$_vx_url/" || true)" != 000 ]; then
      # An address the test server never had, and a server of this user answers there: the user's
      # own server. One of another account is left alone: the test server takes another port.
      echo "run: using the server at $_vx_url"
    elif [ -n "$_vx_is_ours" ] && _vx_ours_running; then
      echo "run: using the loopback test server at $_vx_url"
      _vx_use=1
    else
      _vx_port_args=()
      [ -z "$_vx_port" ] || _vx_port_args=(--port "$_vx_port")
      mkdir -p "$_vx_data" && chmod 700 "$_vx_data"
      rm -f "$_vx_data/port.new"
      # With --exit-with-parent it ends with this process, which becomes voxlane.
      "$_vx_server" --data-dir "$_vx_data" "${_vx_port_args[@]}" --port-file "$_vx_data/port.new" \
        --exit-with-parent >"$_vx_data/server.log" 2>&1 &
      _vx_pid=$!
      echo "$_vx_pid" >"$_vx_data/server.pid"
      for _ in $(seq 200); do
        { [ -s "$_vx_data/port.new" ] || ! kill -0 "$_vx_pid" 2>/dev/null; } && break
        sleep 0.05
      done
      if [ ! -s "$_vx_data/port.new" ]; then
        echo "run: the loopback test server did not start (log: $_vx_data/server.log)" >&2
        exit 1
      fi
      mv -f "$_vx_data/port.new" "$_vx_data/port"
      _vx_new="http://127.0.0.1:$(head -n1 "$_vx_data/port")"
      if [ -n "$_vx_port" ] && [ "$_vx_new" != "http://127.0.0.1:$_vx_port" ]; then
        echo "run: port $_vx_port is held by another program, not the loopback test server; it now" \
          "listens at $_vx_new and the settings point there"
      fi
      [ "$_vx_new" = "$_vx_url" ] || _vx_set_url "$_vx_new"
      _vx_url="$_vx_new"
      echo "run: started the loopback test server at $_vx_url (accounts and log in $_vx_data)"
      _vx_use=1
    fi
    ;;
esac
if [ -n "$_vx_use" ]; then
  _vx_launcher="$_vx_data/start-voxlane"
  {
    echo '#!/usr/bin/env bash'
    echo '# Written by scripts/run: the autostart entry of voxlane runs it at sign-in. Starts voxlane as'
    echo '# scripts/run does, with its loopback test server, without the set-up and build steps.'
    printf 'export VOXLANE_RUN_BUILD_DIR=%q\n' "$build"
    printf 'exec %q "$@"\n' "$root/scripts/run"
  } >"$_vx_launcher.new"
  chmod 700 "$_vx_launcher.new" && mv -f "$_vx_launcher.new" "$_vx_launcher"
  export VOXLANE_AUTOSTART_EXEC="$_vx_launcher"
  echo "run: the loopback test server runs as long as voxlane; launch at sign-in starts both"
fi
unset _vx_cfg _vx_data _vx_server _vx_url _vx_ours _vx_is_ours _vx_port _vx_port_args _vx_pid _vx_new _vx_use \
  _vx_launcher
unset -f _vx_ours_running _vx_own_listener _vx_set_url
