#!/usr/bin/env bash
# Builds the library and shows it at work from a host that loads it at run time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
for p in linux win32; do
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p" -j "$(nproc)" --target sha256_demo >/dev/null
done
echo "Linux library:"
build/linux/sha256_demo "abc" "hello, world"
echo "32-bit Windows DLL, under Wine:"
WINEPREFIX="$PWD/build/win32/wine" cmake/wine-run build/win32/sha256_demo.exe "abc" "hello, world"
