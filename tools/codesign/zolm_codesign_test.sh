#!/usr/bin/env bash
# zolm-codesign's manifest commands end to end: a version folder's manifest written and signed with the
# build's development signer, checked, and every kind of difference named by path.
# Usage: zolm_codesign_test.sh <zolm-codesign> <folder with root.pem, signer.pem, signer.key>
set -u
tool="$1"
pki="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
source "$(dirname "$0")/../../testing/tool_expect.sh"

v="$work/1.0"
sign=(--cert "$pki/signer.pem" --key "$pki/signer.key")
verify=(verify-manifest --roots "$pki/root.pem")
fresh() {
  rm -rf "$v"
  mkdir -p "$v/lib"
  printf 'abc' > "$v/app"
  chmod 755 "$v/app"
  printf '' > "$v/lib/libx.so"
  expect 0 "" "" manifest --product demo --version 1.0 --sequence 3 "${sign[@]}" "$v"
}

fresh
expected_text="zolm-manifest 1
product demo
version 1.0
sequence 3
file 755 3 ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad app
file 644 0 e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855 lib/libx.so"
# The text, then the signature, which ends in the kernel's magic.
[ "$(head -n 6 "$v/zolm-manifest")" = "$expected_text" ] || fail "manifest text"
[ "$(tail -c 28 "$v/zolm-manifest")" = "~Module signature appended~" ] || fail "manifest signature"
expect 0 "product demo, version 1.0, 2 files" "" "${verify[@]}" "$v"
expect 0 "product demo, version 1.0, 2 files" "" "${verify[@]}" --signer "Quillmoor LLC" "$v"
expect 1 "" "zolm-codesign: $v: signer is not trusted" "${verify[@]}" --signer "Someone Else" "$v"
"$tool" verify --roots "$pki/root.pem" "$v/zolm-manifest" >/dev/null || fail "the manifest is signed as a program is"

# Differences, each named by its path.
printf 'x' > "$v/lib/evil.so"
expect 1 "" "zolm-codesign: $v: lib/evil.so: not listed in zolm-manifest" "${verify[@]}" "$v"
fresh
printf 'abd' > "$v/app"
expect 1 "" "zolm-codesign: $v: app: SHA-256 differs from zolm-manifest" "${verify[@]}" "$v"
printf 'abcd' > "$v/app"
expect 1 "" "zolm-codesign: $v: app: size differs from zolm-manifest" "${verify[@]}" "$v"
rm "$v/app"
expect 1 "" "zolm-codesign: $v: app: listed in zolm-manifest, but missing" "${verify[@]}" "$v"
ln -s /bin/true "$v/app"
expect 1 "" "zolm-codesign: $v: app: not a regular file" "${verify[@]}" "$v"
# A symbolic link cannot be listed.
expect 1 "" "zolm-codesign: app: a version holds only regular files and folders" \
  manifest --product demo --version 1.0 --sequence 3 "${sign[@]}" "$v"

# An ELF file of mode 755 must carry a valid code signature: unsigned (a stripped program) it is
# refused unless declared data; signed under the roots given it is listed.
fresh
printf '\177ELF not really a program' > "$v/lib/plugin.so"
chmod 755 "$v/lib/plugin.so"
expect 1 "" "zolm-codesign: $v/lib/plugin.so: an executable ELF file without a valid code signature (the file carries no code signature); sign it with zolm-codesign sign, or pass --allow-unsigned when it is data" \
  manifest --product demo --version 1.0 --sequence 3 --roots "$pki/root.pem" "${sign[@]}" "$v"
grep -q plugin.so "$v/zolm-manifest" && fail "a refused manifest was written"
chmod 644 "$v/lib/plugin.so"   # not executable: data
expect 0 "" "" manifest --product demo --version 1.0 --sequence 3 --roots "$pki/root.pem" "${sign[@]}" "$v"
chmod 755 "$v/lib/plugin.so"
expect 0 "" "" manifest --product demo --version 1.0 --sequence 3 --allow-unsigned "${sign[@]}" "$v"
"$tool" sign "${sign[@]}" "$v/lib/plugin.so"
expect 0 "" "" manifest --product demo --version 1.0 --sequence 3 --roots "$pki/root.pem" "${sign[@]}" "$v"
expect 1 "" "zolm-codesign: $v/lib/plugin.so: an executable ELF file without a valid code signature (the code signature's certificate does not chain to a trusted root (unable to get local issuer certificate)); sign it with zolm-codesign sign, or pass --allow-unsigned when it is data" \
  manifest --product demo --version 1.0 --sequence 3 --roots "$pki/signer.pem" "${sign[@]}" "$v"

# A manifest changed after signing, another root, none at all.
fresh
sed -i 's/^product demo$/product omed/' "$v/zolm-manifest"
expect 1 "" "zolm-codesign: $v: the code signature does not match the file" "${verify[@]}" "$v"
fresh
expect 1 "" "zolm-codesign: $v: the code signature's certificate does not chain to a trusted root (unable to get local issuer certificate)" \
  verify-manifest --roots "$pki/signer.pem" "$v"
rm "$v/zolm-manifest"
expect 1 "" "zolm-codesign: $v/zolm-manifest: No such file or directory" "${verify[@]}" "$v"

# Command lines.
expect 2 "" $'zolm-codesign: manifest needs --product, --version, --sequence, --cert and --key\nTry \'zolm-codesign --help\'.' \
  manifest --product demo --version 1.0 "${sign[@]}" "$v"
for bad in 0 01 -1 1x 18446744073709551616; do
  expect 2 "" $'zolm-codesign: --sequence takes a whole number from 1\nTry \'zolm-codesign --help\'.' \
    manifest --product demo --version 1.0 --sequence "$bad" "${sign[@]}" "$v"
done
expect 2 "" $'zolm-codesign: unknown option --cert\nTry \'zolm-codesign --help\'.' verify-manifest --cert x "$v"
expect 2 "" $'zolm-codesign: no file given\nTry \'zolm-codesign --help\'.' verify-manifest
expect 1 "" 'zolm-codesign: zolm-manifest line 2: expected "product <name>"' \
  manifest --product "de mo " --version 1.0 --sequence 3 "${sign[@]}" "$v"
[ ! -e "$v/zolm-manifest" ] || fail "a refused manifest was written"

finish
