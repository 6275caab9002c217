# scripts/test run as root (as CI runs it); sourced by scripts/test, whose $root, cxx_runs,
# sanitizer_options and closing_line it uses. It:
#  1. installs the Debian packages as root, and what set-up puts in the checkout (external/,
#     node_modules/) as the checkout's owner: everything in the checkout stays its owner's;
#  2. makes the system account voxlane-test (home /var/lib/voxlane-test, runtime folder
#     /run/user/UID), or makes the missing home of an existing one; an existing account whose home
#     is not its own is refused, never changed;
#  3. copies the checkout (without build/, test-artifacts/ and .git) into a folder the account owns,
#     one per checkout (its build trees stay between runs), and removes the copies of checkouts that
#     no longer exist;
#  4. runs the whole suite there as that account with a cleared environment;
#  5. runs as root only the C++ cases that skipped for the account, in the account's trees;
#  6. hands this run's results to the checkout's test-artifacts/, as its owner, and prints the
#     closing line over them.
# Root writes only to files it made itself, in a folder of its own: what the account made is read
# as the account, and a link among its results is refused, never followed.

owner_uid="$(stat -c %u "$root")"
owner_gid="$(stat -c %g "$root")"
if [ "$owner_uid" = 0 ]; then
  as_owner() { "$@"; }
else
  owner="$(stat -c %U "$root")"
  if [ "$owner" = UNKNOWN ]; then
    echo "scripts/test: the checkout $root belongs to uid $owner_uid, which has no account; run it as root in a checkout of an account" >&2
    exit 1
  fi
  as_owner() { runuser -u "$owner" -- "$@"; }
  # Root-owned files that runs of older versions of this command left in the checkout go to its
  # owner (only files root made can be root's; a file with a second name is left alone).
  for d in external node_modules test-artifacts build; do
    [ -d "$root/$d" ] && [ ! -L "$root/$d" ] || continue
    find "$root/$d" -xdev -user 0 \( -type d -o -type l -o -links 1 \) -exec chown -h "$owner_uid:$owner_gid" {} +
  done
fi

scripts/setup --packages || exit 1
as_owner scripts/setup || exit 1

# --- the account -------------------------------------------------------------------------------
source "$root/scripts/test.d/account.sh"
prepare_account voxlane-test || exit 1
as_account() { runuser -u "$account" -- "$@"; }

# --- the account's copy ------------------------------------------------------------------------
# One per checkout, named after the checkout's physical path (a checkout reached through a link is
# the same checkout); its build trees stay between runs, so a second run builds only what changed
# (the copy keeps the files' times). Each copy names its checkout in .voxlane-checkout.
copy_of() { printf '%s/checkout-%s' "$home" "$(printf %s "$1" | sha256sum | cut -c1-12)"; }
copy="$(copy_of "$root")"
for old in "$home"/checkout-*; do
  [ -d "$old" ] && [ ! -L "$old" ] && [ "$old" != "$copy" ] || continue
  src="$(as_account head -n1 -- "$old/.voxlane-checkout" 2>/dev/null)"
  if [ -z "$src" ] || [ "$(copy_of "$src")" != "$old" ] || [ ! -f "$src/scripts/test" ]; then
    echo "scripts/test: removing $old, the copy of ${src:-a checkout} that no longer exists"
    as_account rm -rf -- "$old"
  fi
done
echo "scripts/test: copying $root to $copy for $account"
as_account install -d -m 700 -- "$copy" || exit 1
as_account find "$copy" -mindepth 1 -maxdepth 1 ! -name build -exec rm -rf {} + || exit 1
tar -C "$root" --exclude=./build --exclude=./test-artifacts --exclude=./.git -cf - . \
  | as_account tar -C "$copy" -xf - || exit 1
printf '%s\n' "$root" | as_account tee "$copy/.voxlane-checkout" >/dev/null || exit 1

# The account's run sees only what the tests and the build take from the caller's environment. A
# compiler cache's base folder is the copy's parent there, as the checkout's parent is here.
pass=(PATH="$PATH" HOME="$home" USER="$account" LOGNAME="$account" SHELL=/bin/sh
      XDG_RUNTIME_DIR="$runtime" LANG="${LANG:-C.UTF-8}" VOXLANE_TEST_FOR_ROOT=1)
while IFS='=' read -r name _; do
  if [[ "$name" =~ ^(VOXLANE_[A-Z_]+|CMAKE_[A-Z_]+_LAUNCHER|[AULT]SAN_OPTIONS|UBSAN_OPTIONS|CI|TERM|CCACHE_[A-Z_]+)$ ]]; then
    case "$name" in
      CCACHE_BASEDIR) pass+=("CCACHE_BASEDIR=$home") ;;
      # A cache the account cannot write would fail every compile: the account then keeps its own.
      CCACHE_DIR) as_account test -w "$CCACHE_DIR" && pass+=("CCACHE_DIR=$CCACHE_DIR") ;;
      *) pass+=("$name=${!name}") ;;
    esac
  fi
done < <(env)
echo "== the whole suite as the unprivileged account $account (uid $uid)"
status=0
(cd "$copy" && as_account env -i "${pass[@]}" bash scripts/test)
case $? in
  0) ;;
  2) echo "scripts/test: the run as $account stopped before any test ran (see above)" >&2; exit 2 ;;
  *) status=1 ;;
esac

# --- this run's results, in a folder of root's own ---------------------------------------------
stage="$(mktemp -d /tmp/voxlane-test-results.XXXXXX)" || exit 1
trap 'rm -rf "$stage"' EXIT
mkdir "$stage/test-artifacts"
# Each of the account's results is read as the account; anything but a file or a folder is refused.
while IFS= read -r -d '' entry; do
  echo "scripts/test: $copy/$entry is not a plain file or folder; not copied" >&2
  status=1
done < <(cd "$copy" && as_account find test-artifacts -mindepth 1 ! -type f ! -type d -print0)
while IFS= read -r -d '' entry; do
  mkdir -p "$stage/$entry"
done < <(cd "$copy" && as_account find test-artifacts -mindepth 1 -type d -print0)
while IFS= read -r -d '' entry; do
  (cd "$copy" && as_account cat -- "$entry") > "$stage/$entry" || status=1
done < <(cd "$copy" && as_account find test-artifacts -mindepth 1 -type f -print0)

# --- the cases that skipped for the account, again as root -------------------------------------
# In the account's trees, from a test folder of root's own: ctest writes its logs (Testing/) into
# the folder it is given, never into the account's tree.
sanitizer_options || exit 1
for tree in "${cxx_runs[@]}"; do
  mapfile -t names < <(skipped_cases "$stage/test-artifacts/ctest-$tree.txt")
  ((${#names[@]})) || continue
  regex="^($(printf '%s\n' "${names[@]}" | sed 's|[][\.*^$+?(){}|]|\\&|g' | paste -sd'|'))\$"
  echo "== as root, the ${#names[@]} cases of build/$tree that skipped for $account"
  mkdir "$stage/ctest-$tree"
  printf 'subdirs([==[%s]==])\n' "$copy/build/$tree" > "$stage/ctest-$tree/CTestTestfile.cmake"
  (cd "$copy" && "$root/scripts/test-env" ctest --test-dir "$stage/ctest-$tree" --output-on-failure -R "$regex") 2>&1 \
    | tee "$stage/test-artifacts/ctest-root-$tree.txt"
  [ "${PIPESTATUS[0]}" = 0 ] || status=1
done
# What root's cases made in the account's copy is the account's (files made there by root only).
find "$copy" -xdev -user 0 \( -type d -o -type l -o -links 1 \) -exec chown -h "$uid:$gid" {} +

# --- into the checkout, as its owner -----------------------------------------------------------
as_owner rm -rf -- "$root/test-artifacts" 2>/dev/null
if [ -e "$root/test-artifacts" ]; then
  left="$(find "$root/test-artifacts" ! -user "$owner_uid" -print -quit 2>/dev/null)"
  echo "scripts/test: cannot replace $root/test-artifacts${left:+ ($left belongs to $(stat -c %U -- "$left"))};" \
       "this run's results stay out of it" >&2
  status=1
else
  tar -C "$stage" -cf - test-artifacts | as_owner tar -C "$root" --no-same-owner -xf - || status=1
fi
closing_line "$stage/test-artifacts"
exit $status
