#!/usr/bin/env bash
# The publisher's release keys: an offline release root and a code-signing signer under it.
#   scripts/init-release.sh OUT_DIR                       a new root and a first signer in OUT_DIR
#   scripts/init-release.sh --signer-only ROOT_DIR OUT_DIR  a new signer under the root of ROOT_DIR
# The root (EC P-256 CA, 20 years, basicConstraints CA:TRUE pathlen:0, keyCertSign) signs only
# signers; the signer ("Quillmoor LLC", 2 years, code-signing extended key usage) signs programs and
# version manifests. Keys are written with mode 0600. Packages built with ZOLM_CODESIGN_ROOTS set to
# OUT_DIR/root.pem trust every signer the root issues, so a new signer needs no new packages; a new
# root does. See docs/publishing.md.
set -euo pipefail
umask 077
root_days=7300
signer_days=730
signer_only=""
if [ "${1:-}" = "--signer-only" ]; then
  signer_only="${2:?usage: init-release.sh --signer-only ROOT_DIR OUT_DIR}"
  shift 2
fi
out="${1:?usage: init-release.sh [--signer-only ROOT_DIR] OUT_DIR}"
mkdir -p "$out"
for f in signer.pem signer.key; do
  [ ! -e "$out/$f" ] || { echo "init-release.sh: $out/$f exists; nothing is overwritten" >&2; exit 1; }
done
if [ -z "$signer_only" ]; then
  [ ! -e "$out/root.key" ] || { echo "init-release.sh: $out/root.key exists; nothing is overwritten" >&2; exit 1; }
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$out/root.key" \
    -out "$out/root.pem" -days "$root_days" -subj "/O=Quillmoor LLC/CN=Quillmoor Release Root" \
    -addext "basicConstraints=critical,CA:TRUE,pathlen:0" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    2>/dev/null
  root_dir="$out"
else
  root_dir="$signer_only"
  [ "$root_dir" = "$out" ] || cp "$root_dir/root.pem" "$out/root.pem"
fi
openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$out/signer.key" \
  -out "$out/signer.csr" -subj "/O=Quillmoor LLC/CN=Quillmoor LLC" \
  -addext "basicConstraints=critical,CA:FALSE" -addext "keyUsage=critical,digitalSignature" \
  -addext "extendedKeyUsage=codeSigning" 2>/dev/null
openssl x509 -req -in "$out/signer.csr" -CA "$root_dir/root.pem" -CAkey "$root_dir/root.key" \
  -set_serial "0x$(openssl rand -hex 16)" -days "$signer_days" -copy_extensions copy -out "$out/signer.pem" 2>/dev/null
rm -f "$out/signer.csr"
chmod 600 "$out"/*.key
chmod 644 "$out/root.pem" "$out/signer.pem"
pin="$(openssl x509 -in "$out/signer.pem" -noout -pubkey | openssl pkey -pubin -outform DER | openssl dgst -sha256 -r | cut -c1-64)"
cat <<TEXT
Release keys in $out:
  root.pem    the release root (valid $root_days days): build packages with
              -DZOLM_CODESIGN_ROOTS=$out/root.pem; publish it with them
  signer.pem  the code signer "Quillmoor LLC" (valid $signer_days days), signed by the root
  signer.key  its key (mode 0600): signs programs and manifests (zolm-codesign sign/manifest)
  signer pin  $pin (optional: -DZOLM_CODESIGN_SIGNER_PIN; then a new signer needs new packages)
Keep OFFLINE (removable medium, not on the build or update server):
  $root_dir/root.key  the root's key: needed only to issue the next signer
                      (scripts/init-release.sh --signer-only $root_dir NEW_DIR)
TEXT
