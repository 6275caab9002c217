# Sourced by scripts/run before voxlane starts: registers voxlane as the handler of "voxlane://"
# links for this user, so that the browser's sign-in callback starts it with the link (the running
# instance then receives the link from that second start).
voxlane_register_scheme() {
  local exe="$root/build/release/voxlane"
  local apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
  local entry="$apps/voxlane-url-handler.desktop"
  mkdir -p "$apps"
  # Exec quoting of the Desktop Entry rules: inside double quotes, \ " ` $ are escaped, and the
  # backslashes doubled once more for the string value; a literal % is written %%.
  local q
  q="$(printf '%s' "$exe" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g' -e 's/%/%%/g')"
  cat > "$entry.tmp" <<DESKTOP
[Desktop Entry]
Type=Application
Name=voxlane
Comment=Opens voxlane links
Exec="$q" %u
Terminal=false
NoDisplay=true
MimeType=x-scheme-handler/voxlane;
DESKTOP
  mv -f "$entry.tmp" "$entry"
  if command -v xdg-mime >/dev/null 2>&1; then
    xdg-mime default voxlane-url-handler.desktop x-scheme-handler/voxlane || true
  else
    # No xdg-utils: set the default in the user's mimeapps.list directly.
    local list="${XDG_CONFIG_HOME:-$HOME/.config}/mimeapps.list"
    mkdir -p "$(dirname "$list")"
    touch "$list"
    if ! grep -q '^x-scheme-handler/voxlane=' "$list"; then
      if grep -q '^\[Default Applications\]' "$list"; then
        sed -i '/^\[Default Applications\]/a x-scheme-handler/voxlane=voxlane-url-handler.desktop' "$list"
      else
        printf '[Default Applications]\nx-scheme-handler/voxlane=voxlane-url-handler.desktop\n' >> "$list"
      fi
    fi
  fi
  command -v update-desktop-database >/dev/null 2>&1 && update-desktop-database -q "$apps" || true
}
voxlane_register_scheme
