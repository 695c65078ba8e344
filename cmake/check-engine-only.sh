#!/bin/sh
# Fails when a program or library that must use the analysis engine alone loads a
# library of the IOC side: asyn, areaDetector's ADBase or NDPlugin, the plugin itself,
# the VEXA client or perfMeasure (ldd lists what it loads, directly or through another
# library).
status=0
for file in "$@"; do
  if ! loaded=$(ldd "$file" 2>&1); then
    echo "check-engine-only: ldd $file failed: $loaded" >&2
    status=1
    continue
  fi
  bad=$(printf '%s\n' "$loaded" | grep -E '^[[:space:]]*lib(asyn|ADBase|NDPlugin|SORANPlugin|vexa|perfMeasure)\.so' || true)
  if [ -n "$bad" ]; then
    echo "check-engine-only: $file must link the engine alone, but loads:" >&2
    printf '%s\n' "$bad" >&2
    status=1
  fi
done
exit $status
