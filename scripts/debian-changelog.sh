#!/usr/bin/env bash
# Writes the Debian changelog of the packages from CHANGELOG.md:
#   scripts/debian-changelog.sh CHANGELOG.md VERSION "MAINTAINER <MAIL>" > changelog
# Each "## VERSION — YYYY-MM-DD" heading becomes an entry (distribution unstable, urgency medium,
# signed at noon UTC of that day); each "- " item under it a "  * " line, indented lines its
# continuation. Fails when the newest heading is not VERSION, or when a heading or item is malformed.
# A development build's VERSION is the release's with "~dev" after it: its newest entry carries that
# version, so the packages' changelog names what they are.
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 CHANGELOG.md VERSION MAINTAINER" >&2; exit 2; }
source_file="$1" version="$2" maintainer="$3"
release="${version%~dev}"
fail() { echo "debian-changelog: $source_file:$1: $2" >&2; exit 1; }
entries=0 items=0 line_no=0 date=""
close_entry() {
  [ "$entries" -eq 0 ] && return 0
  [ "$items" -gt 0 ] || fail "$line_no" "the release above has no items"
  printf '\n -- %s  %s\n' "$maintainer" "$(LC_ALL=C date -u -R -d "$date 12:00:00 UTC")"
}
while IFS= read -r line || [ -n "$line" ]; do
  line_no=$((line_no + 1))
  if [[ "$line" =~ ^##\  ]]; then
    [[ "$line" =~ ^##\ ([0-9][0-9A-Za-z.+~-]*)\ —\ ([0-9]{4}-[0-9]{2}-[0-9]{2})$ ]] ||
      fail "$line_no" "a release heading is \"## VERSION — YYYY-MM-DD\": $line"
    LC_ALL=C date -u -d "${BASH_REMATCH[2]}" >/dev/null 2>&1 || fail "$line_no" "no such date: ${BASH_REMATCH[2]}"
    heading="${BASH_REMATCH[1]}"
    if [ "$entries" -eq 0 ]; then
      [ "$heading" = "$release" ] || fail "$line_no" "the newest release is $heading, the build's version $version"
      heading="$version"
    fi
    close_entry
    [ "$entries" -eq 0 ] || echo
    entries=$((entries + 1)) items=0 date="${BASH_REMATCH[2]}"
    printf 'zolm (%s) unstable; urgency=medium\n\n' "$heading"
  elif [ "$entries" -eq 0 ]; then
    continue  # the file's own introduction
  elif [[ "$line" =~ ^-\ (.+)$ ]]; then
    items=$((items + 1))
    printf '  * %s\n' "${BASH_REMATCH[1]}"
  elif [[ "$line" =~ ^\ +([^ ].*)$ ]]; then
    [ "$items" -gt 0 ] || fail "$line_no" "an indented line before the first item"
    printf '    %s\n' "${BASH_REMATCH[1]}"
  elif [ -n "$line" ]; then
    fail "$line_no" "a release holds \"- \" items only: $line"
  fi
done < "$source_file"
[ "$entries" -gt 0 ] || fail "$line_no" "no release heading"
close_entry
