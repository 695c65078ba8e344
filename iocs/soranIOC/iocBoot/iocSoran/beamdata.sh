#!/usr/bin/env bash
# The beam-data demo: pdxSend sends electron-beam packets (charge 250) and
# gas-detector packets (energies 1, 2, 3, 4) at 200 Hz on the loopback interface, both
# from pulse id 1000 on, ahead of the simulated camera's frames (pulse ids from 0): no
# frame finds a packet of its own pulse, each takes the latest one (a packet of its own
# pulse sent seconds before the frame would be older than PDX_MAX_AGE, and not used)
# while the example IOC (st.cmd) analyses frames with the plugin taking the bunch
# charge from the electron-beam packets (USE_CHARGE 0). The story runs over Channel
# Access as in demo.sh (background, reference, then 20 frames with lasing); the
# summary shows the charge of the latest packet and the mean of the four energies.
# Everything runs in a network namespace of its own, loopback only (see
# demoSupport.sh): no packet reaches the host's network.
#
#   iocs/soranIOC/iocBoot/iocSoran/beamdata.sh   (after make at the module's top and
#                                                 the CMake build: ./setup.sh demo)
#
# SORAN_BUILD names the CMake build folder with bin/pdxSend (default: build at the
# module's top); SORAN_IOC_LOG the IOC's log file.
set -euo pipefail
source "$(cd "$(dirname "$0")" && pwd)/demoSupport.sh"

soran_find_programs
pdxsend=${SORAN_BUILD:-$soran_module_top/build}/bin/pdxSend
[ -x "$pdxsend" ] || fail "$pdxsend is missing; build it first (./setup.sh demo)"
soran_enter_namespace "$@"
soran_setup_namespace

"$pdxsend" --interface lo --kind ebeam --charge 250 --pulse-id 1000 --count 0 --rate 200 &
ebeam_pid=$!
"$pdxsend" --interface lo --kind gdet --gdet 1,2,3,4 --pulse-id 1000 --count 0 --rate 200 &
gdet_pid=$!
stop_senders() {
  kill "$ebeam_pid" "$gdet_pid" 2>/dev/null || true
  wait "$ebeam_pid" "$gdet_pid" 2>/dev/null || true
}
soran_on_exit+=(stop_senders)
trap soran_cleanup EXIT
soran_start_ioc

say "# ---- Settings: the charge comes from the electron-beam packets (USE_CHARGE 0) ----"
settings
put "${soran}UseCharge" 0

background_and_reference

say "# ---- 3. Lasing on: 20 frames ----"
put "${cam}SimLasingOn" 1
acquire 20

say "# ================================ Summary ================================"
say "# Charge of the latest electron-beam packet and mean of the four gas-detector energies"
show PDX_CHARGE="${soran}PDXCharge_RBV" PDX_GDET="${soran}PDXGDET_RBV"
say "# The analysis with that charge"
show ROI_ARRAY_STATUS="${soran}ROIArrayStatus_RBV" ENERGYPROFILE_STATUS="${soran}EnergyProfileStatus_RBV" \
     REFROI_STATUS="${soran}RefROIStatus_RBV" BUNCH_ENERGY="${soran}BunchEnergy_RBV"

soran_stop_ioc
