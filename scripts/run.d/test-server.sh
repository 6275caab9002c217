# Sourced by scripts/run. When no speech and account server of its own is configured (no
# server_url, the loopback test server an earlier run set up, or an address on this machine where
# no server of this user answers), starts the loopback test server and points the settings at it, so
# that sign-in and dictation work on one machine; an address the user set is first kept in a copy of
# the settings file, and the script says where. The server keeps its accounts, issued tokens and
# port in a data folder of its own, so a later run comes back on the same address and the stored
# sign-in stays valid. It has no control routes, and it ends with voxlane.
#
# Launch at sign-in: the program's autostart entry then runs the launcher written here
# (VOXLANE_AUTOSTART_EXEC), which starts voxlane as scripts/run does, server first, without the
# set-up and build steps.
_vx_cfg="${XDG_CONFIG_HOME:-$HOME/.config}/voxlane/config.toml"
_vx_data="${XDG_DATA_HOME:-$HOME/.local/share}/voxlane-test-server"
_vx_server="$build/tools/test_server/voxlane-test-server"
_vx_url=""
# voxlane reads no settings file larger than this (4 MiB); neither does this script.
_vx_cfg_max=4194304
# No settings file yet is the normal first run; something else than a file there is never replaced.
if [ ! -f "$_vx_cfg" ] && { [ -e "$_vx_cfg" ] || [ -L "$_vx_cfg" ]; }; then
  echo "run: $_vx_cfg is not a regular file; it is left as it is, and voxlane uses its default settings"
  _vx_url="-"
elif [ -f "$_vx_cfg" ]; then
  _vx_size="$(stat -L -c %s -- "$_vx_cfg" 2>/dev/null)" || _vx_size=0
  if [ "$_vx_size" -gt "$_vx_cfg_max" ]; then
    echo "run: the settings file $_vx_cfg is $_vx_size bytes, more than the $_vx_cfg_max that voxlane reads;" \
      "it is left as it is: move it aside (voxlane then starts from the default settings) or shorten it, and run" \
      "scripts/run again" >&2
    exit 1
  fi
  # server_url of the [api] table: "=" and its value when it is a string without escapes, "?" when
  # it is something else (left to voxlane, never replaced here), nothing when there is none.
  if ! _vx_url="$(head -c "$_vx_cfg_max" -- "$_vx_cfg" | awk '
    /^[[:space:]]*\[/ { api = $0 ~ /^[[:space:]]*\[api\][[:space:]]*(#.*)?$/; next }
    api && !found && /^[[:space:]]*server_url[[:space:]]*=/ {
      found = 1; v = "?"
      if ($0 ~ /^[[:space:]]*server_url[[:space:]]*=[[:space:]]*"[^"\\]*"[[:space:]]*(#.*)?$/ ||
          $0 ~ /^[[:space:]]*server_url[[:space:]]*=[[:space:]]*\047[^\047]*\047[[:space:]]*(#.*)?$/) {
        v = $0; sub(/^[^=]*=[[:space:]]*/, "", v); q = substr(v, 1, 1); v = substr(v, 2)
        v = "=" substr(v, 1, index(v, q) - 1)
      }
    }
    END { if (found) print v }')"; then
    echo "run: the settings file $_vx_cfg cannot be read; it is left as it is" >&2
    exit 1
  fi
  case "$_vx_url" in
    "?")
      echo "run: server_url in $_vx_cfg is not a plain string; voxlane uses the settings as they are"
      _vx_url="-" ;;
    =*) _vx_url="${_vx_url#=}" ;;
  esac
fi

# The number on the first line of a small file of the data folder (its port, its server's process
# id), or nothing; only its start is read.
_vx_number_in() { { head -c 64 -- "$1" 2>/dev/null || :; } | tr -cd '0-9\n' | head -n1; }

# The port the loopback test server last listened on (its own record), and the settings' host and
# port (none when they name no port of their own).
_vx_ours="$(_vx_number_in "$_vx_data/port")"
_vx_hostport="${_vx_url#http://}"
_vx_hostport="${_vx_hostport%%/*}"
_vx_host="${_vx_hostport%%:*}"
_vx_port="${_vx_hostport#*:}"
case "$_vx_port" in '' | *[!0-9]*) _vx_port="" ;; esac

# Whether the process in the data folder's pid file is a loopback test server serving this data
# folder (so a reused process id or any other program on the port is never taken for it).
_vx_ours_running() {
  local pid exe
  pid="$(_vx_number_in "$_vx_data/server.pid")"
  [ -n "$pid" ] || return 1
  exe="$(readlink "/proc/$pid/exe" 2>/dev/null)" || return 1
  exe="${exe% (deleted)}"
  [ "${exe##*/}" = voxlane-test-server ] || return 1
  tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null |
    awk -v d="$_vx_data" 'prev == "--data-dir" && $0 == d { found = 1 } { prev = $0 } END { exit !found }'
}

# Whether a connection to host $1 (127.0.0.1 or localhost, which may be 127.0.0.1 or ::1) at port $2
# reaches a listener of this user only: at least one listener can take it, and every listener that
# can belongs to this user (the kernel names each socket's owner and its IPv6-only flag). Listeners
# of the port on other addresses, or IPv6-only ones for an IPv4 address, cannot take it and do not
# count. Another account's is never taken for the user's own server, nor sent anything.
_vx_own_listener() {
  local addrs="127.0.0.1" lines
  [ "$1" = localhost ] && addrs="127.0.0.1 ::1"
  lines="$(ss -H -t -l -n -e "sport = :$2" 2>/dev/null)" || return 1
  printf '%s\n' "$lines" | awk -v me="$(id -u)" -v addrs="$addrs" '
    function takes(a, v6, v6only, want) {
      if (want ~ /:/) return v6 && (a == want || a == "::")
      if (!v6) return a == want || a == "0.0.0.0"
      return !v6only && (a == "::" || a == "::ffff:" want || a == "::ffff:0.0.0.0")
    }
    NF >= 4 {
      a = $4; sub(/:[0-9]+$/, "", a); sub(/%[^%]*$/, "", a)
      # "*" is the dual-stack wildcard; an IPv6 address comes in brackets.
      v6only = 0; uid = 0
      if (a == "*") a = "::"
      else gsub(/^\[|\]$/, "", a)
      v6 = a ~ /:/
      for (i = 5; i <= NF; i++) {
        if ($i ~ /^uid:[0-9]+$/) uid = substr($i, 5)
        if ($i == "v6only:1") v6only = 1
      }
      n = split(addrs, want, " ")
      for (j = 1; j <= n; j++)
        if (takes(a, v6, v6only, want[j])) { count++; if (uid != me) other = 1 }
    }
    END { exit !(count > 0 && !other) }'
}

# Points the settings' server_url at $1: set first in the [api] table (any other server_url line of
# that table dropped), or in a new [api] table before the first table (or at the end). The file is
# replaced whole; everything else in it stays as it was.
_vx_set_url() {
  local dir new
  dir="$(dirname "$_vx_cfg")"
  mkdir -p "$dir" && chmod 700 "$dir"
  new="$_vx_cfg.run-$$"
  if [ -f "$_vx_cfg" ]; then
    awk -v url="$1" '
      function put() { print "server_url = \"" url "\""; done = 1 }
      function header() { return $0 ~ /^[[:space:]]*\[/ }
      function api_header() { return $0 ~ /^[[:space:]]*\[api\][[:space:]]*(#.*)?$/ }
      NR == FNR { if (api_header()) has_api = 1; next }
      header() {
        if (!has_api && !done) { print "[api]"; put(); print "" }
        api = api_header(); print
        if (api && !done) put()
        next
      }
      api && /^[[:space:]]*server_url[[:space:]]*=/ { next }
      { print }
      END { if (!done) { if (FNR) print ""; print "[api]"; put() } }' "$_vx_cfg" "$_vx_cfg" >"$new" || {
      rm -f "$new"
      echo "run: the settings file $_vx_cfg cannot be rewritten; it is left as it is" >&2
      return 1
    }
  else
    printf '[api]\nserver_url = "%s"\n' "$1" >"$new"
  fi
  chmod 600 "$new" && mv -f "$new" "$_vx_cfg"
}

_vx_use=""
case "$_vx_url" in
  "" | http://127.0.0.1:* | http://localhost:*)
    # The address this script wrote for the loopback test server (trailing "/" aside).
    _vx_rest="${_vx_url#http://"$_vx_hostport"}"
    _vx_is_ours=""
    [ -z "$_vx_ours" ] || [ "$_vx_hostport" != "127.0.0.1:$_vx_ours" ] || [ -n "${_vx_rest//\//}" ] || _vx_is_ours=1
    if [ -n "$_vx_url" ] && [ -z "$_vx_is_ours" ] && _vx_own_listener "$_vx_host" "${_vx_port:-80}" &&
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
      _vx_new="http://127.0.0.1:$(_vx_number_in "$_vx_data/port")"
      if [ -n "$_vx_port" ] && [ "$_vx_new" != "http://127.0.0.1:$_vx_port" ]; then
        echo "run: port $_vx_port is held by another program, not the loopback test server; it now" \
          "listens at $_vx_new and the settings point there"
      fi
      # An address the user set is never replaced without a copy of the settings as they were.
      if [ -n "$_vx_url" ] && [ -z "$_vx_is_ours" ] && [ "$_vx_new" != "$_vx_url" ]; then
        _vx_kept="$_vx_cfg.replaced-$(date +%s%3N)"
        cp -p -- "$_vx_cfg" "$_vx_kept"
        echo "run: server_url was $_vx_url, where no server of this account answers; it now points at" \
          "the loopback test server, and the settings file as it was is kept in $_vx_kept (copy it back" \
          "to use that address again)"
      fi
      if [ "$_vx_new" != "$_vx_url" ]; then _vx_set_url "$_vx_new" || exit 1; fi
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
unset _vx_cfg _vx_data _vx_server _vx_url _vx_cfg_max _vx_size _vx_ours _vx_hostport _vx_host _vx_port _vx_rest \
  _vx_is_ours _vx_port_args _vx_pid _vx_new _vx_kept _vx_use _vx_launcher
unset -f _vx_number_in _vx_ours_running _vx_own_listener _vx_set_url
