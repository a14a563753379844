#!/usr/bin/env bash
# Clean-root install test: scripts/clean-root-test.sh [build folder, default build]
# Installs the three packages of dist/ (scripts/package.sh) with apt into a minimal Debian 12 root
# made by mmdebstrap from the Debian archive this machine's apt uses, so exactly their declared
# dependencies arrive (no recommendations), and uses them there as a user would:
#  - the installed zolm-update-server offers 1.0.1, made with the installed zolm-codesign and
#    zolm-patchmaker; the installed starter updates a user to it and starts it without a display;
#  - a second user's starter runs on an X server (Xvfb on this machine, its socket shown in the
#    root): the download question is photographed and must show text, is answered through the
#    window system, and 1.0.1 starts;
#  - a GOST key's life with zolm-host through both provider plug-ins (the openssl command of this
#    machine plays the CA and checks the signatures), and a signature through zolm_ukep.so of a
#    key made with zolm-csp.
# The root is removed at the end. Its base (mmdebstrap's "apt" variant, with the package lists) is
# kept as a tarball in /var/cache/zolm/clean-root (ZOLM_CLEAN_ROOT_CACHE), keyed by the archive, the
# release and this script's bootstrap options and made again after 7 days (or once apt cannot fetch
# what its package lists name); the packages apt downloads into it are kept beside it, so a
# repeated run needs no network. Needs root (mmdebstrap, chroot, mounts); run as another user, it
# asks sudo for itself.
# shellcheck disable=SC2016  # the scripts run in the root and the query formats expand their own $
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
# shellcheck source=scripts/lib/starter-user.sh
. scripts/lib/starter-user.sh
if [ "$(id -u)" -ne 0 ]; then
  echo "clean-root-test: the root, its mounts and chroot need root; asking sudo"
  exec sudo -- "$root/scripts/clean-root-test.sh" "$@"
fi
# The whole test runs in a mount namespace of its own: the root's memory file system and every mount
# below it end with the test, however it ends.
if [ "${ZOLM_CLEAN_ROOT_NAMESPACE:-}" != "$$" ]; then
  exec env ZOLM_CLEAN_ROOT_NAMESPACE=$$ unshare --mount --propagation private -- "$root/scripts/clean-root-test.sh" "$@"
fi
build="${1:-build}"
started=$SECONDS
fail() { echo "clean-root-test: $*" >&2; exit 1; }
[ -f "$build/packaging/package-version" ] || fail "no built tree in $build (scripts/package.sh)"
build="$(cd "$build" && pwd)"
version="$(cat "$build/packaging/package-version")"
arch="$(dpkg --print-architecture)"
debs=(dist/zolm-{starter,libraries,tools}_"${version}_${arch}".deb)
for deb in "${debs[@]}"; do [ -f "$deb" ] || fail "no $deb (scripts/package.sh)"; done
product=zolm-demo
release=bookworm

# ---- The cached base root ----
# The Debian archive of this machine's apt: every Debian source of the release (main, updates and
# security), as "deb URI SUITE COMPONENT" lines.
mapfile -t sources < <(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT) $(ORIGIN) $(CODENAME)' \
  'Created-By: Packages' | awk -v r="$release" '$4 == "Debian" && ($5 == r || index($5, r "-") == 1) {print "deb " $1 " " $2 " " $3}' | sort -u)
[ "${#sources[@]}" -gt 0 ] || fail "no Debian $release source in /etc/apt/sources.list*"
bootstrap=(--variant=apt --mode=root --format=tar --skip=cleanup/apt/lists --quiet)
cache="${ZOLM_CLEAN_ROOT_CACHE:-/var/cache/zolm/clean-root}"
key="$(printf '%s\n' "format 1" "$arch" "$release" "${bootstrap[*]}" "${sources[@]}" | sha256sum | cut -c1-16)"
base="$cache/base-$key.tar"
archives="$cache/archives-$key"
mkdir -p "$cache" "$archives/partial"
exec 9>"$cache/lock"
flock 9
cached=0
if [ -f "$base" ] && [ -z "$(find "$base" -mtime +7)" ]; then
  cached=1
  echo "== base root: cached $(basename "$base") =="
else
  echo "== base root: mmdebstrap $release from $(printf '%s\n' "${sources[@]}" | cut -d' ' -f2 | sort -u | tr '\n' ' ')=="
  # Another key's files are of an older archive or option set, and this key's downloads belong to the
  # package lists of the base made now.
  find "$cache" -mindepth 1 -maxdepth 1 ! -name lock -exec rm -rf {} +
  mkdir -p "$archives/partial"
  t=$SECONDS
  mmdebstrap "${bootstrap[@]}" "$release" "$base.new" "${sources[@]}" || { rm -f "$base.new"; fail "mmdebstrap failed"; }
  mv "$base.new" "$base"
  echo "made in $((SECONDS - t)) s"
fi

# ---- The root of this run ----
# In /tmp, whatever TMPDIR says: the test users must be able to reach their folders below it.
work="$(mktemp -d /tmp/zolm-clean-root.XXXXXX)"
chmod 755 "$work"
R="$work/root"
pids=()
xvfb_pid=""
users=()
cleanup() {
  local pid user
  # unshare waits out other signals; killed, it takes its namespace and every process there along.
  for pid in "${pids[@]}"; do
    pkill -KILL -P "$pid" -x unshare 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ -n "$xvfb_pid" ]; then kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; fi
  for user in "${users[@]}"; do
    for pid in $(pgrep -u "$user" || true); do kill -KILL "$pid" 2>/dev/null || true; done
  done
  umount "$R" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

t=$SECONDS
mkdir "$R"
# In memory (about 600 MB once installed): dpkg unpacks and the root goes without waiting for a disk.
mount -t tmpfs -o size=2g,mode=755 zolm-clean-root "$R"
tar -xf "$base" -C "$R"
cp /etc/resolv.conf "$R/etc/resolv.conf"
# No service of any package starts in the root.
printf '#!/bin/sh\nexit 101\n' > "$R/usr/sbin/policy-rc.d"
chmod 755 "$R/usr/sbin/policy-rc.d"
mkdir -p "$R/tmp/.X11-unix" "$R/tmp/zolm-debs"
chmod 1777 "$R/tmp/.X11-unix"
cp "${debs[@]}" "$R/tmp/zolm-debs/"
echo "root unpacked in $((SECONDS - t)) s"

# in_root [--x11] [--archives] <uid> <bash script> [NAME=VALUE...]: runs the script in the root as
# that user (an id without an account, as a fresh user has nothing but a home), with only PATH, LANG
# and the given variables, in a mount and PID namespace of its own: /proc and a private /dev/shm are
# mounted for it, --x11 shows this machine's X sockets, --archives the kept downloads. Whatever the
# script leaves running ends with it.
in_root() {
  local x11=0 arch_dir=0
  while [ "${1:-}" = --x11 ] || [ "${1:-}" = --archives ]; do
    if [ "$1" = --x11 ]; then x11=1; else arch_dir=1; fi
    shift
  done
  local uid="$1" script="$2"; shift 2
  unshare --mount --pid --fork --kill-child --propagation private -- /bin/sh -c '
    R="$1" uid="$2" x11="$3" arch_dir="$4" archives="$5" script="$6"; shift 6
    mount -t proc proc "$R/proc" && mount -t tmpfs -o mode=1777,size=64m shm "$R/dev/shm" || exit 99
    if [ "$x11" = 1 ]; then mount --bind /tmp/.X11-unix "$R/tmp/.X11-unix" || exit 99; fi
    if [ "$arch_dir" = 1 ]; then mount --bind "$archives" "$R/var/cache/apt/archives" || exit 99; fi
    chroot "$R" /usr/bin/setpriv --reuid="$uid" --regid="$uid" --clear-groups \
      /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@" /bin/bash -c "$script" &
    wait $!
  ' sh "$R" "$uid" "$x11" "$arch_dir" "$archives" "$script" "$@"
}

echo "== apt installs the three packages and what they declare =="
t=$SECONDS
before="$(chroot "$R" dpkg-query -W -f='${Package}\n' | sort)"
# dpkg's unsafe I/O: the root is thrown away, so its files need not reach the disk one by one.
in_root --archives 0 'apt-get install -y -q --no-install-recommends -o Dpkg::Options::=--force-unsafe-io /tmp/zolm-debs/*.deb' \
  DEBIAN_FRONTEND=noninteractive > "$work/apt.log" 2>&1 || {
  tail -30 "$work/apt.log"
  # The cached lists may name versions the archive has dropped since: the next run makes them anew.
  if [ "$cached" = 1 ] && grep -q '^E: Failed to fetch' "$work/apt.log"; then
    rm -f "$base"
    fail "apt could not fetch what the cached package lists name; the next run makes the base root anew"
  fi
  fail "apt could not install the packages"
}
after="$(chroot "$R" dpkg-query -W -f='${Package}\n' | sort)"
added="$(comm -13 <(echo "$before") <(echo "$after") | wc -l)"
chroot "$R" dpkg-query -W -f='${Status} ${Package} ${Version}\n' 'zolm-*' | sed 's/^install ok installed /  /'
[ "$(chroot "$R" dpkg-query -W -f='${Status}\n' 'zolm-*' | grep -c 'install ok installed')" = 3 ] ||
  fail "the packages are not all installed"
echo "$added packages installed in $((SECONDS - t)) s ($(grep -c '^Get:[0-9]* http' "$work/apt.log" || true) downloaded)"
in_root 0 'apt-get check -q' >/dev/null || fail "apt-get check"
rm -rf "$R/tmp/zolm-debs"

# Throw-away users: ids no account and no process has (as in scripts/package-test.sh).
uid_of() {
  local n
  case "$1" in a) n=0 ;; b) n=1 ;; *) n=2 ;; esac
  echo "$((1900000000 + ($$ % 100000) * 3 + n))"
}
for u in a b k; do
  id="$(uid_of "$u")"
  if getent passwd "$id" >/dev/null || getent group "$id" >/dev/null || pgrep -u "$id" >/dev/null; then
    fail "the id $id is in use"
  fi
  users+=("$id")
done
mkdir -p "$R/tmp/zolm"
chmod 755 "$R/tmp/zolm"

echo "== the installed tools make and serve 1.0.1 =="
signer_cert="$(sed -n 's/^ZOLM_CODESIGN_SIGNER_CERT:FILEPATH=//p' "$build/CMakeCache.txt")"
signer_key="$(sed -n 's/^ZOLM_CODESIGN_SIGNER_KEY:FILEPATH=//p' "$build/CMakeCache.txt")"
if [ -z "$signer_cert" ] || [ -z "$signer_key" ]; then
  signer_cert="$build/codesign/signer.pem"
  signer_key="$build/codesign/signer.key"
fi
publisher="$(uid_of k)"
P="$R/tmp/zolm/publisher"
mkdir -p "$P/offered/1.0.1" "$P/patches"
cp "$signer_cert" "$P/signer.pem"
cp "$signer_key" "$P/signer.key"
chown -R "$publisher:$publisher" "$P"
chmod 700 "$P"
in_root "$publisher" '
  set -e
  cd /tmp/zolm/publisher
  cp /opt/quillmoor/VERSIONS/1.0.0/zolm-demoapp offered/1.0.1/
  printf "added in 1.0.1\n" > offered/1.0.1/notes.txt
  zolm-codesign verify-manifest /opt/quillmoor/VERSIONS/1.0.0 >/dev/null
  zolm-codesign manifest --product "$PRODUCT" --version 1.0.1 --sequence 2 --cert signer.pem --key signer.key offered/1.0.1
  zolm-patchmaker --out patches/1.0.0.xml /opt/quillmoor/VERSIONS/1.0.0 offered/1.0.1
  zolm-patchmaker --full --out patches/full.xml offered/1.0.1
' PRODUCT="$product" HOME=/tmp/zolm/publisher || fail "making 1.0.1 with the installed tools failed"
# In a subshell of its own, whose report of the namespace's end at the clean-up goes to a file.
(in_root "$publisher" 'cd /tmp/zolm/publisher && exec zolm-update-server --versions patches --port-file port \
  --probe-path /probe.txt --probe-body zolm-ok --product "$PRODUCT" > server.log 2>&1' PRODUCT="$product" \
  HOME=/tmp/zolm/publisher) 2>"$work/server-namespace.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$P/port" ] && break; sleep 0.1; done
[ -s "$P/port" ] || { cat "$P/server.log"; fail "the update server did not start"; }
port="$(cat "$P/port")"
echo "serving on 127.0.0.1:$port"

# make_user <a|b> <silent>: a home with a per-user start.ini that names the local server.
make_user() {
  make_starter_user "$R/tmp/zolm/home-$1" "$R/tmp/zolm/run-$1" "$(uid_of "$1")" "$product" "$port" "$2"
}
expect_started() {  # <a|b> <log>
  local data="$R/tmp/zolm/home-$1/.local/share/Quillmoor/$product"
  grep -qx "current folder: /tmp/zolm/home-$1/.local/share/Quillmoor/$product/VERSIONS/1.0.1" "$2" ||
    { cat "$2"; fail "user $1 did not start 1.0.1 from the user's folder"; }
  grep -qx "current=1.0.1" "$data/start.ini" || fail "user $1's versions.current is not 1.0.1"
  [ "$(cat "$data/VERSIONS/1.0.1/notes.txt")" = "added in 1.0.1" ] || fail "user $1's 1.0.1 is not the offered one"
}

echo "== without a display: the starter updates the user and starts 1.0.1 =="
make_user a 1
in_root "$(uid_of a)" "$starter_script" HOME=/tmp/zolm/home-a XDG_RUNTIME_DIR=/tmp/zolm/run-a \
  LOG=/tmp/zolm/home-a/starter.log ARG="clean root" || { cat "$R/tmp/zolm/home-a/starter.log"; fail "the starter of user a failed"; }
expect_started a "$R/tmp/zolm/home-a/starter.log"
sed 's/^/  | /' "$R/tmp/zolm/home-a/starter.log"

echo "== on a display: the download question shows its text, Return answers it =="
display=""
for n in $(seq 91 140); do
  [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
  Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
  if [ -e "/tmp/.X11-unix/X$n" ] && kill -0 "$xvfb_pid" 2>/dev/null; then display=":$n"; break; fi
  kill "$xvfb_pid" 2>/dev/null || true; wait "$xvfb_pid" 2>/dev/null || true; xvfb_pid=""
done
[ -n "$display" ] || fail "no Xvfb could start"
make_user b 0
# The dialogs' texts are Russian: a font of the root must have the Cyrillic glyphs.
in_root "$(uid_of b)" 'fc-list :lang=ru family' HOME=/tmp/zolm/home-b > "$work/fonts.txt" 2>&1 || true
[ -s "$work/fonts.txt" ] || { cat "$work/fonts.txt"; fail "no font with Cyrillic glyphs in the root"; }
echo "fonts with Cyrillic glyphs: $(sort -u "$work/fonts.txt" | tr '\n' ' ')"
(in_root --x11 "$(uid_of b)" "$starter_script" HOME=/tmp/zolm/home-b XDG_RUNTIME_DIR=/tmp/zolm/run-b \
  LOG=/tmp/zolm/home-b/starter.log ARG="clean root" DISPLAY="$display") > "$work/b.out" 2>&1 &
b_pid=$!
pids+=("$b_pid")
# find_window <caption>: the newest visible window with that caption, waited for up to 30 s.
find_window() {
  local w found=""
  for _ in $(seq 150); do
    for w in $(DISPLAY="$display" xdotool search --onlyvisible --name "$1" 2>/dev/null || true); do found="$w"; done
    [ -n "$found" ] && break
    kill -0 "$b_pid" 2>/dev/null || break
    sleep 0.2
  done
  echo "$found"
}
# answer <window> <key>: the key to that window with the focus on it, as a user's.
answer() {
  DISPLAY="$display" xdotool windowfocus --sync "$1" 2>/dev/null || true
  sleep 0.3
  DISPLAY="$display" xdotool key --clearmodifiers "$2"
}
question="$(find_window 'Подтвердите выбор')"
[ -n "$question" ] || { cat "$work/b.out" "$R/tmp/zolm/home-b/starter.log"; fail "no download question appeared"; }
sleep 1  # drawn once mapped
DISPLAY="$display" import-im6.q16 -window "$question" "$work/question.png"
# Text on a plain dialog: a few hundred dark pixels at least, in more than a handful of shades (the
# glyphs' anti-aliasing). Without a usable font the dialog shows none of them.
dark="$(convert-im6.q16 "$work/question.png" -colorspace Gray -threshold 50% -negate -format '%[fx:round(mean*w*h)]' info:)"
shades="$(convert-im6.q16 "$work/question.png" -colorspace Gray -format '%k' info:)"
echo "question window: $(identify-im6.q16 -format '%wx%h' "$work/question.png"), $dark dark pixels in $shades shades of grey"
[ "$dark" -ge 300 ] && [ "$shades" -ge 8 ] || fail "the question shows no text ($dark dark pixels, $shades shades)"
answer "$question" Return
DISPLAY="$display" xdotool keyup Return 2>/dev/null || true
message="$(find_window 'Обновление версии приложения')"
[ -n "$message" ] || { cat "$work/b.out" "$R/tmp/zolm/home-b/starter.log"; fail "no success message after the update"; }
answer "$message" Escape
wait "$b_pid" || { cat "$work/b.out" "$R/tmp/zolm/home-b/starter.log"; fail "the starter of user b failed"; }
expect_started b "$R/tmp/zolm/home-b/starter.log"
kill "$xvfb_pid"; wait "$xvfb_pid" 2>/dev/null || true; xvfb_pid=""

echo "== a GOST key's life with zolm-host through both plug-ins, and zolm_ukep.so =="
K="$R/tmp/zolm/keys"
keys_id="$(uid_of k)"
mkdir -p "$K"
cat > "$K/template.xml" <<'XML'
<response>
  <SubjectSignTool><SignTool>clean root</SignTool></SubjectSignTool>
  <Subject>
    <OID order="2"><Key>2.5.4.3</Key><Value>Иван Петров</Value></OID>
    <OID order="1"><Key>2.5.4.6</Key><Value>RU</Value></OID>
  </Subject>
  <Extensions>
    <BasicKeyUsage critical="true"><Flag>digitalSignature</Flag><Flag>nonRepudiation</Flag></BasicKeyUsage>
  </Extensions>
  <SignAlgorithm><OID><Key>1.2.643.7.1.1.3.2</Key><Value>GOST</Value></OID></SignAlgorithm>
</response>
XML
printf 'payment order 1\n' > "$K/data.txt"
chown -R "$keys_id:$keys_id" "$K"
keys_env=(HOME=/tmp/zolm/keys ZOLM_CSP_DIR=/tmp/zolm/keys/csp ZOLM_SHARED_DATA_NAME=/zolm_shared_data_clean_root)
in_keys() { in_root "$keys_id" "set -e; cd /tmp/zolm/keys; $1" "${keys_env[@]}"; }
ossl() { openssl "$1" -engine gost "${@:2}" 2>>"$work/openssl.log"; }
ossl req -x509 -newkey gost2012_256 -pkeyopt paramset:A -nodes -keyout "$work/ca.key" -out "$work/ca.pem" \
  -subj "/CN=Clean Root CA" -days 2 >/dev/null || fail "the test CA"
serial=1
for plugin in zolm_cp_messagepro4 zolm_cp_cryptopro; do
  m="$plugin"
  in_keys "
    p=(--plugin /opt/quillmoor/lib/$plugin.so --medium $m)
    mkdir $m
    zolm-host info --plugin /opt/quillmoor/lib/$plugin.so
    zolm-host generate-key \"\${p[@]}\" --password pw1 --keys abcdefghijklmnop \
      --param-set 1.2.643.7.1.2.1.1.1 --algorithm 1.2.643.7.1.1.3.2
    zolm-host make-request \"\${p[@]}\" --password pw1 --template template.xml" > "$work/$m.log" 2>&1 ||
    { cat "$work/$m.log"; fail "$plugin: generating the key or the request failed"; }
  ossl req -in "$K/$m/req.pem" -verify -noout >/dev/null || fail "$plugin: the request does not verify"
  ossl x509 -req -in "$K/$m/req.pem" -CA "$work/ca.pem" -CAkey "$work/ca.key" -set_serial "$serial" -days 1 \
    -copy_extensions copy -out "$K/$m/cert.pem" >/dev/null || fail "$plugin: issuing"
  serial=$((serial + 1))
  chown "$keys_id:$keys_id" "$K/$m/cert.pem"
  in_keys "
    p=(--plugin /opt/quillmoor/lib/$plugin.so --medium $m)
    zolm-host activate \"\${p[@]}\"
    zolm-host sign \"\${p[@]}\" --password pw1 --in data.txt --out $m.sig
    zolm-host check-password \"\${p[@]}\" --password pw1" >> "$work/$m.log" 2>&1 ||
    { cat "$work/$m.log"; fail "$plugin: activating or signing failed"; }
  ossl cms -verify -binary -inform DER -in "$K/$m.sig" -content "$K/data.txt" -CAfile "$work/ca.pem" -purpose any \
    -out /dev/null || fail "$plugin: the signature does not verify"
  grep -qx "accepted: 1" "$work/$m.log" || fail "$plugin: the password is not accepted"
  echo "$plugin: key, request, certificate, signature: verified"
done
in_keys '
  zolm-csp create ukep-key --exchange
  zolm-csp issue-test-cert ukep-key --exchange --ca-dir test-ca
  zolm-host ukep-list
  id=$(zolm-host ukep-list | sed -n "s/^id: *//p" | head -n 1)
  [ -n "$id" ]
  zolm-host ukep-sign --id "$id" --in data.txt --out ukep.sig
  zolm-host shared-data-remove' > "$work/ukep.log" 2>&1 || { cat "$work/ukep.log"; fail "zolm_ukep.so: listing or signing failed"; }
ossl cms -verify -binary -noverify -inform DER -in "$K/ukep.sig" -content "$K/data.txt" -out /dev/null ||
  fail "zolm_ukep.so: the signature does not verify"
echo "zolm_ukep.so: listed the key made with zolm-csp, signature verified"

for user in "${users[@]}"; do
  left="$(find /dev/shm /tmp -maxdepth 1 -user "$user")"
  [ -z "$left" ] || fail "$user left these behind: $left"
done
echo "clean-root-test: passed in $((SECONDS - started)) s"
