# What demo.sh and beamdata.sh share (sourced, not run): the network namespace, the
# IOC's start and stop, Channel Access helpers and the steps of the story.
#
# The IOC (st.cmd in this folder) and every CA client run in a network namespace of
# their own whose only interface is its loopback, with Channel Access on 127.0.0.1
# only: nothing reaches the host's network. To run the IOC on a site's network
# instead, start it from this folder without these scripts and without the
# EPICS_CA_* / EPICS_CAS_* settings of soran_setup_namespace (see the README).
#
# Environment: SORAN_IOC_LOG names the file that takes the IOC's console output
# (default: a new file under ${TMPDIR:-/tmp}); SORAN_BUILD the CMake build folder
# that holds bin/pdxSend (default: build at the module's top). The IOC keeps its
# settings (autosave) in a folder of the script's own, which starts with a save file
# that lists nothing and goes when the script ends.

soran_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
soran_ioc_top=$(cd "$soran_here/../.." && pwd)
soran_module_top=$(cd "$soran_ioc_top/../.." && pwd)

# Record prefixes of the camera, the plugin and the TIFF plugin behind it, as st.cmd
# loads them.
cam=SORAN:cam1:
soran=SORAN:SORAN1:
tiff=SORAN:TIFF1:

# Commands soran_cleanup runs first when the script ends (a script adds its own).
soran_on_exit=()

say() { printf '%s\n' "$*"; }
fail() {
  printf '%s: %s\n' "$(basename "$0")" "$*" >&2
  exit 1
}

# EPICS base's installation as envPaths (written by make) names it; the host
# architecture; the IOC program and the CA tools.
soran_find_programs() {
  local envpaths=$soran_here/envPaths
  [ -f "$envpaths" ] || fail "$envpaths is missing; build the IOC first (make at the module's top, or ./setup.sh demo)"
  epics_base=$(sed -n 's/^epicsEnvSet("EPICS_BASE","\(.*\)")$/\1/p' "$envpaths")
  [ -d "$epics_base" ] || fail "EPICS_BASE of $envpaths ($epics_base) does not exist"
  arch=${EPICS_HOST_ARCH:-$(perl "$epics_base/lib/perl/EpicsHostArch.pl")}
  ca_bin=$epics_base/bin/$arch
  ioc_program=$soran_ioc_top/bin/$arch/soranApp
  [ -x "$ioc_program" ] || fail "$ioc_program is missing; build the IOC first (make at the module's top, or ./setup.sh demo)"
  local tool
  for tool in caget caput camonitor caRepeater; do
    [ -x "$ca_bin/$tool" ] || fail "$ca_bin/$tool is missing"
  done
  # pvxs's client tools where the IOC is built with pvxs ("" without).
  local pvxs
  pvxs=$(sed -n 's/^epicsEnvSet("PVXS","\(.*\)")$/\1/p' "$envpaths")
  pva_bin=""
  if [ -n "$pvxs" ] && [ -x "$pvxs/bin/$arch/pvxget" ]; then
    pva_bin=$pvxs/bin/$arch
  fi
}

# Runs the calling script again inside a network namespace of its own (as a
# non-root user with a user namespace as well); returns inside it.
soran_enter_namespace() {
  if [ "${SORAN_IN_NAMESPACE:-}" = "$$" ]; then
    return 0
  fi
  export SORAN_IN_NAMESPACE=pending
  local unshare=(unshare --net)
  [ "$(id -u)" -eq 0 ] || unshare+=(--map-root-user)
  exec "${unshare[@]}" -- bash -c 'export SORAN_IN_NAMESPACE=$$; exec "$0" "$@"' "$0" "$@"
}

# Inside the namespace: nothing but lo, up, with a route for multicast; Channel
# Access and pvAccess (an IOC built with pvxs) on loopback only.
soran_setup_namespace() {
  if ip -o link show | grep -v ': lo:' | grep -q .; then
    fail "the namespace has interfaces other than lo; stopping"
  fi
  ip link set lo up
  ip route add 224.0.0.0/4 dev lo
  export EPICS_CA_AUTO_ADDR_LIST=NO
  export EPICS_CA_ADDR_LIST=127.0.0.1
  export EPICS_CAS_INTF_ADDR_LIST=127.0.0.1
  export EPICS_CAS_AUTO_BEACON_ADDR_LIST=NO
  export EPICS_CAS_BEACON_ADDR_LIST=127.0.0.1
  export EPICS_PVA_AUTO_ADDR_LIST=NO
  export EPICS_PVA_ADDR_LIST=127.0.0.1
  export EPICS_PVAS_INTF_ADDR_LIST=127.0.0.1
  export EPICS_PVAS_AUTO_BEACON_ADDR_LIST=NO
  export EPICS_PVAS_BEACON_ADDR_LIST=127.0.0.1
  # The largest waveform a client may read: a 1024 x 1024 image of 16-bit pixels.
  export EPICS_CA_MAX_ARRAY_BYTES=3000000
}

# Waits until a UDP socket of this namespace is bound to PORT, SECONDS at most.
soran_await_udp_port() {
  local port=$1 deadline=$((${EPOCHREALTIME/./} + $2 * 1000000))
  until ss -H -uln "sport = :$port" | grep -q .; do
    [ "${EPOCHREALTIME/./}" -lt "$deadline" ] || return 1
    sleep 0.01
  done
}

# The script's work folder (made once): the IOC's console pipe, the autosave folder
# with a first save file that lists nothing (and its backup), and the files the demos
# write.
soran_make_work() {
  [ -z "${soran_work:-}" ] || return 0
  soran_work=$(mktemp -d "${TMPDIR:-/tmp}/soranIOC.XXXXXX")
  trap soran_cleanup EXIT
  ioc_log=${SORAN_IOC_LOG:-$soran_work.log}
  : >"$ioc_log"
  mkdir "$soran_work/autosave" "$soran_work/files"
  printf '# autosave R5.3\tAutomatically generated - DO NOT MODIFY\n<END>\n' >"$soran_work/autosave/auto_settings.sav"
  cp "$soran_work/autosave/auto_settings.sav" "$soran_work/autosave/auto_settings.savB"
}

# Starts the IOC with st.cmd, its console going to the log (appended to, when the IOC
# is started again); returns once its records answer over CA. The IOC reads its shell
# commands from a pipe that stays open until soran_stop_ioc.
soran_start_ioc() {
  soran_make_work
  # The CA repeater the IOC's and the tools' CA clients register with; started here
  # so that it ends with the demo.
  "$ca_bin/caRepeater" >>"$soran_work/caRepeater.log" 2>&1 &
  repeater_pid=$!
  soran_await_udp_port "${EPICS_CA_REPEATER_PORT:-5065}" 5 || fail "the CA repeater did not start"
  rm -f "$soran_work/console"
  mkfifo "$soran_work/console"
  # The plugin's attributes file, in the file folder as every file a client may name.
  mkdir -p "$soran_work/files"
  cp "$soran_here/files/NDSORANAttributes.xml" "$soran_work/files/"
  export SORAN_ATTRIBUTES=NDSORANAttributes.xml
  # The file names the demos write lie in the work folder's files: the IOC takes no others.
  (cd "$soran_here" && SORAN_AUTOSAVE=$soran_work/autosave SORAN_AUTOSAVE_PERIOD=1 \
     SORAN_FILE_FOLDER=$soran_work/files \
     exec "$ioc_program" st.cmd <"$soran_work/console" >>"$ioc_log" 2>&1) &
  ioc_pid=$!
  exec {ioc_console}>"$soran_work/console"
  say "IOC console output: $ioc_log"
  if ! "$ca_bin/caget" -w 15 "${soran}PluginType_RBV" >/dev/null 2>&1; then
    tail -n 20 "$ioc_log" >&2
    fail "the IOC did not answer over CA within 15 s (console output in $ioc_log)"
  fi
}

# Waits for a child process to end, SECONDS at most (then it is killed); its exit
# status, or 124 when it had to be killed.
soran_wait_pid() {
  local pid=$1 limit=$2 status=0 ended=
  sleep "$limit" &
  local deadline=$!
  wait -n -p ended "$pid" "$deadline" || status=$?
  if [ "$ended" = "$pid" ]; then
    kill "$deadline" 2>/dev/null || true
    wait "$deadline" 2>/dev/null || true
    return "$status"
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  return 124
}

# "exit" to the IOC shell; fails when the IOC does not end by itself in 10 s.
soran_stop_ioc() {
  local status=0
  say "exit"
  printf 'exit\n' >&"$ioc_console"
  exec {ioc_console}>&-
  soran_wait_pid "$ioc_pid" 10 || status=$?
  ioc_pid=
  soran_stop_repeater
  [ "$status" -eq 0 ] || fail "the IOC did not stop cleanly (status $status; console output in $ioc_log)"
  say "The IOC stopped; its console output is in $ioc_log"
}

soran_stop_repeater() {
  if [ -n "${repeater_pid:-}" ]; then
    kill "$repeater_pid" 2>/dev/null || true
    wait "$repeater_pid" 2>/dev/null || true
    repeater_pid=
  fi
}

# Stops whatever is still running when the script ends, for whatever reason.
soran_cleanup() {
  local command
  for command in "${soran_on_exit[@]}"; do
    "$command"
  done
  if [ -n "${ioc_pid:-}" ]; then
    kill "$ioc_pid" 2>/dev/null || true
    wait "$ioc_pid" 2>/dev/null || true
  fi
  soran_stop_repeater
  [ -z "${soran_work:-}" ] || rm -rf "$soran_work"
}

# caput PV VALUE, echoed; waits until the record has processed (for the camera's
# Acquire: until the acquisition is over).
put() {
  say "caput $1 $2"
  local out
  out=$("$ca_bin/caput" -c -w 30 "$1" "$2" 2>&1) || fail "caput $1 $2 failed: $out"
}

# caput -S PV TEXT, echoed: a string, or a file name into a CHAR waveform.
put_text() {
  say "caput -S $1 $2"
  local out
  out=$("$ca_bin/caput" -S -c -w 30 "$1" "$2" 2>&1) || fail "caput -S $1 $2 failed: $out"
}

# The value of a PV as caget prints it without its name.
get() {
  "$ca_bin/caget" -t -w 5 "$1" || fail "caget $1 failed"
}

# Waits until the integer PV reaches at least TARGET (SECONDS at most, default 10),
# reading its updates as camonitor receives them.
await_at_least() {
  local pv=$1 target=$2 limit=${3:-10}
  local deadline=$((${EPOCHREALTIME/./} + limit * 1000000)) left line name value
  coproc SORAN_WATCH { exec "$ca_bin/camonitor" -t n "$pv" 2>&1; }
  local watch_pid=$SORAN_WATCH_PID watch_fd=${SORAN_WATCH[0]} reached=0
  while :; do
    left=$((deadline - ${EPOCHREALTIME/./}))
    [ "$left" -gt 0 ] || break
    read -r -t "$((left / 1000000)).$(printf '%06d' $((left % 1000000)))" name value line <&"$watch_fd" || break
    if [[ $value =~ ^-?[0-9]+$ ]] && [ "$value" -ge "$target" ]; then
      reached=1
      break
    fi
  done
  kill "$watch_pid" 2>/dev/null || true
  wait "$watch_pid" 2>/dev/null || true
  [ "$reached" -eq 1 ] || fail "$pv did not reach $target within $limit s (last: ${value:-none}; console output in $ioc_log)"
}

# Takes N frames with the camera (IMAGE_MODE multiple) and waits until the plugin
# has finished all of them: its FRAME_COUNTER changes after every other result of a
# frame, so what is read afterwards is the last frame's.
acquire() {
  local n=$1 before
  before=$(get "${soran}FrameCounter_RBV")
  [ "$(get "${cam}NumImages_RBV")" = "$n" ] || put "${cam}NumImages" "$n"
  put "${cam}Acquire" 1
  await_at_least "${soran}FrameCounter_RBV" $((before + n))
}

# "NAME = VALUE" for each NAME=PV argument, after the caget line that read them: an
# array as [N] and its values (the first 8 and ... when it has more than 32), a
# status as its code and, in brackets, the name its record gives it ("0 (OK)"), a
# record that has never had a value as "undefined".
# show -u NAME=PV[=UNITS] ... puts units after each number: UNITS where the argument
# gives them, else the record's EGU, read over CA.
show() {
  local with_units=0
  if [ "${1:-}" = -u ]; then
    with_units=1
    shift
  fi
  local pair rest names=() pvs=() units=() values texts udf egus=() arrays=() counts=() i j=0
  for pair in "$@"; do
    names+=("${pair%%=*}")
    rest=${pair#*=}
    pvs+=("${rest%%=*}")
    if [[ $rest == *=* ]]; then units+=("${rest#*=}"); else units+=(""); fi
  done
  say "caget ${pvs[*]}"
  # caget prints an array as its element count and all of its elements; how many of
  # them hold data (NORD) is read below. -n prints a status as its number.
  mapfile -t values < <("$ca_bin/caget" -t -n -w 5 "${pvs[@]}")
  mapfile -t texts < <("$ca_bin/caget" -t -w 5 "${pvs[@]}")
  mapfile -t udf < <("$ca_bin/caget" -t -w 5 "${pvs[@]/%/.UDF}")
  [ "${#values[@]}" -eq "${#pvs[@]}" ] && [ "${#texts[@]}" -eq "${#pvs[@]}" ] &&
    [ "${#udf[@]}" -eq "${#pvs[@]}" ] || fail "caget ${pvs[*]} failed"
  if [ "$with_units" -eq 1 ]; then
    mapfile -t egus < <("$ca_bin/caget" -t -w 5 "${pvs[@]/%/.EGU}")
    [ "${#egus[@]}" -eq "${#pvs[@]}" ] || fail "caget ${pvs[*]/%/.EGU} failed"
    for i in "${!pvs[@]}"; do
      [ -n "${units[$i]}" ] || units[i]=${egus[$i]}
    done
  fi
  for i in "${!pvs[@]}"; do
    [[ ${values[$i]} == *" "* ]] && arrays+=("${pvs[$i]}.NORD")
  done
  if [ "${#arrays[@]}" -gt 0 ]; then
    mapfile -t counts < <("$ca_bin/caget" -t -w 5 "${arrays[@]}")
    [ "${#counts[@]}" -eq "${#arrays[@]}" ] || fail "caget ${arrays[*]} failed"
  fi
  for i in "${!pvs[@]}"; do
    local words
    read -r -a words <<<"${values[$i]}"
    if [ "${udf[$i]}" != 0 ]; then
      say "${names[$i]} = undefined"
    elif [ "${#words[@]}" -gt 1 ]; then
      local count=${counts[$j]} elements=("${words[@]:1}")
      j=$((j + 1))
      if [ "$count" -gt 32 ]; then
        say "${names[$i]} = [$count] ${elements[*]:0:8} ..."
      else
        say "${names[$i]} = [$count] ${elements[*]:0:$count}"
      fi
    elif [ "${texts[$i]}" != "${values[$i]}" ]; then
      say "${names[$i]} = ${values[$i]} (${texts[$i]})"
    elif [ "$with_units" -eq 1 ] && [ -n "${units[$i]}" ]; then
      say "${names[$i]} = ${values[$i]} ${units[$i]}"
    else
      say "${names[$i]} = ${values[$i]}"
    fi
  done
}

# The analysis settings of both demos: strength 2.0, 20 slices, the region-growing
# limits for the 640 x 480 camera, automatic ROI and waveforms on; the camera takes a
# given number of frames at 50 per second.
settings() {
  put "${soran}EnableCallbacks" 1
  put "${soran}StrengthParam" 2.0
  put "${soran}ROIArraySlices" 20
  put "${soran}ROIMaxWidth" 400
  put "${soran}ROIMaxHeight" 300
  put "${soran}ROIThreshold" 20
  put "${soran}ROIExtraY" 20
  put "${soran}EnableAutoROI" 1
  put "${soran}EnableWaveforms" 1
  put "${cam}ImageMode" 1
  put "${cam}AcquirePeriod" 0.02
}

# Background with the beam off; a reference frame with beam on and lasing off,
# captured and then analysed.
background_and_reference() {
  say "# ---- 1. Background: beam off, one frame ----"
  put "${cam}SimBeamOn" 0
  put "${soran}SaveBackground" 1
  acquire 1
  show BG_ARRAY_SIZE0="${soran}BGArraySize0_RBV" BG_ARRAY_SIZE1="${soran}BGArraySize1_RBV"

  say "# ---- 2. Reference: beam on, lasing off; captured, then analysed ----"
  put "${cam}SimBeamOn" 1
  put "${cam}SimLasingOn" 0
  put "${soran}SaveReference" 1
  acquire 1
  put "${soran}ProcessReference" 1
  acquire 1
  show REFROI_STATUS="${soran}RefROIStatus_RBV" REFROI_ARRAY_SIZE0="${soran}RefROIArraySize0_RBV" \
       REFROI_ARRAY_SIZE1="${soran}RefROIArraySize1_RBV" REFROI_ENERGY_CENTER="${soran}RefROIEnergyCenter"
}
