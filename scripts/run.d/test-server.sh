# Sourced by scripts/run. When no speech and account server of its own is configured (no
# server_url, the loopback test server an earlier run set up, or an address on this machine where
# no server of this user answers), starts the loopback test server and points the settings at it, so
# that sign-in and dictation work on one machine; whenever it changes the settings file, the file as
# it was is kept in a copy first, and the script says where. The server keeps its accounts, issued tokens and
# port in a data folder of its own, so a later run comes back on the same address and the stored
# sign-in stays valid. It has no control routes, and it ends with voxlane.
#
# Launch at sign-in: the program's autostart entry then runs the launcher written here
# (VOXLANE_AUTOSTART_EXEC), which starts voxlane as scripts/run does, server first, without the
# set-up and build steps.
_vx_cfg="${XDG_CONFIG_HOME:-$HOME/.config}/voxlane/config.toml"
_vx_data="${XDG_DATA_HOME:-$HOME/.local/share}/voxlane-test-server"
_vx_server="$build/tools/test_server/voxlane-test-server"
# The steps that read and point the settings and probe a server as voxlane itself does.
_vx_steps="$build/tools/run_steps/voxlane-run-steps"
_vx_url=""
# What the settings reader gave ("=" and the address; empty for none): the file is changed only while
# it still gives that.
_vx_was=""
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
  # The server_url the file gives, read by voxlane's own settings reader (whatever its TOML spelling):
  # "=" and the address, nothing when it names none; why, when voxlane cannot read the file (it is
  # left to voxlane then).
  _vx_rc=0
  _vx_url="$("$_vx_steps" settings-server-url "$_vx_cfg" 2>/dev/null)" || _vx_rc=$?
  case "$_vx_rc" in
    0) _vx_was="$_vx_url" _vx_url="${_vx_url#=}" ;;
    3)
      echo "run: voxlane cannot read the settings file $_vx_cfg (${_vx_url:0:300}); it is left as" \
        "it is, and voxlane uses its default settings"
      _vx_url="-" ;;
    *)
      echo "run: the settings file $_vx_cfg cannot be read; it is left as it is" >&2
      exit 1 ;;
  esac
fi

# The number on the first line of a small file of the data folder (its port, its server's process
# id), or nothing; only its start is read.
_vx_number_in() { { head -c 64 -- "$1" 2>/dev/null || :; } | tr -cd '0-9\n' | head -n1; }

# The port the loopback test server last listened on (its own record), and the settings' host and
# port (none when they name no port of their own). Scheme and host names are read in any case
# ("LOCALHOST" is "localhost").
_vx_ours="$(_vx_number_in "$_vx_data/port")"
_vx_lc="${_vx_url,,}"
_vx_hostport="${_vx_lc#http://}"
_vx_hostport="${_vx_hostport%%/*}"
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

# Makes the folder $1 private (700), as voxlane keeps its own, and says so when that changes the
# mode of a folder that was there.
_vx_private_dir() {
  local mode
  if [ -d "$1" ]; then
    mode="$(stat -L -c %a -- "$1")" || return 1
    [ "$mode" = 700 ] && return 0
    chmod 700 -- "$1" || return 1
    echo "run: the folder $1 was mode $mode; it is now 700 (private), as voxlane keeps its folders"
    return 0
  fi
  mkdir -p -- "$1" && chmod 700 -- "$1"
}

# Points the settings' server_url at $1 through voxlane's own settings code: the value is changed
# where it stands (or the key or an [api] table added), everything else of the file stays as it
# was, and the file is replaced as voxlane replaces it, only while it is still the file that was
# read and still gives the address read ($_vx_was): a save made meanwhile is never written over. A
# file that was there is kept in a copy first ($_vx_kept, set then). A link in the file's place is
# replaced by the file, as voxlane's own saves replace it; what it pointed to is left as it was.
# With "check" as $2 only whether that can be done. Says what it did only once it is done.
_vx_set_url() {
  local out rc=0 line mode=""
  if [ "${2:-}" = check ]; then
    out="$("$_vx_steps" point-settings-at "$_vx_cfg" "$1" --was "$_vx_was" --check 2>&1)" && return 0
    echo "run: the settings file $_vx_cfg cannot be pointed at the loopback test server ($out); it is left" \
      "as it is" >&2
    return 1
  fi
  _vx_private_dir "$(dirname "$_vx_cfg")" || {
    echo "run: the folder of $_vx_cfg cannot be made private; the settings file is left as it is" >&2
    return 1
  }
  local link=""
  [ -L "$_vx_cfg" ] && link="$(readlink -- "$_vx_cfg")"
  _vx_kept="$_vx_cfg.replaced-$(date +%s%3N)"
  out="$("$_vx_steps" point-settings-at "$_vx_cfg" "$1" --was "$_vx_was" --keep-as "$_vx_kept" 2>&1)" || rc=$?
  case "$rc" in
    0) ;;
    4)
      echo "run: the settings file $_vx_cfg changed since this script read it ($out); it is left as that" \
        "change made it: run scripts/run again" >&2
      return 1 ;;
    *)
      echo "run: the settings file $_vx_cfg cannot be rewritten ($out); it is left as it is" >&2
      return 1 ;;
  esac
  local kept=""
  while IFS= read -r line; do
    case "$line" in
      "kept "*) kept=1 ;;
      "mode "*) mode="${line#mode }" ;;
    esac
  done <<<"$out"
  [ -n "$kept" ] || _vx_kept=""
  if [ -n "$link" ]; then
    echo "run: $_vx_cfg was a link to $link; voxlane keeps its settings in a file of its own, so the link" \
      "is replaced by that file (what it pointed to is left as it was)"
  fi
  if [ -n "$mode" ]; then
    echo "run: the settings file $_vx_cfg was mode $mode; it is now 600 (private), as voxlane writes it"
  fi
}

_vx_use=""
case "$_vx_lc" in
  "" | http://127.0.0.1:* | http://localhost:*)
    # The address this script wrote for the loopback test server (trailing "/" aside).
    _vx_rest="${_vx_lc#http://"$_vx_hostport"}"
    _vx_is_ours=""
    [ -z "$_vx_ours" ] || [ "$_vx_hostport" != "127.0.0.1:$_vx_ours" ] || [ -n "${_vx_rest//\//}" ] || _vx_is_ours=1
    # An address the test server never had, and a server of this user answers there: the user's own
    # server. voxlane's own request code asks (no proxy for this machine; nothing is sent unless every
    # socket that can take the connection is this account's). One of another account is left alone:
    # the test server takes another port.
    if [ -n "$_vx_url" ] && [ -z "$_vx_is_ours" ] && "$_vx_steps" probe "$_vx_url" >/dev/null 2>&1; then
      echo "run: using the server at $_vx_url"
    elif [ -n "$_vx_is_ours" ] && _vx_ours_running; then
      echo "run: using the loopback test server at $_vx_url"
      _vx_use=1
    else
      _vx_port_args=()
      [ -z "$_vx_port" ] || _vx_port_args=(--port "$_vx_port")
      _vx_private_dir "$_vx_data" || {
        echo "run: the folder $_vx_data cannot be made private" >&2
        exit 1
      }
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
        # Why, as the server found it (in use, or a port this account may not take).
        _vx_why="$(sed -n 's/^test server: port [0-9]* cannot be bound (\(.*\)); listening on another one$/\1/p' \
          "$_vx_data/server.log" 2>/dev/null | head -n1)"
        echo "run: port $_vx_port cannot be bound (${_vx_why:-the loopback test server did not say why}); the" \
          "loopback test server listens at $_vx_new instead"
      fi
      # The file is changed only with a copy of it as it was, and said so once it is written.
      _vx_kept=""
      if [ "$_vx_new" != "$_vx_url" ]; then
        _vx_set_url "$_vx_new" check || exit 1
        _vx_set_url "$_vx_new" || exit 1
        if [ -n "$_vx_url" ] && [ -z "$_vx_is_ours" ]; then
          echo "run: server_url was $_vx_url, where no server of this account answers; it now points at" \
            "the loopback test server, and the settings file as it was is kept in $_vx_kept (copy it back" \
            "to use that address again)"
        elif [ -n "$_vx_kept" ]; then
          echo "run: the settings file now points at the loopback test server; the file as it was is kept in" \
            "$_vx_kept"
        fi
      fi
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
unset _vx_cfg _vx_data _vx_server _vx_steps _vx_url _vx_was _vx_lc _vx_cfg_max _vx_rc _vx_size _vx_ours \
  _vx_hostport _vx_port _vx_rest _vx_is_ours _vx_port_args _vx_pid _vx_new _vx_why _vx_kept _vx_use _vx_launcher
unset -f _vx_number_in _vx_ours_running _vx_private_dir _vx_set_url
