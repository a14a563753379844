#!/usr/bin/env bash
# Without OpenSSL's GOST engine every GOST path fails with its usual text, and the text names the
# engine file and the Debian package that carries it: both plug-ins through zolm-host, the UKEP
# library through zolm-host, and zolm-csp. The engine is taken away by pointing OPENSSL_ENGINES at a
# folder without it (and at one whose gost.so is no engine), with an empty OpenSSL configuration.
# Usage: gost_engine_missing_test.sh <zolm-host> <zolm_cp_messagepro4.so> <zolm_cp_cryptopro.so> <zolm-csp>
set -u
host="$1" messagepro="$2" cryptopro="$3" csptool="$4"
work="$(mktemp -d)"
export ZOLM_SHARED_DATA_NAME="/zolm_shared_data_engine_test_$$"
export ZOLM_CSP_DIR="$work/csp"
trap '"$host" shared-data-remove >/dev/null 2>&1; rm -rf "$work"' EXIT
mkdir "$work/none" "$work/broken"
printf 'not an engine\n' > "$work/broken/gost.so"
: > "$work/openssl.cnf"
failures=0
fail() { failures=$((failures + 1)); printf 'FAIL: %s\n' "$*"; }

# expect ENGINES STATUS STDERR PROGRAM ARGS...: the program's exit status and standard error, with
# the plug-ins' source lines made neutral.
expect() {
  local engines="$1" status="$2" want="$3"; shift 3
  local got
  OPENSSL_ENGINES="$engines" OPENSSL_CONF="$work/openssl.cnf" "$@" >/dev/null 2>"$work/stderr" </dev/null
  got=$?
  sed -i -E 's/\.cpp:[0-9]+\)/.cpp:LINE)/' "$work/stderr"
  [ "$got" = "$status" ] && [ "$(cat "$work/stderr")" = "$want" ] ||
    fail "$(basename "$1") ${*:2} with OPENSSL_ENGINES=$engines -> status $got [$(cat "$work/stderr")], want $status [$want]"
}

missing="OpenSSL's GOST engine $work/none/gost.so is missing (install the package libengine-gost-openssl)"
broken="OpenSSL's GOST engine $work/broken/gost.so does not load (reinstall the package libengine-gost-openssl)"
for case in "none:$missing" "broken:$broken"; do
  folder="$work/${case%%:*}" why="${case#*:}"
  expect "$folder" 1 "error: PKCS7Init() failed, MessageProError=178, Ошибка при инициализации криптобиблиотеки: $why (provider.cpp:LINE)" \
    "$host" --plugin "$messagepro" info
  expect "$folder" 1 "error: CryptAcquireContext() failed, GetLastError=2148073504/0x80090020, $why (container_binding.cpp:LINE)" \
    "$host" --plugin "$cryptopro" info
  expect "$folder" 1 "error: Ошибка вызова функции CryptAcquireContext 0x80090020: $why" "$host" ukep-list
  expect "$folder" 1 "zolm-csp: opening the CSP failed: 0x80090020 (NTE_FAIL): $why" "$csptool" list
done

# With the engine, the same commands work.
"$host" --plugin "$messagepro" info >/dev/null 2>&1 || fail "the Message-PRO plug-in's info with the engine"
"$host" --plugin "$cryptopro" info >/dev/null 2>&1 || fail "the CryptoPro plug-in's info with the engine"
"$csptool" list >/dev/null 2>&1 || fail "zolm-csp list with the engine"

[ "$failures" = 0 ] && echo "all checks passed"
exit $((failures > 0))
