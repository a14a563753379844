#!/usr/bin/env bash
# Install test of the Debian packages: scripts/package-test.sh [--packed] [build folder, default build]
# Builds the packages (scripts/package.sh, lintian included), installs them with dpkg into a
# throw-away root with its own package database, and runs the installed starter as two throw-away
# users (numeric ids nobody has) against the installed zolm-update-server, which offers 1.0.1 as a
# patch made by the installed zolm-patchmaker. Each user's starter installs 1.0.1 into that user's data folder and
# starts it; the installed tree stays as it was. A private mount namespace shows the root's /opt and
# /etc/opt at their real places, so the starter runs at its installed path and reads the settings
# template through the packaged link. At the end the packages are purged and nothing of theirs may
# be left in the root. The install and the runs need root (dpkg, setpriv, mount); run as another
# user, the script builds and checks the packages as that user and asks sudo for the rest only
# (--packed: the packages in dist/ are built and checked already). Leaves no process or file behind
# and changes nothing in the system's user database.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
packed=0
if [ "${1:-}" = --packed ]; then packed=1; shift; fi
build="${1:-build}"
started=$SECONDS
fail() { echo "package-test: $*" >&2; exit 1; }
[ -d "$build" ] || [ "$packed" -eq 0 ] || fail "no build folder $build"
version=""
arch="$(dpkg --print-architecture)"

# pack_and_compare: the packages, and the check that cmake --install lays out what they hold. Runs as
# the build's owner, so nothing in the build folder becomes root's.
pack_and_compare() {
  scripts/package.sh "$build"
  version="$(cat "$build/packaging/package-version")"
  local cmp
  cmp="$(mktemp -d)"
  echo "== cmake --install lays out what the packages hold =="
  # An install rule without one of the three components would be installed but never packaged.
  DESTDIR="$cmp/cmake-install" cmake --install "$build" --prefix /usr --strip >/dev/null
  (cd "$cmp/cmake-install" && find . -mindepth 1 ! -type d | sort) > "$cmp/installed.txt"
  for deb in dist/zolm-{starter,libraries,tools}_"${version}_${arch}".deb; do dpkg-deb -c "$deb"; done |
    awk '$1 !~ /^d/ {print $6}' | sort > "$cmp/packaged.txt"
  diff -u "$cmp/packaged.txt" "$cmp/installed.txt" || { rm -rf "$cmp"; fail "cmake --install and the packages differ"; }
  rm -rf "$cmp"
}

if [ "$packed" -eq 0 ]; then
  pack_and_compare
  if [ "$(id -u)" -ne 0 ]; then
    echo "package-test: installing and running the packages needs root; asking sudo"
    exec sudo -- "$root/scripts/package-test.sh" --packed "$build"
  fi
fi
[ "$(id -u)" -eq 0 ] || fail "needs root (dpkg --root, setpriv, mount namespaces)"
build="$(cd "$build" && pwd)"
version="$(cat "$build/packaging/package-version")"
product=zolm-demo

# In /tmp, whatever TMPDIR says: the test users must be able to reach their homes below it.
work="$(mktemp -d /tmp/zolm-package-test.XXXXXX)"
chmod 755 "$work"
users=()
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  local user pid
  for user in "${users[@]}"; do
    for pid in $(pgrep -u "$user" || true); do kill -KILL "$pid" 2>/dev/null || true; done
  done
  rm -rf "$work"
}
trap cleanup EXIT

echo "== install into a throw-away root =="
R="$work/root"
mkdir -p "$R/var/lib/dpkg/info" "$R/var/lib/dpkg/updates" "$R/var/lib/dpkg/triggers"
touch "$R/var/lib/dpkg/status" "$R/var/lib/dpkg/available"
chmod 755 "$R"
debs=(dist/zolm-{starter,libraries,tools}_"${version}_${arch}".deb)
# The root's database knows none of the system's packages, so their dependencies are taken as met.
dpkg --root="$R" --log="$work/dpkg-actions.log" --force-depends -i "${debs[@]}" > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i failed"; }
dpkg --root="$R" -l 'zolm-*' | grep '^ii' | awk '{print "  " $2, $3}'
if [ "$(readlink "$R/opt/quillmoor/start.ini")" != /etc/opt/quillmoor/start.ini ]; then
  fail "/opt/quillmoor/start.ini is not the link to the conffile"
fi
grep -qx /etc/opt/quillmoor/start.ini "$R/var/lib/dpkg/info/zolm-starter.conffiles" || fail "start.ini is no conffile"
snapshot() { (cd "$R" && find opt etc -printf '%M %u %s %p\n' | sort && find opt etc -type f -exec sha256sum {} + | sort); }
snapshot > "$work/tree.before"

echo "== the offered version 1.0.1, made with the installed tools =="
tools="$R/opt/quillmoor/lib"
signer_cert="$(sed -n 's/^ZOLM_CODESIGN_SIGNER_CERT:FILEPATH=//p' "$build/CMakeCache.txt")"
signer_key="$(sed -n 's/^ZOLM_CODESIGN_SIGNER_KEY:FILEPATH=//p' "$build/CMakeCache.txt")"
if [ -z "$signer_cert" ] || [ -z "$signer_key" ]; then
  signer_cert="$build/codesign/signer.pem"
  signer_key="$build/codesign/signer.key"
fi
offered="$work/offered/1.0.1"
mkdir -p "$offered" "$work/patches"
cp "$R/opt/quillmoor/VERSIONS/1.0.0/zolm-demoapp" "$offered/"
printf 'added in 1.0.1\n' > "$offered/notes.txt"
"$tools/zolm-codesign" manifest --product "$product" --version 1.0.1 --sequence 2 --cert "$signer_cert" --key "$signer_key" "$offered"
"$tools/zolm-codesign" verify-manifest "$R/opt/quillmoor/VERSIONS/1.0.0" >/dev/null || fail "the packaged version does not verify"
"$tools/zolm-patchmaker" --out "$work/patches/1.0.0.xml" "$R/opt/quillmoor/VERSIONS/1.0.0" "$offered"
"$tools/zolm-patchmaker" --full --out "$work/patches/full.xml" "$offered"
"$tools/zolm-update-server" --versions "$work/patches" --port-file "$work/port" --probe-path /probe.txt \
  --probe-body zolm-ok --product "$product" > "$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || { cat "$work/server.log"; fail "the update server did not start"; }
port="$(cat "$work/port")"

# The test users are user and group ids that no account and no process has: the starter needs only
# HOME and XDG_RUNTIME_DIR, so the system's user database stays untouched (useradd and userdel
# would leave the users in its backup files).
uid_of() {
  [ "$1" = root ] && { echo 0; return; }
  echo "$((1900000000 + ($$ % 100000) * 2 + $([ "$1" = a ] && echo 0 || echo 1)))"
}

# make_user <a|b|root>: a throw-away user (or root) with a home and a runtime folder in the work
# folder, and a per-user start.ini that points at the local server. silent=1: without a display
# every question would be answered No, the download question included.
make_user() {
  local name home="$work/home-$1"
  name="$(uid_of "$1")"
  if [ "$1" != root ]; then
    if getent passwd "$name" >/dev/null || getent group "$name" >/dev/null || pgrep -u "$name" >/dev/null; then
      fail "the id $name is in use"
    fi
    users+=("$name")
  fi
  mkdir -p "$home/.local/share/Quillmoor/$product" "$work/run-$1"
  chmod 700 "$home/.local/share/Quillmoor" "$home/.local/share/Quillmoor/$product" "$work/run-$1"
  cat > "$home/.local/share/Quillmoor/$product/start.ini" <<INI
[proxy]
type=INTERNET_OPEN_TYPE_DIRECT
[probe]
url=http://127.0.0.1:$port/probe.txt
content=zolm-ok
[versions]
url=http://127.0.0.1:$port/RPC2
silent=1
INI
  chown -R "$name:$name" "$home" "$work/run-$1"
  chmod 755 "$home"
}

# run_starter <suffix> <log>: the installed starter, as that user, without a display, in a mount
# namespace where /opt and /etc/opt are the throw-away root's. Waits for the application's output.
run_starter() {
  local name home="$work/home-$1"
  name="$(uid_of "$1")"
  # shellcheck disable=SC2016  # the inner shell expands its own arguments
  unshare --mount --propagation private sh -c '
    mount --bind "$1/opt" /opt && mount --bind "$1/etc/opt" /etc/opt || exit 99
    shift
    exec setpriv --reuid="$1" --regid="$1" --clear-groups \
      env -i HOME="$2" XDG_RUNTIME_DIR="$3" PATH=/usr/bin:/bin LANG=C.UTF-8 /opt/quillmoor/starter "package test"
  ' sh "$R" "$name" "$home" "$work/run-$1" > "$2" 2>&1 || { cat "$2"; fail "the starter of $name failed"; }
  for _ in $(seq 100); do grep -q '^argument 1: \[package test\]$' "$2" && break; sleep 0.1; done
  sed 's/^/  | /' "$2"
}

# expect_started <suffix> <log> <version>: the application of that version ran from that user's folder.
expect_started() {
  local data="$work/home-$1/.local/share/Quillmoor/$product"
  grep -qx "current folder: $data/VERSIONS/$3" "$2" || fail "user $1 did not start $3 from $data/VERSIONS"
  grep -qx "current=$3" "$data/start.ini" || fail "user $1's versions.current is not $3"
}

echo "== first user: the update into the user's folder, then the new version starts =="
make_user a
run_starter a "$work/a1.log"
expect_started a "$work/a1.log" 1.0.1
data_a="$work/home-a/.local/share/Quillmoor/$product"
[ "$(cat "$data_a/VERSIONS/1.0.1/notes.txt")" = "added in 1.0.1" ] || fail "VERSIONS/1.0.1 is not the offered version"
[ -z "$(find "$work/home-a" ! -user "$(uid_of a)")" ] || fail "files in the first user's home that are not the user's"
downloads() { grep -c 'Versions.GetPatch(' "$work/server.log" || true; }
[ "$(downloads)" -eq 1 ] || fail "the first user's update was not one download"
echo "== first user again: nothing to update, 1.0.1 starts =="
run_starter a "$work/a2.log"
expect_started a "$work/a2.log" 1.0.1
[ "$(downloads)" -eq 1 ] || fail "the second start downloaded again"
cp "$data_a/start.ini" "$work/a.ini"
echo "== second user: own settings and versions =="
make_user b
run_starter b "$work/b1.log"
expect_started b "$work/b1.log" 1.0.1
data_b="$work/home-b/.local/share/Quillmoor/$product"
[ "$(cat "$data_b/VERSIONS/1.0.1/notes.txt")" = "added in 1.0.1" ] || fail "the second user's 1.0.1 is not the offered version"
[ -z "$(find "$work/home-b" ! -user "$(uid_of b)")" ] || fail "files in the second user's home that are not the user's"
[ "$(downloads)" -eq 2 ] || fail "the second user's update was not a download of its own"
cmp -s "$data_a/start.ini" "$work/a.ini" || fail "the second user's start changed the first user's settings"
echo "== root: the packaged settings mark the installation read-only, so root too updates in its own folder =="
make_user root
run_starter root "$work/root1.log"
expect_started root "$work/root1.log" 1.0.1
grep -q '^Предупреждение: стартер запущен от имени root; установка в "/opt/quillmoor/" не изменяется' "$work/root1.log" ||
  fail "no warning for root"
[ "$(downloads)" -eq 3 ] || fail "root's update was not a download of its own"
echo "server:"; sed 's/^/  | /' "$work/server.log"

snapshot > "$work/tree.after"
diff -u "$work/tree.before" "$work/tree.after" || fail "the installed tree changed while users ran the starter"
for user in "${users[@]}"; do
  left="$(find /dev/shm /tmp -maxdepth 1 -user "$user")"
  [ -z "$left" ] || fail "$user left these behind: $left"
done

echo "== purge =="
dpkg --root="$R" --log="$work/dpkg-actions.log" --purge zolm-tools zolm-libraries zolm-starter > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg --purge failed"; }
left="$(cd "$R" && find . -mindepth 1 ! -path './var' ! -path './var/lib' ! -path './var/lib/dpkg' ! -path './var/lib/dpkg/*')"
[ -z "$left" ] || fail "left in the root after the purge: $left"
left="$(find "$R/var/lib/dpkg/info" -name 'zolm-*')"
[ -z "$left" ] || fail "left in the package database after the purge: $left"
for data in "$data_a" "$data_b"; do
  if [ ! -f "$data/start.ini" ] || [ ! -f "$data/VERSIONS/1.0.1/zolm-manifest" ]; then fail "the purge touched $data"; fi
done
echo "nothing of the packages is left; the users' folders keep their settings and versions"
echo "package-test: passed in $((SECONDS - started)) s"
