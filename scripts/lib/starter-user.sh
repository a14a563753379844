# shellcheck shell=bash
# A test user of the installed starter, for the install tests (sourced by scripts/package-test.sh
# and scripts/clean-root-test.sh): the user's folders and start.ini, and the script that starts the
# installed starter as that user. The tests differ only in where the user's files are (a chroot or
# the host) and in how they become that user.

# make_starter_user <home> <runtime folder> <id> <product> <port> <silent>: a home whose per-user
# start.ini names the update server on loopback at that port, and a runtime folder, both owned by the
# numeric user and group id. silent=1: without a display every question would be answered No, the
# download question included.
make_starter_user() {
  local home="$1" run="$2" id="$3" product="$4" port="$5" silent="$6"
  mkdir -p "$home/.local/share/Quillmoor/$product" "$run"
  cat > "$home/.local/share/Quillmoor/$product/start.ini" <<INI
[proxy]
type=INTERNET_OPEN_TYPE_DIRECT
[probe]
url=http://127.0.0.1:$port/probe.txt
content=zolm-ok
[versions]
url=http://127.0.0.1:$port/RPC2
silent=$silent
INI
  chown -R "$id:$id" "$home" "$run"
  chmod 700 "$home/.local/share/Quillmoor" "$home/.local/share/Quillmoor/$product" "$run"
  chmod 755 "$home"
}

# starter_script: what bash runs as the user, with LOG (a file the user may write) and ARG in its
# environment: the installed starter with the one argument ARG, its output and the application's in
# LOG, then the wait for the application it started, which echoes its arguments. Exits 1 when the
# starter fails or no application says ARG within 15 s. Whoever runs it may end its namespace, and
# the application with it, once it returns.
# shellcheck disable=SC2016,SC2034  # the user's bash expands them; the sourcing tests use it
starter_script='
  /opt/quillmoor/starter "$ARG" > "$LOG" 2>&1 || { echo "starter exit $?" >> "$LOG"; exit 1; }
  for _ in $(seq 150); do grep -qxF "argument 1: [$ARG]" "$LOG" && exit 0; sleep 0.1; done
  exit 1'
