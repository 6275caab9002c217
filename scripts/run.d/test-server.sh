# Sourced by scripts/run. When no speech and account server of its own is configured (no
# server_url, or one on this machine from an earlier run), starts the loopback test server and
# points the settings at it, so that sign-in and dictation work on one machine. It ends with voxlane.
_vx_cfg="${XDG_CONFIG_HOME:-$HOME/.config}/voxlane/config.toml"
_vx_url="$(sed -n '/^\[api\]/,/^\[/ s/^server_url[[:space:]]*=[[:space:]]*"\(.*\)"[[:space:]]*$/\1/p' "$_vx_cfg" 2>/dev/null | head -n1)"
case "$_vx_url" in
  "" | http://127.0.0.1:* | http://localhost:*)
    if [ -n "$_vx_url" ] && curl -s -o /dev/null --max-time 2 "$_vx_url/__test/requests"; then
      echo "run: using the loopback test server at $_vx_url"
    else
      _vx_port_file="$(mktemp)"
      "$root/build/release/tools/test_server/voxlane-test-server" --port-file "$_vx_port_file" --exit-with-parent \
        >"${TMPDIR:-/tmp}/voxlane-test-server.log" 2>&1 &
      for _ in $(seq 100); do [ -s "$_vx_port_file" ] && break; sleep 0.05; done
      _vx_url="http://127.0.0.1:$(head -n1 "$_vx_port_file")"
      rm -f "$_vx_port_file"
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
      echo "run: started the loopback test server at $_vx_url (log: ${TMPDIR:-/tmp}/voxlane-test-server.log)"
    fi
    ;;
esac
unset _vx_cfg _vx_url _vx_port_file
