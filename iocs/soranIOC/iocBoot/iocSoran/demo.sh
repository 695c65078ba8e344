#!/usr/bin/env bash
# The SORAN demo: the example IOC (st.cmd) runs a simulated streak camera with the
# SORAN plugin behind it, and this script tells the story over Channel Access with
# base's caput and caget: a background with the beam off, a reference with the beam on
# and lasing off, then 61 frames with lasing analysed against both, the last frame's
# results as one pvAccess update (pvxget, where the IOC is built with pvxs), and a summary of
# the last frame (its ROI, statuses, energy profile and X-ray pulse) and the counters.
# The IOC and the CA clients run in a network namespace of their own, loopback only
# (see demoSupport.sh); the IOC's console output goes to the log file the script names.
# At the end the IOC is stopped with "exit".
#
#   iocs/soranIOC/iocBoot/iocSoran/demo.sh      (after make at the module's top)
#
# SORAN_IOC_LOG names the log file (default: a new file under ${TMPDIR:-/tmp}).
set -euo pipefail
source "$(cd "$(dirname "$0")" && pwd)/demoSupport.sh"

# The lasing results the summary prints, NAME=PV[=UNITS], in one place: the X-ray pulse
# energy by the energy-loss and the energy-spread methods, and the FWHM and rms
# durations of the energy-loss method's power profile. The energy stays uncalibrated
# (ENERGY_PER_ROW 0, the start value): the simulated camera draws its frames in rows
# and has no energy scale of its own (no MeV per row, no beam energy), so a calibration
# here would only relabel the same numbers as MeV, uJ and GW. Its energy grows with the
# row number, as the start value ENERGY_DIRECTION 1 takes it (its lasing slices move
# towards row 0), so the pulse energies come out positive, in rows x pC (the records of
# the uncalibrated set; those of uJ are INVALID meanwhile); the durations are in fs
# (STRENGTH_PARAM 2.0 gives the time per column). The units printed are the records'
# EGU, read over CA.
lasing_results=(
  "PULSE_ENERGY_LOSS=${soran}PulseEnergyLossRows_RBV"
  "PULSE_ENERGY_SPREAD=${soran}PulseEnergySpreadRows_RBV"
  "PULSE_FWHM=${soran}PulseFWHM_RBV"
  "PULSE_RMS=${soran}PulseRMS_RBV"
)

soran_find_programs
soran_enter_namespace "$@"
soran_setup_namespace
soran_start_ioc

say "# ---- Settings: charge 250 from the setting (USE_CHARGE 1), timing statistics kept ----"
settings
put "${soran}Charge" 250
put "${soran}UseCharge" 1
put "${soran}ResetTime" 0
put "${soran}ResetCbTime" 0
put "${cam}SimSeed" 1

background_and_reference

say "# ---- 3. Lasing on: one frame that restarts the timing statistics, then 60 frames ----"
put "${cam}SimLasingOn" 1
put "${soran}ResetTime" 1
put "${soran}ResetCbTime" 1
acquire 1
put "${soran}ResetTime" 0
put "${soran}ResetCbTime" 0
acquire 60

say "# ---- 4. The last frame's results over pvAccess: one update of the results PV, whole ----"
if [ -n "$pva_bin" ]; then
  say "# (a selection of its fields: the frame's ids, the ROI status, the pulse's FWHM, the"
  say "# current per slice; every field with its alarm and display metadata)"
  fields="pulseId,uniqueId,frameCounter,ROI_ARRAY_STATUS,PULSE_FWHM,SLICE_CURRENT"
  say "pvxget -r 'field($fields)' ${soran}Results"
  "$pva_bin/pvxget" -w 10 -r "field($fields)" "${soran}Results" || fail "pvxget ${soran}Results failed"
else
  say "# (the IOC is built without pvxs: Channel Access only)"
fi

say "# ================================ Summary ================================"
say "# ROI found in the last frame: size, top-left and bottom-right corner (pixels)"
show ROI_ARRAY_SIZE0="${soran}ROIArraySize0_RBV" ROI_ARRAY_SIZE1="${soran}ROIArraySize1_RBV" \
     ROI_TOP_LEFT_X="${soran}ROITopLeftX_RBV" ROI_TOP_LEFT_Y="${soran}ROITopLeftY_RBV" \
     ROI_BOTTOM_RIGHT_X="${soran}ROIBottomRightX_RBV" ROI_BOTTOM_RIGHT_Y="${soran}ROIBottomRightY_RBV"
say "# Status codes (their records name them). ROI: 0 ok, 1 and 6 no beam found, 7 background"
say "# missing or of another size. Energy profile: 0 ok, 1 reference below the frame in some"
say "# slice, 2 no usable reference. The counters count the analyses per ROI status code"
say "# 0 ... 7; PROCESSFAILCOUNT counts the failed analyses."
show ROI_ARRAY_STATUS="${soran}ROIArrayStatus_RBV" ENERGYPROFILE_STATUS="${soran}EnergyProfileStatus_RBV" \
     ROI_STATUS_COUNTER="${soran}ROIStatusCounter" PROCESSFAILCOUNT="${soran}ProcessFailCount_RBV"
show REFROI_STATUS="${soran}RefROIStatus_RBV" REFROI_STATUS_COUNTER="${soran}RefROIStatusCounter"
say "# Energy profile: per slice the drop of its energy centre against the reference, times"
say "# CHARGE; BUNCH_ENERGY is its sum over the 20 slices (it grows with the slice count)"
show CHARGE="${soran}Charge_RBV" ROI_ENERGY_PROFILE="${soran}ROIEnergyProfile" BUNCH_ENERGY="${soran}BunchEnergy_RBV"
say "# The X-ray pulse: its energy by the energy-loss and the energy-spread methods, and the"
say "# FWHM and rms durations of the energy-loss method's power profile"
show -u "${lasing_results[@]}"
say "# Processing time per frame (microseconds) and frame rate (frames per second)"
show MINTIME="${soran}MinTime_RBV" AVGTIME="${soran}AvgTime_RBV" MAXTIME="${soran}MaxTime_RBV" \
     AVGCBTIME="${soran}AvgCbTime_RBV" RATECBTIME="${soran}RateCbTime_RBV"
say "# Frames: produced by the camera, taken and finished by the plugin, pulse id of the last one"
show ARRAY_COUNTER="${cam}ArrayCounter_RBV"
show ARRAY_COUNTER="${soran}ArrayCounter_RBV" FRAME_COUNTER="${soran}FrameCounter_RBV" \
     DROPPED_ARRAYS="${soran}DroppedArrays_RBV" PULSEID="${soran}PulseId_RBV"

soran_stop_ioc
