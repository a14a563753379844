#!/usr/bin/env bash
# Builds the Debian packages zolm-starter, zolm-libraries and zolm-tools into dist/ and checks them
# with lintian: scripts/package.sh [build folder below the source tree, default build]
# Each package is the CMake install component of the same name, staged with DESTDIR, so the packages
# and `cmake --install` lay out the same tree. Programs are stripped (the signed ones were stripped
# before signing, in packaging/CMakeLists.txt).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
build="${1:-build}"
scripts/build.sh "$build"
version="$(cat "$build/packaging/package-version")"
arch="$(dpkg --print-architecture)"
maintainer="$(cat "$build/packaging/package-maintainer")"
umask 022
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p dist

is_elf() { [ "$(head -c4 "$1" | od -An -c | tr -d ' ')" = '177ELF' ]; }

# stage <component>: the installed tree of that component.
stage() {
  DESTDIR="$work/$1" cmake --install "$build" --prefix /usr --component "$1" --strip >/dev/null
}

# shlib_depends <component>: the Depends line of the libraries its programs link, from
# dpkg-shlibdeps (the packaged application version's included). The project's own libraries are
# found in the staged trees (-S) and give none.
shlib_depends() {
  local dir="$work/$1" files=()
  mapfile -t files < <(find "$dir" -type f -print | while read -r f; do is_elf "$f" && echo "$f"; done)
  mkdir -p "$work/shlibs/debian"
  printf 'Source: zolm\n\nPackage: zolm-%s\nArchitecture: any\n' "$1" > "$work/shlibs/debian/control"
  (cd "$work/shlibs" && dpkg-shlibdeps -O -S"$dir" -S"$work/libraries" -S"$work/starter" "${files[@]}" 2>"$work/shlibdeps.err") |
    sed -n 's/^shlibs:Depends=//p' || { cat "$work/shlibdeps.err" >&2; return 1; }
}

# build_package <component> <section> <extra depends> <recommends> <suggests> <summary> <description lines...>
# The extra dependencies are what the programs load or start at run time, which dpkg-shlibdeps
# cannot see: OpenSSL's GOST engine, fonts, the certificate store, programs they run.
build_package() {
  local component="$1" section="$2" extra="$3" recommends="$4" suggests="$5" summary="$6"; shift 6
  local dir="$work/$component" depends
  depends="$(shlib_depends "$component")"
  [ -n "$extra" ] && depends="$depends, $extra"
  mkdir -p "$dir/DEBIAN"
  {
    printf 'Package: zolm-%s\nVersion: %s\nArchitecture: %s\nMaintainer: %s\n' "$component" "$version" "$arch" "$maintainer"
    printf 'Installed-Size: %s\nDepends: %s\n' "$(du -sk --exclude=DEBIAN "$dir" | cut -f1)" "$depends"
    [ -z "$recommends" ] || printf 'Recommends: %s\n' "$recommends"
    [ -z "$suggests" ] || printf 'Suggests: %s\n' "$suggests"
    printf 'Section: %s\nPriority: optional\n' "$section"
    printf 'Description: %s\n' "$summary"
    printf ' %s\n' "$@"
    if [[ "$version" == *~dev ]]; then
      printf ' %s\n' "." "Development build: trusts only the code-signing root its build folder made," \
        "not a publisher's release root; not for distribution."
    fi
  } > "$dir/DEBIAN/control"
  if [ -d "$dir/etc" ]; then
    (cd "$dir" && find etc -type f -printf '/%p\n' | sort) > "$dir/DEBIAN/conffiles"
  fi
  (cd "$dir" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) > "$dir/DEBIAN/md5sums"
  chmod 644 "$dir/DEBIAN/"*
  dpkg-deb --root-owner-group -Zxz --build "$dir" "dist/zolm-${component}_${version}_${arch}.deb" >/dev/null
  echo "dist/zolm-${component}_${version}_${arch}.deb"
}

for component in starter libraries tools; do stage "$component"; done
if [ ! -f "$work/starter/usr/share/icons/hicolor/256x256/apps/zolm-starter.png" ]; then
  echo "package.sh: no menu icon: ImageMagick was missing when $build was configured (scripts/install-deps.sh)" >&2
  exit 1
fi
rm -f dist/zolm-*.deb
# starter: the dialogs' and splash's Russian texts need a font with Cyrillic glyphs (Qt's xcb and
# offscreen platforms come with libqt6gui6, which dpkg-shlibdeps finds); libhttps.so trusts the
# system's certificate store. Wayland sessions get Qt's Wayland platform, else XWayland serves.
build_package starter misc "fonts-dejavu-core, ca-certificates" "qt6-wayland" "" \
  "desktop starter that keeps the Zolm application up to date" \
  "The starter checks the connection to the update server, installs newer" \
  "application versions and starts the current one once its code signature" \
  "and signed manifest are right. Installed under /opt/quillmoor with a first" \
  "application version; each user's settings and later versions live in" \
  "the user's own .local/share/Quillmoor folder. The settings template for" \
  "every user is /etc/opt/quillmoor/start.ini."
# libraries: the stand-ins load OpenSSL's GOST engine by name; zolm_pcsc.so speaks to the PC/SC
# daemon through libpcsclite; zolm_ukep.so asks for PINs through a pinentry program.
build_package libraries libs "libengine-gost-openssl, ca-certificates" \
  "pcscd, pinentry-gnome3 | pinentry-qt | pinentry" "" \
  "GOST provider plug-ins, UKEP and PC/SC libraries of Zolm" \
  "The provider plug-ins zolm_cp_messagepro4.so and zolm_cp_cryptopro.so, the" \
  "UKEP library zolm_ukep.so, the PC/SC library zolm_pcsc.so, the libraries" \
  "they stand on (libhttps.so, libmespro.so, libsoftcsp.so) and the public C" \
  "headers, in /opt/quillmoor/lib and /opt/quillmoor/include, for applications" \
  "that load them."
# tools: zolm-patchmaker runs bsdiff; zolm-pcsc needs the PC/SC daemon; the update server's
# deployment example puts nginx in front of it.
build_package tools utils "zolm-libraries (= $version), bsdiff" "pcscd" "nginx" \
  "tools around the Zolm starter and libraries" \
  "zolm-host drives the provider plug-ins and libraries, zolm-csp administers" \
  "the software CSP, zolm-codesign signs programs and version manifests," \
  "zolm-patchmaker writes updates, zolm-update-server serves them and" \
  "zolm-pcsc runs the PC/SC library's commands."

echo "lintian:"
# lintian leaves its ELF cache files (mldbm-elf-*) in TMPDIR; give it one that goes with ours.
mkdir "$work/lintian"
TMPDIR="$work/lintian" lintian --fail-on error dist/zolm-*_"${version}"_"${arch}".deb
