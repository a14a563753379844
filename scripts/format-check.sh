#!/usr/bin/env bash
# Formatting check of the C and C++ lines changed since the merge base with main, part of the test
# command: scripts/format-check.sh [BASE]
# clang-format (with .clang-format) judges only the lines changed since BASE (default: the merge base
# of HEAD and main; on main itself, the last commit), committed or not: older code keeps its layout
# until it is touched, and the check takes a second. Fix what it shows with `git clang-format BASE`.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! git rev-parse --git-dir >/dev/null 2>&1; then
  echo "format-check: not a git checkout; skipped"
  exit 0
fi
base="${1:-}"
if [ -z "$base" ]; then
  for ref in main origin/main; do
    if git rev-parse -q --verify "$ref^{commit}" >/dev/null; then
      base="$(git merge-base HEAD "$ref" 2>/dev/null || true)"
      [ -n "$base" ] && break
    fi
  done
  if [ -z "$base" ] || [ "$base" = "$(git rev-parse HEAD)" ]; then base="$(git rev-parse -q --verify HEAD~1 || true)"; fi
fi
if [ -z "$base" ]; then
  echo "format-check: no earlier commit to compare with; skipped"
  exit 0
fi
out="$(git clang-format --diff "$base" 2>&1)"
case "$out" in
  "" | "no modified files to format" | "clang-format did not modify any files")
    echo "format-check: the lines changed since $(git rev-parse --short "$base") are formatted"
    exit 0 ;;
esac
printf '%s\n' "$out"
echo "format-check: these changed lines are not as .clang-format wants them; fix them with: git clang-format $base" >&2
exit 1
