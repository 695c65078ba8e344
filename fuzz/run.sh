#!/usr/bin/env bash
# Runs one fuzz target for a number of seconds:
#   fuzz/run.sh TARGET SECONDS [libFuzzer options...]
#   fuzz/run.sh list
# TARGET is one of the fuzz_*.cpp names (fuzz_tiff, fuzz_pdx, fuzz_analysis, fuzz_iocsh,
# fuzz_plugin). The targets are built with clang into build-fuzz/ (or $SORAN_FUZZ_BUILD).
# The corpus grows in build-fuzz/corpus/TARGET, starting from the seeds that seedgen
# writes; an input that fails is saved in build-fuzz/findings/TARGET and the run exits
# non-zero. Re-run one saved input with: build-fuzz/bin/TARGET FILE
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
build=${SORAN_FUZZ_BUILD:-$top/build-fuzz}

targets=()
for f in "$here"/fuzz_*.cpp; do targets+=("$(basename "$f" .cpp)"); done

if [ "${1:-}" = list ]; then
  printf '%s\n' "${targets[@]}"
  exit 0
fi
if [ $# -lt 2 ]; then
  echo "usage: $0 TARGET SECONDS [libFuzzer options...] | $0 list" >&2
  exit 2
fi
target=$1
seconds=$2
shift 2
case " ${targets[*]} " in
  *" $target "*) ;;
  *) echo "unknown target $target; one of: ${targets[*]}" >&2; exit 2 ;;
esac

# The socket targets move into a network namespace of their own; where that is not
# permitted they are skipped (as the socket tests are), never run on the host's network.
case "$target" in
  fuzz_pdx|fuzz_plugin|fuzz_iocsh)
    if ! unshare -n true 2>/dev/null; then
      echo "$target skipped: it needs a network namespace of its own (run as root)"
      exit 0
    fi ;;
esac

# Sanitizer settings as in the test run: full stacks through the framework libraries,
# whose by-design leaks tests/sanitizers/lsan.supp names.
export ASAN_OPTIONS=${ASAN_OPTIONS:-fast_unwind_on_malloc=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$top/tests/sanitizers/lsan.supp:print_suppressions=0}

seeds=$build/seeds
corpus=$build/corpus/$target
findings=$build/findings/$target
# SORAN_FUZZ_NO_BUILD=1: the target and the seeds are there already (several runs at once).
if [ -z "${SORAN_FUZZ_NO_BUILD:-}" ]; then
  if [ ! -f "$build/build.ninja" ]; then
    cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
          -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
          -DSORAN_BUILD_FUZZ=ON -DSORAN_BUILD_TESTS=OFF >/dev/null
  fi
  cmake --build "$build" -j "${SORAN_FUZZ_JOBS:-2}" --target "$target" seedgen >/dev/null
  "$build/bin/seedgen" "$seeds"
fi
mkdir -p "$corpus" "$findings"

# Standard output and error of the target are closed (-close_fd_mask=3): the system's
# diagnostics would swamp the log; libFuzzer's own lines and sanitizer reports still
# appear. The datagram target reads inputs of several packets.
extra=()
case "$target" in
  fuzz_pdx) extra+=(-max_len=8192) ;;
  fuzz_analysis|fuzz_plugin) extra+=(-max_len=16384) ;;
esac
exec "$build/bin/$target" "$corpus" "$seeds/$target" \
  -max_total_time="$seconds" -close_fd_mask=3 -print_final_stats=1 \
  -timeout=25 -rss_limit_mb=3072 -artifact_prefix="$findings/" "${extra[@]}" "$@"
