#!/usr/bin/env bash
# Renders the starter's dialogs, the splash and the splash mid-download (its progress bar) to
# docs/screenshots/*.png (Qt offscreen platform).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cmake -S "$root" -B "$root/build" -G Ninja >/dev/null
cmake --build "$root/build" -j"$(nproc)" --target zolm_ui_screenshots
QT_QPA_PLATFORM=offscreen "$root/build/tools/zolm_ui_screenshots" "$root/docs/screenshots"
