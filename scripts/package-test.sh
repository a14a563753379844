#!/usr/bin/env bash
# Install test of the Debian packages: scripts/package-test.sh [build folder, default build]
# Follows docs/publishing.md as a publisher would: makes a release root and signer with
# scripts/init-release.sh in a private temporary folder, builds packages that trust that root (a
# build folder of their own beside the given one, "<build>-release-test", kept between runs: a new
# root relinks only what embeds it), and checks that they carry no "~dev". The given build folder's
# packages (scripts/package.sh, lintian included) must carry "~dev" and say so, and must hold what
# `cmake --install` lays out; they stay in dist/ for scripts/clean-root-test.sh.
# The release packages are installed with dpkg into a throw-away root with its own package database,
# and the installed starter runs as two throw-away users (numeric ids nobody has) and as root against
# the installed zolm-update-server, which offers 1.0.1, signed by the release signer and made with
# the installed zolm-codesign and zolm-patchmaker from the installed 1.0.0, the route of a publisher
# who has only the packages. Each user's starter installs 1.0.1 into that user's data folder and
# starts it; the installed tree stays as it was. Then the first user's starter installs 1.0.2, signed
# by a second signer issued under the same root after the packages were built, and refuses 1.0.3,
# signed under another root (the build's development root), leaving versions.current and the
# installed version as they were. A private mount namespace shows the root's /opt and /etc/opt at
# their real places, so the starter runs at its installed path and reads the settings template
# through the packaged link. At the end the packages are purged and nothing of theirs may be left in
# the root. The install and the runs need root (dpkg, setpriv, mount); run as another user, the
# script builds and checks the packages as that user and asks sudo for the rest only
# (--packed FOLDER: the packages and keys that the first part left in FOLDER). Leaves no process or
# file behind but the release build folder, and changes nothing in the system's user database.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
# shellcheck source=scripts/lib/starter-user.sh
. scripts/lib/starter-user.sh
started=$SECONDS
fail() { echo "package-test: $*" >&2; exit 1; }
arch="$(dpkg --print-architecture)"
debs_of() { echo dist/zolm-{starter,libraries,tools}_"${1}_${arch}".deb; }

# dev_marks <deb>: the lines of its control data that mark a development build.
dev_marks() { dpkg-deb -f "$1" Version Description | grep -c -e '~dev' -e '^ Development build' || true; }

if [ "${1:-}" != --packed ]; then
  build="${1:-build}"
  [ "$build" != "${build#/}" ] && fail "the build folder must be below the source tree: $build"
  release_build="$build-release-test"
  private="$(mktemp -d)"
  trap 'rm -rf "$private"' EXIT

  echo "== release keys: scripts/init-release.sh =="
  scripts/init-release.sh "$private/keys" | sed 's/^/  | /'
  echo "== packages that trust the release root, built in $release_build =="
  # As docs/publishing.md configures a release build folder.
  cmake -S . -B "$release_build" -G Ninja -DZOLM_BUILD_TESTS=OFF -DZOLM_CODESIGN_ROOTS="$private/keys/root.pem" \
    -DZOLM_CODESIGN_SIGNER_CERT="$private/keys/signer.pem" -DZOLM_CODESIGN_SIGNER_KEY="$private/keys/signer.key" >/dev/null
  t=$SECONDS
  scripts/package.sh "$release_build"
  echo "release packages built in $((SECONDS - t)) s"
  version="$(cat "$release_build/packaging/package-version")"
  [[ "$version" != *~dev* ]] || fail "the release build's version $version is marked ~dev"
  mkdir "$private/debs"
  for deb in $(debs_of "$version"); do
    [ "$(dev_marks "$deb")" -eq 0 ] || fail "$deb calls itself a development build"
    cp "$deb" "$private/debs/"
  done
  echo "$version" > "$private/version"

  echo "== packages of $build (development root) =="
  # The packages, and the check that cmake --install lays out what they hold. As the build's owner, so
  # nothing in the build folder becomes root's.
  scripts/package.sh "$build"
  dev_version="$(cat "$build/packaging/package-version")"
  [[ "$dev_version" == *~dev ]] || fail "the development build's version $dev_version is not marked ~dev"
  for deb in $(debs_of "$dev_version"); do
    [ "$(dev_marks "$deb")" -eq 2 ] || fail "$deb does not say in its version and description that it is a development build"
  done
  echo "== cmake --install lays out what the packages hold =="
  # An install rule without one of the three components would be installed but never packaged.
  DESTDIR="$private/cmake-install" cmake --install "$build" --prefix /usr --strip >/dev/null
  (cd "$private/cmake-install" && find . -mindepth 1 ! -type d | sort) > "$private/installed.txt"
  for deb in $(debs_of "$dev_version"); do dpkg-deb -c "$deb"; done |
    awk '$1 !~ /^d/ {print $6}' | sort > "$private/packaged.txt"
  diff -u "$private/packaged.txt" "$private/installed.txt" || fail "cmake --install and the packages differ"
  rm -rf "$private/cmake-install"
  # The build's development pair: a signer under another root than the release packages trust.
  mkdir "$private/other"
  cp -p "$build/codesign/root.pem" "$build/codesign/signer.pem" "$build/codesign/signer.key" "$private/other/"

  if [ "$(id -u)" -ne 0 ]; then
    echo "package-test: installing and running the packages needs root; asking sudo"
    sudo -- "$root/scripts/package-test.sh" --packed "$private"
  else
    "$root/scripts/package-test.sh" --packed "$private"
  fi
  echo "package-test: passed in $((SECONDS - started)) s"
  exit 0
fi

# ---- The install part, as root: --packed FOLDER ----
[ "$(id -u)" -eq 0 ] || fail "needs root (dpkg --root, setpriv, mount namespaces)"
private="${2:?usage: package-test.sh --packed FOLDER}"
version="$(cat "$private/version")"
keys="$private/keys"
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

echo "== install the release packages into a throw-away root =="
R="$work/root"
mkdir -p "$R/var/lib/dpkg/info" "$R/var/lib/dpkg/updates" "$R/var/lib/dpkg/triggers"
touch "$R/var/lib/dpkg/status" "$R/var/lib/dpkg/available"
chmod 755 "$R"
debs=("$private"/debs/zolm-{starter,libraries,tools}_"${version}_${arch}".deb)
# The root's database knows none of the system's packages, so their dependencies are taken as met.
dpkg --root="$R" --log="$work/dpkg-actions.log" --force-depends -i "${debs[@]}" > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i failed"; }
dpkg --root="$R" -l 'zolm-*' | grep '^ii' | awk '{print "  " $2, $3}'
if [ "$(readlink "$R/opt/quillmoor/start.ini")" != /etc/opt/quillmoor/start.ini ]; then
  fail "/opt/quillmoor/start.ini is not the link to the conffile"
fi
grep -qx /etc/opt/quillmoor/start.ini "$R/var/lib/dpkg/info/zolm-starter.conffiles" || fail "start.ini is no conffile"
snapshot() { (cd "$R" && find opt etc -printf '%M %u %s %p\n' | sort && find opt etc -type f -exec sha256sum {} + | sort); }
snapshot > "$work/tree.before"

# The publisher's steps of docs/publishing.md with only the packages installed: the installed tools,
# whose built-in roots are the release root, and the installed first version as OLD.
tools="$R/opt/quillmoor/lib"
old="$R/opt/quillmoor/VERSIONS/1.0.0"
"$tools/zolm-codesign" verify-manifest --signer "Quillmoor LLC" "$old" >/dev/null ||
  fail "the packaged version does not verify against the installed tools' built-in roots"
# offer <version> <sequence> <from> <signer folder> [zolm-codesign manifest options]: the version
# folder of the packaged program and a notes file, signed by that signer, with the patch from the
# version <from> and the full copy in a new folder of answers, which the server is switched to.
offer() {
  local v="$1" seq="$2" from="$3" signer=(--cert "$4/signer.pem" --key "$4/signer.key"); shift 4
  local folder="$work/offered/$v" answers="$work/answers-$v"
  mkdir -p "$folder" "$answers"
  cp "$old/zolm-demoapp" "$folder/"
  printf 'added in %s\n' "$v" > "$folder/notes.txt"
  "$tools/zolm-codesign" sign "${signer[@]}" "$folder/zolm-demoapp"
  "$tools/zolm-codesign" manifest --product "$product" --version "$v" --sequence "$seq" "${signer[@]}" "$@" "$folder"
  "$tools/zolm-patchmaker" --out "$answers/$(basename "$from").xml" "$from" "$folder"
  "$tools/zolm-patchmaker" --full --out "$answers/full.xml" "$folder"
  ln -sfn "$answers" "$work/served.new"
  mv -T "$work/served.new" "$work/served"
}
# serving <version>: waits until the server's health names that version (it looks at its folder
# each second).
serving() {
  local _
  for _ in $(seq 100); do
    # shellcheck disable=SC2016  # the inner bash expands its own argument
    timeout 5 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$1" && printf "GET /health HTTP/1.0\r\n\r\n" >&3 && cat <&3' \
      sh "$port" 2>/dev/null | grep -q "version $1 generation" && return 0
    sleep 0.1
  done
  fail "the server does not offer $1"
}

echo "== the offered version 1.0.1: the release signer, the installed tools =="
offer 1.0.1 2 "$old" "$keys"
"$tools/zolm-update-server" --versions "$work/served" --port-file "$work/port" --probe-path /probe.txt \
  --probe-body zolm-ok --health-path /health --product "$product" > "$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.1; done
[ -s "$work/port" ] || { cat "$work/server.log"; fail "the update server did not start"; }
port="$(cat "$work/port")"
serving 1.0.1

# The test users are user and group ids that no account and no process has: the starter needs only
# HOME and XDG_RUNTIME_DIR, so the system's user database stays untouched (useradd and userdel
# would leave the users in its backup files).
uid_of() {
  [ "$1" = root ] && { echo 0; return; }
  echo "$((1900000000 + ($$ % 100000) * 2 + $([ "$1" = a ] && echo 0 || echo 1)))"
}

# make_user <a|b|root>: a throw-away user (or root) with a home and a runtime folder in the work
# folder, and a per-user start.ini that points at the local server.
make_user() {
  local name
  name="$(uid_of "$1")"
  if [ "$1" != root ]; then
    if getent passwd "$name" >/dev/null || getent group "$name" >/dev/null || pgrep -u "$name" >/dev/null; then
      fail "the id $name is in use"
    fi
    users+=("$name")
  fi
  make_starter_user "$work/home-$1" "$work/run-$1" "$name" "$product" "$port" 1
}

# run_starter <a|b|root> <log>: the installed starter, as that user, without a display, in a mount
# namespace where /opt and /etc/opt are the throw-away root's, until the application it started
# has spoken; its output goes to the log (by way of the user's home, where the user may write).
run_starter() {
  local name home="$work/home-$1" status=0
  name="$(uid_of "$1")"
  # shellcheck disable=SC2016  # the inner shell expands its own arguments
  unshare --mount --propagation private sh -c '
    mount --bind "$1/opt" /opt && mount --bind "$1/etc/opt" /etc/opt || exit 99
    exec setpriv --reuid="$2" --regid="$2" --clear-groups env -i HOME="$3" XDG_RUNTIME_DIR="$4" \
      PATH=/usr/bin:/bin LANG=C.UTF-8 LOG="$3/starter.log" ARG="package test" /bin/bash -c "$5"
  ' sh "$R" "$name" "$home" "$work/run-$1" "$starter_script" || status=$?
  mv "$home/starter.log" "$2"
  [ "$status" -eq 0 ] || { cat "$2"; fail "the starter of $name failed"; }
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

echo "== a second signer under the same root, issued after the packages were built: 1.0.2 installs =="
scripts/init-release.sh --signer-only "$keys" "$work/keys-2" >/dev/null
offer 1.0.2 3 "$data_a/VERSIONS/1.0.1" "$work/keys-2"
serving 1.0.2
run_starter a "$work/a3.log"
expect_started a "$work/a3.log" 1.0.2
[ "$(cat "$data_a/VERSIONS/1.0.2/notes.txt")" = "added in 1.0.2" ] || fail "VERSIONS/1.0.2 is not the offered version"
[ "$(downloads)" -eq 4 ] || fail "the update to 1.0.2 was not one download"

echo "== a signer under another root (the build's development root): 1.0.3 is refused =="
offer 1.0.3 4 "$data_a/VERSIONS/1.0.2" "$private/other" --roots "$private/other/root.pem"
serving 1.0.3
installed() { (cd "$data_a/VERSIONS" && find . -printf '%M %s %p\n' | sort && find . -type f -exec sha256sum {} + | sort); }
installed > "$work/versions.before"
# The diagnostic log says why: silent, the starter shows the user nothing and starts what it has.
printf '[diagnostics]\nlog=file\n' >> "$data_a/start.ini"
run_starter a "$work/a4.log"
sed 's/^/  | log: /' "$data_a/starter.log"
grep -q 'warning: update: .*сертификат кодовой подписи не выдан доверенным удостоверяющим центром' "$data_a/starter.log" ||
  fail "the starter did not refuse 1.0.3 for its signer's root"
expect_started a "$work/a4.log" 1.0.2
[ "$(downloads)" -eq 5 ] || fail "the starter did not download 1.0.3"
installed > "$work/versions.after"
diff -u "$work/versions.before" "$work/versions.after" || fail "the refused version changed the installed versions"
[ ! -e "$data_a/VERSIONS/1.0.3" ] || fail "the refused version was installed"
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
echo "package-test: the installed packages passed in $((SECONDS - started)) s"
