#!/usr/bin/env bash
# Every tool answers "--version" alone with "<tool> <version>" on standard output, nothing on standard
# error, and exit code 0: tool_version_test.sh <version> <tool path>...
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
done
exit $failed
