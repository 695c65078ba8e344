#!/usr/bin/env bash
# Set-up for a fresh Debian machine: installs what is missing, gets the EPICS framework
# (a site's installation, or built once from ../shared/epics into a cache: see
# tools/framework.sh), builds the module with make and the tests and tools with CMake, then
#   ./setup.sh demo   runs the demo IOC (the main job)
#   ./setup.sh test   runs the whole test suite, the build without pvxs, then the
#                     sanitizer runs and a short run of every fuzz target (the steps
#                     below, in this order)
# The later steps of the test run can also be run alone:
#   ./setup.sh sanitize  the tests under AddressSanitizer + UndefinedBehaviorSanitizer
#                        (build-asan/) and the threaded suites under ThreadSanitizer
#                        (build-tsan/)
#   ./setup.sh fuzz      every fuzz target for $SORAN_FUZZ_SECONDS seconds (30) (build-fuzz/)
set -euo pipefail
cd "$(dirname "$0")"
top=$(pwd)

verb=${1:-}
case "$verb" in
  demo|test|sanitize|fuzz) ;;
  *) echo "usage: $0 demo|test|sanitize|fuzz" >&2; exit 2 ;;
esac

# Compilers and build tools; the framework's own needs (readline for the IOC shell,
# libtirpc for asyn, libxml2 and libtiff for ADCore, libevent for pvxs, perl for the
# EPICS build); test,
# benchmark and fuzzing tools; iproute2 and util-linux for the private network
# namespaces of the tests and demos; Python's headers, numpy and pybind11 for the
# Python module on the engine (build/python, tested by the test run).
packages=(cmake g++ make perl git ninja-build pkg-config libreadline-dev libtirpc-dev
          libxml2-dev libtiff-dev libevent-dev libgtest-dev libgmock-dev libbenchmark-dev iproute2
          util-linux clang libclang-rt-dev libhdf5-dev python3-matplotlib
          python3-dev python3-numpy pybind11-dev)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "These Debian packages are missing: ${missing[*]}" >&2
    echo "Install them as root, then run this again:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    echo "or run the whole set-up as root: sudo $0 $verb" >&2
    exit 1
  fi
  echo "Installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

export SORAN_JOBS=${SORAN_JOBS:-$(nproc 2>/dev/null || echo 2)}
jobs=$SORAN_JOBS

# The test run and its steps (CI runs ./setup.sh test) build our own code with the
# compiler's warnings as errors: the make build with SORAN_WERROR=YES (our Makefiles
# add -Werror to our sources only) and every CMake tree with SORAN_WERROR=ON (our
# targets only). The demo shows warnings without failing on them, so that a newer
# compiler's new warning does not keep a fresh machine from the demo.
if [ "$verb" = demo ]; then
  make_werror=NO cmake_werror=OFF
else
  make_werror=YES cmake_werror=ON
fi

# Prints how long each step of a test run took, at the end.
step_names=()
step_times=()
step() {
  local name=$1 start=$SECONDS
  shift
  echo "=== $name"
  "$@"
  step_names+=("$name")
  step_times+=($((SECONDS - start)))
}
summary() {
  local i
  echo "=== step times (s)"
  for i in "${!step_names[@]}"; do
    printf '  %-40s %5d\n' "${step_names[$i]}" "${step_times[$i]}"
  done
}

# ---------------------------------------------------------------- the framework
# EPICS_BASE, ASYN, ADCORE, BUSY, CALC, AUTOSAVE, PVXS (empty: no pvAccess) and
# EPICS_HOST_ARCH for both builds.
framework() {
  local assignments
  assignments=$(tools/framework.sh env)
  eval "$assignments"
  export EPICS_BASE ASYN ADCORE BUSY CALC AUTOSAVE PVXS EPICS_HOST_ARCH
  # The module's make build reads the same installation.
  {
    echo "# Written by setup.sh: the framework it found or built."
    echo "EPICS_BASE=$EPICS_BASE"
    echo "ASYN=$ASYN"
    echo "ADCORE=$ADCORE"
    [ -n "$BUSY" ] && echo "BUSY=$BUSY"
    [ -n "$CALC" ] && echo "CALC=$CALC"
    [ -n "$AUTOSAVE" ] && echo "AUTOSAVE=$AUTOSAVE"
    [ -n "$PVXS" ] && echo "PVXS=$PVXS"
  } >configure/RELEASE.local.new
  if ! cmp -s configure/RELEASE.local.new configure/RELEASE.local 2>/dev/null; then
    mv configure/RELEASE.local.new configure/RELEASE.local
  else
    rm -f configure/RELEASE.local.new
  fi
}

# The module as a site builds it: make at the top. Its libraries (the pvAccess one where
# pvxs is there) must leave no symbol undefined that the framework libraries they name do
# not define.
build_module() {
  make -j "$jobs" -s SORAN_WERROR=$make_werror
  local libs=(lib/$EPICS_HOST_ARCH/libSORANPlugin.so) lib undefined
  [ -n "$PVXS" ] && libs+=(lib/$EPICS_HOST_ARCH/libSORANPva.so)
  for lib in "${libs[@]}"; do
    undefined=$(ldd -r "$lib" 2>&1 | grep -E 'undefined symbol|not found' || true)
    if [ -n "$undefined" ]; then
      echo "$lib leaves symbols undefined:" >&2
      echo "$undefined" >&2
      return 1
    fi
    echo "$lib: no undefined symbols (ldd -r)"
  done
}

# The module and the example IOC as a site without pvxs builds them (Channel Access
# only): the tracked files copied into a temporary folder, make with WITH_PVXS=NO and no
# PVXS named; nothing of pvAccess may be built or linked, and the IOC starts. The copy lies outside this
# tree: inside it, make's search path (VPATH) would find this tree's installed headers
# for the copy's.
build_without_pvxs() {
  local tmp
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/soran-nopvxs.XXXXXX")
  (
    trap 'rm -rf "$tmp"' EXIT
    local copy=$tmp/module ioc
    mkdir -p "$copy"
    git ls-files -z | tar --null -T - -cf - | tar -xf - -C "$copy"
    grep -v '^PVXS=' configure/RELEASE.local >"$copy/configure/RELEASE.local"
    env -u PVXS make -C "$copy" -j "$jobs" -s WITH_PVXS=NO SORAN_WERROR=$make_werror
    ioc=$copy/iocs/soranIOC/bin/$EPICS_HOST_ARCH/soranApp
    if [ -e "$copy/lib/$EPICS_HOST_ARCH/libSORANPva.so" ] || [ ! -x "$ioc" ] || ldd "$ioc" | grep -q 'libpvxs'; then
      echo "the build without pvxs built the pvAccess library, no IOC or an IOC linking pvxs" >&2
      exit 1
    fi
    # ... and the IOC starts (its pvAccess line a comment), in a network namespace of
    # its own, loopback only, and stops with exit.
    local unshare=(unshare --net) log=$tmp/ioc.log
    [ "$(id -u)" -eq 0 ] || unshare+=(--map-root-user)
    (cd "$copy/iocs/soranIOC/iocBoot/iocSoran" &&
      echo exit | timeout 60 "${unshare[@]}" -- sh -c 'ip link set lo up && exec "$0" st.cmd' \
        "../../bin/$EPICS_HOST_ARCH/soranApp") >"$log" 2>&1 || true
    if ! grep -q 'iocRun: All initialization complete' "$log" || grep -Eq 'ERROR|not found' "$log"; then
      echo "the example IOC built without pvxs did not start cleanly; its console:" >&2
      cat "$log" >&2
      exit 1
    fi
    echo "the module and the example IOC build and start without pvxs (Channel Access only)"
  )
}

build_main() {
  cmake -S . -B build -G Ninja -DSORAN_BUILD_BENCH=ON -DSORAN_WERROR=$cmake_werror >/dev/null
  cmake --build build -j "$jobs"
  python_path
}

# The Python module soran (build/python) importable by the user's Python without
# PYTHONPATH: a soran.pth in the user site-packages of Debian's python3, the one the
# module is built for (its numpy is Debian's), names the folder.
python_path() {
  local py=/usr/bin/python3 site
  [ -x "$py" ] && [ -d build/python ] || return 0
  site=$("$py" -c 'import site; print(site.getusersitepackages())')
  mkdir -p "$site"
  echo "$top/build/python" >"$site/soran.pth"
  echo "python3 -c 'import soran' takes the module from $top/build/python ($site/soran.pth)"
}

# The test programs of a build tree (every *_tests target).
test_targets() {
  ninja -C "$1" -t targets all | sed -n 's/^\([a-z_]*_tests\): .*/\1/p' | sort -u
}

# Sanitizer reports fail the test that produced them. The framework libraries are not
# instrumented; what they leak by design (ports and their interfaces live until the
# process ends) is suppressed by library in tests/sanitizers/.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1:fast_unwind_on_malloc=0}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$top/tests/sanitizers/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$top/tests/sanitizers/tsan.supp}

# The suites whose threads meet: the beam-data receivers, the plugin's frame path and
# the logger (support).
tsan_suites=(beam_tests plugin_tests support_tests)

# Sanitizer trees: tests only, -O1 with line tables (quicker to build than -O2 -g, and
# the reports still name files and lines).
sanitizer_flags=(-DSORAN_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=None "-DCMAKE_C_FLAGS=-O1 -g1" "-DCMAKE_CXX_FLAGS=-O1 -g1"
                 -DSORAN_WERROR=$cmake_werror)

# engine_alloc_tests replaces malloc and operator new with counting versions, as
# AddressSanitizer does: the two cannot share a program, so it runs in build/ only.
# Not built under AddressSanitizer: engine_alloc_tests counts allocations by replacing
# malloc; ioc_tests drive the example IOC that make builds, which no sanitizer
# instruments (they run once, in the main tree: run again here they only took time).
asan_skipped=(engine_alloc_tests ioc_tests)
build_asan() {
  cmake -S . -B build-asan -G Ninja -DSORAN_SANITIZE=address "${sanitizer_flags[@]}" >/dev/null
  echo "not under AddressSanitizer: ${asan_skipped[*]}"
  # shellcheck disable=SC2046
  cmake --build build-asan -j "$jobs" --target $(test_targets build-asan | grep -vxF "${asan_skipped[@]/#/-e}")
}
run_asan() {
  (cd build-asan && ctest --output-on-failure -j "$jobs" -E '_NOT_BUILT$' -LE 'no_sanitizer')
}
# ThreadSanitizer cannot see the synchronisation inside uninstrumented libraries and
# reports races that are none (a mutex made by one framework thread and published to
# another through libCom's own atomics, for one): the threaded suites run against a
# framework built with the sanitizer too (libraries and their tools, in a cache folder
# of its own). None of them uses pvAccess: that framework has no pvxs, and this tree is
# the developer build without it (SORAN_WITH_PVXS=OFF).
build_tsan() {
  local assignments
  # Built from the sources even where a site names its own installation (unset here).
  assignments=$(env -u EPICS_BASE -u ASYN -u ADCORE -u PVXS SORAN_FRAMEWORK_PVXS=NO \
                SORAN_FRAMEWORK_CFLAGS="-fsanitize=thread" tools/framework.sh env)
  (
    eval "$assignments"
    cmake -S . -B build-tsan -G Ninja -DSORAN_SANITIZE=thread "${sanitizer_flags[@]}" \
          -DEPICS_BASE="$EPICS_BASE" -DASYN="$ASYN" -DADCORE="$ADCORE" -DSORAN_WITH_PVXS=OFF >/dev/null
  )
  cmake --build build-tsan -j "$jobs" --target "${tsan_suites[@]}"
}
run_tsan() {
  # Only the threaded suites are built here; ctest lists the others as *_NOT_BUILT.
  (cd build-tsan && ctest --output-on-failure -j "$jobs" -E '_NOT_BUILT$' -LE 'no_sanitizer')
}
build_fuzz() {
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DSORAN_BUILD_FUZZ=ON -DSORAN_BUILD_TESTS=OFF -DSORAN_WERROR=$cmake_werror >/dev/null
  cmake --build build-fuzz -j "$jobs" --target fuzz_all
  build-fuzz/bin/seedgen build-fuzz/seeds
}
# Two targets at a time (one per core); a target that finds a failing input fails the
# step, with the sanitizer's report and the saved input named.
fuzz_one() {
  local target=$1 log=build-fuzz/logs/$1-ci.log rc=0
  SORAN_FUZZ_NO_BUILD=1 fuzz/run.sh "$target" "${SORAN_FUZZ_SECONDS:-30}" >"$log" 2>&1 || rc=$?
  awk -v t="$target" '/^stat::number_of_executed_units/ {n=$2} /^stat::new_units_added/ {u=$2}
    END {printf "  %-14s %9s executions, %5s new inputs\n", t, n, u}' "$log"
  if [ "$rc" -ne 0 ]; then
    grep -E -A20 '==[0-9]+==ERROR|runtime error|FUZZ CHECK FAILED' "$log" | head -40
    echo "fuzz target $target failed (exit $rc): see $log and build-fuzz/findings/$target" >&2
  fi
  return "$rc"
}
run_fuzz() {
  local targets pids=() failed=0 t pid
  mkdir -p build-fuzz/logs
  mapfile -t targets < <(fuzz/run.sh list)
  for t in "${targets[@]}"; do
    fuzz_one "$t" &
    pids+=($!)
    if [ ${#pids[@]} -ge "$jobs" ]; then
      wait "${pids[0]}" || failed=1
      pids=("${pids[@]:1}")
    fi
  done
  for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
  return "$failed"
}

step "framework" framework
step "module (make)" build_module
if [ "$verb" = demo ] || [ "$verb" = test ]; then
  step "build (CMake)" build_main
fi

case "$verb" in
  demo)
    exec iocs/soranIOC/iocBoot/iocSoran/demo.sh
    ;;
  test|sanitize|fuzz)
    if [ "$verb" = test ]; then
      step "tests" bash -c 'cd build && ctest --output-on-failure -j "$1"' _ "$jobs"
      step "import soran" /usr/bin/python3 -c 'import soran; print("soran", soran.__file__)'
      step "module without pvxs (make)" build_without_pvxs
    fi
    if [ "$verb" != fuzz ]; then
      step "build tests, ASan+UBSan" build_asan
      step "tests under ASan+UBSan" run_asan
      step "build threaded suites, TSan" build_tsan
      step "threaded suites under TSan" run_tsan
    fi
    if [ "$verb" != sanitize ]; then
      step "build fuzz targets" build_fuzz
      step "fuzz targets, ${SORAN_FUZZ_SECONDS:-30} s each" run_fuzz
    fi
    summary
    ;;
esac
