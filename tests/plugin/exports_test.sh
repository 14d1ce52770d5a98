#!/usr/bin/env bash
# The plug-in must export exactly one symbol of its own: KXGetInterface.
set -euo pipefail
lib="$1"
symbols=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -vE '^(_init|_fini|_edata|_end|__bss_start)$' || true)
if [ "$symbols" != "KXGetInterface" ]; then
  echo "unexpected exports of $lib:" >&2
  echo "$symbols" >&2
  exit 1
fi
