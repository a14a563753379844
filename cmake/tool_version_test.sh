#!/usr/bin/env bash
# Every tool answers "--version" alone with "<tool> <version>" on standard output, nothing on standard
# error, and exit code 0, and "--help" alone with a text that lists both options, exit code 0:
# tool_version_test.sh <version> <tool path>...
# The starter's arguments are the application's: beside another argument the two are not its own.
set -u
version="$1"; shift
failed=0
for tool in "$@"; do
  name="$(basename "$tool")"
  out="$("$tool" --version 2>/dev/null)"; code=$?
  err="$("$tool" --version 2>&1 >/dev/null)"
  if [[ "$code" != 0 || "$out" != "$name $version" || -n "$err" ]]; then
    echo "FAIL $name: exit $code, stdout [$out], stderr [$err]"; failed=1
  else
    echo "ok   $name: $out"
  fi
  help="$("$tool" --help 2>&1)"; code=$?
  if [[ "$code" != 0 ]] || ! grep -q -- '--help' <<<"$help" || ! grep -q -- '--version' <<<"$help"; then
    echo "FAIL $name --help: exit $code, or --help and --version not listed:"; echo "$help"; failed=1
  else
    echo "ok   $name --help lists --help and --version"
  fi
done
for tool in "$@"; do
  [ "$(basename "$tool")" = starter ] || continue
  # A copy without any settings file: the application's path ends at once, naming the missing file.
  work="$(mktemp -d)"
  cp "$tool" "$(dirname "$tool")/libhttps.so" "$work/"
  for args in "--help now" "now --version"; do
    # shellcheck disable=SC2086  # two words on purpose
    out="$(env -i HOME="$work" PATH=/usr/bin:/bin "$work/starter" $args 2>&1)"; code=$?
    if [[ "$code" != 1 || "$out" == *"Usage: starter"* || "$out" == "starter $version" || "$out" != *start.ini* ]]; then
      echo "FAIL starter $args: exit $code, [$out], want the application's start (no settings: exit 1)"; failed=1
    else
      echo "ok   starter $args: the application's arguments"
    fi
  done
  rm -rf "$work"
done
exit $failed
