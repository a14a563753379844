# Shared by the shell tests of command-line tools: source it after setting
#   tool  the program under test      work  a private folder the test removes
# then call `expect STATUS STDOUT STDERR ARGS...` (the program's exit status and both outputs,
# exactly) and `fail TEXT`; end with `finish`, which reports and sets the exit status.
failures=0
fail() {
  failures=$((failures + 1))
  printf 'FAIL: %s\n' "$*"
}

expect() {
  local status="$1" out="$2" err="$3"
  shift 3
  local got_out got_status
  got_out="$("$tool" "$@" 2>"$work/stderr" </dev/null)"
  got_status=$?
  if [ "$got_status" != "$status" ] || [ "$got_out" != "$out" ] || [ "$(cat "$work/stderr")" != "$err" ]; then
    fail "$(basename "$tool") $* -> status $got_status [$got_out] [$(cat "$work/stderr")], want $status [$out] [$err]"
  fi
}

finish() {
  [ "$failures" = 0 ] && echo "all $(basename "$tool") checks passed"
  exit $((failures > 0))
}
