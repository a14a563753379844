#!/usr/bin/env bash
# The publisher's release keys (scripts/init-release.sh): modes, usages and lifetimes, and the trust
# they give a starter built with the release root: a second signer under the same root is accepted
# with the same roots, a signer under another root (the build's development one) is refused.
# Usage: release_keys_test.sh <zolm-codesign> <init-release.sh> <folder with the development pair>
set -u
tool="$1"
init="$2"
dev="$3"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
source "$(dirname "$0")/../../testing/tool_expect.sh"

"$init" "$work/release" > "$work/told" || fail "init-release.sh failed"
"$init" --signer-only "$work/release" "$work/rotated" > /dev/null || fail "a second signer could not be issued"
[ "$(stat -c %a "$work/release/root.key" "$work/release/signer.key" "$work/rotated/signer.key")" = $'600\n600\n600' ] ||
  fail "keys are not 0600"
grep -q "Keep OFFLINE" "$work/told" && grep -q "$work/release/root.key" "$work/told" || fail "what to keep offline"
"$init" "$work/release" > /dev/null 2>&1 && fail "existing keys were overwritten"
openssl x509 -in "$work/release/signer.pem" -noout -text | grep -A1 "Extended Key Usage" | grep -q "Code Signing" ||
  fail "no code-signing usage"
openssl x509 -in "$work/release/signer.pem" -noout -checkend $((729 * 86400)) > /dev/null || fail "signer lifetime"
openssl x509 -in "$work/release/signer.pem" -noout -checkend $((731 * 86400)) > /dev/null && fail "signer lifetime"
openssl x509 -in "$work/release/root.pem" -noout -checkend $((7299 * 86400)) > /dev/null || fail "root lifetime"

# One program signed by each signer, checked against the release root alone.
printf 'program\n' > "$work/a"
cp "$work/a" "$work/b"
cp "$work/a" "$work/c"
"$tool" sign --cert "$work/release/signer.pem" --key "$work/release/signer.key" "$work/a"
"$tool" sign --cert "$work/rotated/signer.pem" --key "$work/rotated/signer.key" "$work/b"
"$tool" sign --cert "$dev/signer.pem" --key "$dev/signer.key" "$work/c"
expect 0 "Quillmoor LLC" "" verify --roots "$work/release/root.pem" "$work/a"
expect 0 "Quillmoor LLC" "" verify --roots "$work/release/root.pem" "$work/b"
expect 1 "" "zolm-codesign: $work/c: the code signature's certificate does not chain to a trusted root (unable to get local issuer certificate)" \
  verify --roots "$work/release/root.pem" "$work/c"
expect 1 "" "zolm-codesign: $work/a: the code signature's certificate does not chain to a trusted root (unable to get local issuer certificate)" \
  verify --roots "$dev/root.pem" "$work/a"
finish
