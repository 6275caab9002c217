# Sourced by scripts/run. When no speech and account server of its own is configured (no
# server_url, or one on this machine that nothing answers), starts the loopback test server and
# points the settings at it, so that sign-in and dictation work on one machine. The server keeps
# its accounts, issued tokens and port in a data folder of its own, so a later run comes back on the
# same address and the stored sign-in stays valid. It ends with voxlane.
_vx_cfg="${XDG_CONFIG_HOME:-$HOME/.config}/voxlane/config.toml"
_vx_data="${XDG_DATA_HOME:-$HOME/.local/share}/voxlane-test-server"
_vx_url=""
# No settings file yet is the normal first run.
if [ -f "$_vx_cfg" ]; then
  _vx_url="$(sed -n '/^\[api\]/,/^\[/ s/^server_url[[:space:]]*=[[:space:]]*"\(.*\)"[[:space:]]*$/\1/p' "$_vx_cfg" | head -n1)" || _vx_url=""
fi
case "$_vx_url" in
  "" | http://127.0.0.1:* | http://localhost:*)
    _vx_answer=000
    [ -z "$_vx_url" ] || _vx_answer="$(curl -s -o /dev/null -w '%{http_code}' --max-time 2 "$_vx_url/__test/requests")" || true
    if [ "$_vx_answer" = 200 ]; then
      echo "run: using the loopback test server at $_vx_url"
    elif [ "$_vx_answer" != 000 ]; then
      echo "run: using the server at $_vx_url"
    else
      _vx_port_args=()
      _vx_port="$(printf '%s' "$_vx_url" | sed -n 's|^http://[^:/]*:\([0-9][0-9]*\).*$|\1|p')"
      [ -z "$_vx_port" ] || _vx_port_args=(--port "$_vx_port")
      mkdir -p "$_vx_data" && chmod 700 "$_vx_data"
      _vx_port_file="$_vx_data/port"
      rm -f "$_vx_port_file"
      "$build/tools/test_server/voxlane-test-server" --data-dir "$_vx_data" "${_vx_port_args[@]}" \
        --port-file "$_vx_port_file" --exit-with-parent >"$_vx_data/server.log" 2>&1 &
      for _ in $(seq 200); do [ -s "$_vx_port_file" ] && break; sleep 0.05; done
      if [ ! -s "$_vx_port_file" ]; then
        echo "run: the loopback test server did not start (log: $_vx_data/server.log)" >&2
        exit 1
      fi
      _vx_url="http://127.0.0.1:$(head -n1 "$_vx_port_file")"
      mkdir -p "$(dirname "$_vx_cfg")" && chmod 700 "$(dirname "$_vx_cfg")"
      if [ ! -f "$_vx_cfg" ]; then
        printf '[api]\nserver_url = "%s"\n' "$_vx_url" >"$_vx_cfg"
      elif grep -q '^server_url[[:space:]]*=' "$_vx_cfg"; then
        sed -i "/^\[api\]/,/^\[/ s|^server_url[[:space:]]*=.*|server_url = \"$_vx_url\"|" "$_vx_cfg"
      elif grep -q '^\[api\]' "$_vx_cfg"; then
        sed -i "s|^\[api\]$|[api]\nserver_url = \"$_vx_url\"|" "$_vx_cfg"
      else
        printf '[api]\nserver_url = "%s"\n\n%s\n' "$_vx_url" "$(cat "$_vx_cfg")" >"$_vx_cfg"
      fi
      chmod 600 "$_vx_cfg"
      echo "run: started the loopback test server at $_vx_url (accounts and log in $_vx_data)"
    fi
    ;;
esac
unset _vx_cfg _vx_data _vx_url _vx_answer _vx_port _vx_port_args _vx_port_file
