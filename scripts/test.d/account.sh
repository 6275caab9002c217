# The unprivileged account of scripts/test's root run; sourced by scripts/test.d/as-root.sh.

# prepare_account NAME: makes the system account NAME (home /var/lib/NAME, runtime folder
# /run/user/UID) on first use, or the missing home of an existing one (a first set-up that failed
# half-way, when useradd could not make it, leaves the account so). An existing account whose home
# is not a folder of its own that only it can change is refused with the reason, and left as it is.
# Sets account, home, uid, gid and runtime.
prepare_account() {
  account="$1"
  local shared
  if ! id -u "$account" >/dev/null 2>&1; then
    echo "scripts/test: making the unprivileged account $account (home /var/lib/$account)"
    useradd --system --user-group --create-home --home-dir "/var/lib/$account" -K HOME_MODE=0700 --shell /usr/sbin/nologin \
      --comment "voxlane tests" "$account" || return 1
  fi
  home="$(getent passwd "$account" | cut -d: -f6)"
  uid="$(id -u "$account")"
  gid="$(id -g "$account")"
  [[ "$home" == /?* ]] || { refuse_home "is not an absolute path"; return 1; }
  if [ ! -e "$home" ] && [ ! -L "$home" ]; then
    echo "scripts/test: $account has no home; making $home"
    mkdir -p -- "$(dirname -- "$home")" && install -d -m 700 -o "$uid" -g "$gid" -- "$home" || return 1
  fi
  if [ -L "$home" ]; then refuse_home "is a link"; return 1; fi
  if [ ! -d "$home" ]; then refuse_home "is not a folder"; return 1; fi
  if [ "$(stat -c %u -- "$home")" != "$uid" ]; then refuse_home "belongs to $(stat -c %U -- "$home")"; return 1; fi
  if (( (8#$(stat -c %a -- "$home") & 8#022) != 0 )); then refuse_home "can be changed by other accounts too"; return 1; fi
  shared="$(getent passwd | awk -F: -v h="$home" -v a="$account" '$6 == h && $1 != a { print $1 }' | paste -sd, -)"
  if [ -n "$shared" ]; then refuse_home "is also the home of $shared"; return 1; fi
  runtime="/run/user/$uid"
  mkdir -p /run/user && install -d -m 700 -o "$uid" -g "$gid" "$runtime"
}

# refuse_home WHY: says why the account's home cannot hold its copy, and what to do.
refuse_home() {
  echo "scripts/test: the account $account exists, but its home '$home' $1. It is left as it is: give" \
       "$account a home of its own (usermod --home /var/lib/$account --move-home $account) or remove" \
       "the account (userdel $account), then run this again." >&2
}
