#!/usr/bin/env bash
# zolm-csp end to end in a private CSP folder: containers made, listed, shown and deleted, certificates
# installed with a key and imported into "My", wrong command lines refused with status 2.
# Usage: zolm_csp_test.sh <zolm-csp>
set -u
tool="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export ZOLM_CSP_DIR="$work/csp"
source "$(dirname "$0")/../../testing/tool_expect.sh"

"$tool" --help | grep -q '^Usage: zolm-csp <command>' || fail "--help"
expect 2 "" $'zolm-csp: no command given\nTry \'zolm-csp --help\'.'
expect 2 "" $'zolm-csp: unknown command frobnicate\nTry \'zolm-csp --help\'.' frobnicate
expect 2 "" $'zolm-csp: wrong number of arguments for show\nTry \'zolm-csp --help\'.' show
expect 2 "" $'zolm-csp: unknown option --force\nTry \'zolm-csp --help\'.' delete x --force
expect 0 "no containers in $ZOLM_CSP_DIR" "" list

expect 0 'created \\.\REGISTRY\alpha' "" create alpha
ZOLM_CSP_PIN=secret expect 0 'created \\.\REGISTRY\beta' "" create '\\.\REGISTRY\beta' --strong \
  --param-set 1.2.643.7.1.2.1.2.2
expect 1 "" 'zolm-csp: creating \\.\REGISTRY\alpha failed: 0x8009000F (NTE_EXISTS)' create alpha
expect 1 "" 'zolm-csp: creating \\.\REGISTRY\..\x failed: 0x8009001F (NTE_BAD_KEYSET_PARAM)' create '..\x'
expect 1 "" 'zolm-csp: generating the key failed: 0x80090008 (NTE_BAD_ALGID)' create gamma --paramset 1.2.3
[ -e "$ZOLM_CSP_DIR/containers/REGISTRY/gamma" ] && fail "a failed create leaves its container"
[ "$(stat -c %a "$ZOLM_CSP_DIR/containers/REGISTRY/beta/signature.key")" = 600 ] || fail "key file mode"

list="$("$tool" list)"
grep -q 'GOST R 34.10-2012 with 512 bit modulus, 512 bits' <<<"$list" || fail "list: $list"
[ "$(grep -c '^\\\\.\\REGISTRY\\' <<<"$list")" = 2 ] || fail "list: $list"

# A certificate for alpha's key, made by a CA of the openssl command.
openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A -out "$work/ca.key" 2>/dev/null
openssl req -engine gost -new -x509 -key "$work/ca.key" -subj "/CN=Tool CA" -days 30 -md_gost12_256 \
  -out "$work/ca.pem" 2>/dev/null
expect 1 "" 'zolm-csp: installing the certificate failed: 0x80090015 (NTE_BAD_PUBLIC_KEY)' \
  install-cert alpha "$work/ca.pem"
expect 1 "" "zolm-csp: cannot read $work/none.pem" install-cert alpha "$work/none.pem"
expect 0 "imported into \"My\"" "" import-my "$work/ca.pem"
expect 1 "" 'zolm-csp: finding the key failed: 0x8009000D (NTE_NO_KEY)' import-my "$work/ca.pem" alpha --exchange
my="$("$tool" list-my)"
grep -q 'subject:    CN=Tool CA' <<<"$my" || fail "list-my: $my"
grep -q 'key:        none' <<<"$my" || fail "list-my: $my"

# Test certificates from the tool's own test CA, made in the CA folder on first use and reused after.
expect 2 "" $'zolm-csp: issue-test-cert needs --ca-dir DIR\nTry \'zolm-csp --help\'.' issue-test-cert alpha
expect 2 "" $'zolm-csp: --ca-dir needs a path\nTry \'zolm-csp --help\'.' issue-test-cert alpha --ca-dir
expect 0 "issued a test certificate for \\\\.\\REGISTRY\\alpha by $work/test-ca/ca.pem" "" \
  issue-test-cert alpha --ca-dir "$work/test-ca" --out "$work/alpha.pem"
[ "$(stat -c %a "$work/test-ca") $(stat -c %a "$work/test-ca/ca.key")" = "700 600" ] || fail "test CA modes"
ca_sum="$(sha256sum <"$work/test-ca/ca.pem")"
openssl verify -engine gost -CAfile "$work/test-ca/ca.pem" "$work/alpha.pem" 2>/dev/null | grep -q ': OK$' ||
  fail "alpha's certificate does not chain to the test CA"
ZOLM_CSP_PIN=secret expect 0 "issued a test certificate for \\\\.\\REGISTRY\\beta by $work/test-ca/ca.pem" "" \
  issue-test-cert beta --ca-dir "$work/test-ca"
[ "$(sha256sum <"$work/test-ca/ca.pem")" = "$ca_sum" ] || fail "a second certificate made a new test CA"
show="$("$tool" show beta)"
grep -q 'subject:    CN=beta' <<<"$show" && grep -q 'issuer:     CN=zolm test CA' <<<"$show" ||
  fail "beta's certificate is not kept with its key: $show"
expect 1 "" 'zolm-csp: finding the key failed: 0x8009000D (NTE_NO_KEY)' \
  issue-test-cert alpha --exchange --ca-dir "$work/test-ca"
mkdir "$work/bad-ca" && echo junk >"$work/bad-ca/ca.pem"
expect 1 "" "zolm-csp: $work/bad-ca holds no test CA (ca.pem with its key ca.key)" \
  issue-test-cert alpha --ca-dir "$work/bad-ca"
# Its certificate goes into "My" linked to the key like any other.
expect 0 'imported into "My", linked to \\.\REGISTRY\alpha' "" import-my "$work/alpha.pem" alpha

expect 0 'deleted \\.\REGISTRY\alpha' "" delete alpha
expect 1 "" 'zolm-csp: opening \\.\REGISTRY\alpha failed: 0x80090016 (NTE_BAD_KEYSET)' show alpha

finish
