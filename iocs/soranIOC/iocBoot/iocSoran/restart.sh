#!/usr/bin/env bash
# The SORAN demo across a restart: the example IOC (st.cmd) analyses as in demo.sh, with
# its background written to a file and read back, and its reference captured, written
# by the plugin as the reference set (REFERENCE_SET_SAVE_FILE_NAME) and read back as the
# reference; autosave keeps the settings and the names of the files read. The IOC is stopped and started again: its
# readbacks show the settings in force, its first frame analyses the reference read
# again, and the same frames give the same results as before. The IOC and the CA
# clients run in a network namespace of their own, loopback only (see demoSupport.sh).
#
#   iocs/soranIOC/iocBoot/iocSoran/restart.sh      (after make at the module's top)
#
# SORAN_IOC_LOG names the log file of both runs (default: a new file under ${TMPDIR:-/tmp}).
set -euo pipefail
source "$(cd "$(dirname "$0")" && pwd)/demoSupport.sh"

soran_find_programs
soran_enter_namespace "$@"
soran_setup_namespace
soran_start_ioc
files=$soran_work/files

# Waits until autosave's save file lists every NAME VALUE given (10 s at most): it
# writes the file within a second of a change.
await_saved() {
  local deadline=$((${EPOCHREALTIME/./} + 10000000)) entry missing
  while :; do
    missing=
    for entry in "$@"; do
      grep -qF -- "$entry" "$soran_work/autosave/auto_settings.sav" 2>/dev/null || missing=$entry
    done
    [ -z "$missing" ] && return 0
    [ "${EPOCHREALTIME/./}" -lt "$deadline" ] || fail "autosave did not save \"$missing\""
    sleep 0.1
  done
}

lasing_summary() {
  put "${cam}SimLasingOn" 1
  put "${cam}SimSeed" 1
  acquire 10
  show ROI_ARRAY_STATUS="${soran}ROIArrayStatus_RBV" ENERGYPROFILE_STATUS="${soran}EnergyProfileStatus_RBV" \
       ROI_ARRAY_SIZE0="${soran}ROIArraySize0_RBV" ROI_ARRAY_SIZE1="${soran}ROIArraySize1_RBV" \
       ROI_TOP_LEFT_X="${soran}ROITopLeftX_RBV" ROI_TOP_LEFT_Y="${soran}ROITopLeftY_RBV"
  show ROI_ENERGY_PROFILE="${soran}ROIEnergyProfile" BUNCH_ENERGY="${soran}BunchEnergy_RBV"
}

say "# ---- Settings, as in demo.sh ----"
settings
put "${soran}Charge" 250
put "${soran}UseCharge" 1

say "# ---- 1. Background: beam off, one frame, written to a file and read back ----"
put "${cam}SimBeamOn" 0
put "${soran}SaveBackground" 1
acquire 1
put_text "${soran}BackgroundSaveFileName" "$files/background.tif"
put_text "${soran}BackgroundLoadFileName" "$files/background.tif"

say "# ---- 2. Reference: beam on, lasing off; captured, written as the reference set, read, analysed ----"
put "${cam}SimBeamOn" 1
put "${cam}SimLasingOn" 0
put "${soran}SaveReference" 1
acquire 1
put_text "${soran}ReferenceSetSaveFileName" "$files/reference.tif"
put_text "${soran}ReferenceLoadFileName" "$files/reference.tif"
put "${soran}ProcessReference" 1
acquire 1
show REFROI_STATUS="${soran}RefROIStatus_RBV"

say "# ---- 3. Lasing: 10 frames of noise seed 1 ----"
lasing_summary
say "# ---- autosave keeps the settings and the names of the files read ----"
await_saved "${soran}StrengthParam 2" "${soran}ROIMaxWidth 400" "${soran}BackgroundLoadFileName @array@" \
            "${soran}ReferenceLoadFileName @array@"
soran_stop_ioc

say "# ================================ Restart ================================"
soran_start_ioc
say "# The settings in force, as autosave restored them, and the files read again"
show STRENGTH_PARAM="${soran}StrengthParam_RBV" CHARGE="${soran}Charge_RBV" USE_CHARGE="${soran}UseCharge_RBV" \
     ROI_ARRAY_SLICES="${soran}ROIArraySlices_RBV" ROI_MAX_WIDTH="${soran}ROIMaxWidth_RBV" \
     ROI_MAX_HEIGHT="${soran}ROIMaxHeight_RBV" ROI_THRESHOLD="${soran}ROIThreshold_RBV" \
     ROI_EXTRA_Y="${soran}ROIExtraY_RBV"
"$ca_bin/caget" -S -t "${soran}BackgroundLoadFileName_RBV" "${soran}ReferenceLoadFileName_RBV" |
  sed 's/^/LOAD_FILE = /'
say "# The first frame analyses the reference read again"
show PROCESS_REFERENCE="${soran}ProcessReference"
acquire 1
show REFROI_STATUS="${soran}RefROIStatus_RBV" PROCESS_REFERENCE="${soran}ProcessReference"
say "# The same 10 frames: the same results as before the restart"
lasing_summary
soran_stop_ioc
