#!/usr/bin/env bash
# The test command: installs what is missing, checks the formatting of the changed lines
# (scripts/format-check.sh), builds, runs the whole suite with CTest, builds the
# Debian packages and tests them installed (scripts/package-test.sh) and in a clean Debian root
# (scripts/clean-root-test.sh), then runs the suite once more with AddressSanitizer and
# UndefinedBehaviorSanitizer.
# Run as root or as a user with sudo: installing packages and the two install tests ask sudo for
# exactly those steps; everything else, the builds included, runs as the user.
# The suite runs with a private TMPDIR and XDG_RUNTIME_DIR, removed at the end. A run that leaves
# anything in that TMPDIR, or new objects of ours in /dev/shm, fails the command.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
scripts/install-deps.sh
echo "== formatting of the changed lines =="
scripts/format-check.sh
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# The install test's release build folder compiles the same sources as build/: with paths taken
# relative to the tree, ccache serves it from the first build instead of compiling all again.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}" CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
jobs="$(nproc)"

private="$(mktemp -d)"
trap 'rm -rf "$private"' EXIT
mkdir -m 700 "$private/runtime"
# The temporary folder is shared like /tmp: some tests run the starter as another user (nobody).
mkdir -m 1777 "$private/tmp"
chmod 711 "$private"

# Our shared memory objects: splash events "zolm-<uid>-<name>" (platform/named_objects.h) and
# shared data blocks "zolm_shared_data..." (the host's block and the tests' private ones). ctest runs
# tests in parallel and other programs on the machine may create objects of their own meanwhile, so
# only these names are compared.
our_shm() {
  find /dev/shm -maxdepth 1 -mindepth 1 \( -name 'zolm-*' -o -name 'zolm_shared_data*' \) -printf '%f\n' | sort
}

# run_suite <build folder> <timeout>: ctest in the private folders, then the leftover check.
run_suite() {
  local before after left status=0
  before="$(our_shm)"
  TMPDIR="$private/tmp" XDG_RUNTIME_DIR="$private/runtime" \
    ctest --test-dir "$1" --output-on-failure -j"$jobs" --timeout "$2" || status=$?
  # A splash whose keep-alive stopped closes itself within about 10 s and removes its events.
  for _ in $(seq 15); do
    after="$(our_shm)"
    left="$(comm -13 <(printf '%s\n' "$before") <(printf '%s\n' "$after") | sed '/^$/d')"
    [ -z "$left" ] && break
    sleep 1
  done
  if [ -n "$left" ]; then
    echo "The suite left these objects in /dev/shm:"
    printf '  %s\n' $left
    status=1
  fi
  if [ -n "$(ls -A "$private/tmp")" ]; then
    echo "The suite left these entries in its temporary folder $private/tmp:"
    ls -A "$private/tmp" | sed 's/^/  /'
    status=1
  fi
  if [ -n "$(ls -A "$private/runtime")" ]; then
    echo "Note: left in the suite's runtime folder (removed with it):"
    ls -A "$private/runtime" | sed 's/^/  /'
  fi
  find "$private/tmp" "$private/runtime" -mindepth 1 -delete
  return "$status"
}

echo "== build (normal) =="
scripts/build.sh build
echo "== tests (normal) =="
run_suite build 600
echo "== packages: build, lintian, install test =="
scripts/package-test.sh build
echo "== packages: installed with apt into a clean Debian root =="
scripts/clean-root-test.sh build
echo "== the main job (the demonstration) =="
demo_log="$private/demo.log"
scripts/demo/run.sh build >"$demo_log" 2>&1 || { cat "$demo_log"; echo "The demonstration failed."; exit 1; }
grep -q "versions.current is now: 1.0.1" "$demo_log" || { cat "$demo_log"; echo "The demonstration did not update."; exit 1; }
echo "ok"

echo "== build (sanitizers) =="
scripts/build.sh build-asan -DZOLM_SANITIZE=ON
echo "== tests (sanitizers) =="
run_suite build-asan 900
