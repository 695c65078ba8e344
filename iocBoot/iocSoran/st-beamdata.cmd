#- The beam-data intake: the plugin takes the bunch charge from the electron-beam
#- packets (USE_CHARGE 0) and averages the gas-detector energies, while pdxSend
#- sends both kinds of packet on the loopback interface. beamdata.sh runs this
#- inside a network namespace of its own, so nothing reaches the host's network.

epicsEnvSet("CAM", "TCAV")
epicsEnvSet("SORAN", "SORAN1")

simTCAVConfig("$(CAM)", 640, 480, 40, 0)
pdxInterface lo
NDSORANConfigure("$(SORAN)", 20, 0, "$(CAM)", 0, 50, 0, 0, 0)
iocInit
#- Let the first packets of both groups arrive.
epicsThreadSleep 0.2

paramSet $(SORAN) ENABLE_CALLBACKS 1
paramSet $(SORAN) STRENGTH_PARAM 2.0
paramSet $(SORAN) USE_CHARGE 0
paramSet $(SORAN) ROI_MAX_WIDTH 400
paramSet $(SORAN) ROI_MAX_HEIGHT 300
paramSet $(SORAN) ROI_THRESHOLD 20
paramSet $(SORAN) ROI_EXTRA_Y 20
paramSet $(SORAN) ENABLE_AUTO_ROI 1
paramSet $(SORAN) ENABLE_WAVEFORMS 1
paramSet $(CAM) IMAGE_MODE 1
paramSet $(CAM) ACQ_PERIOD 0.02

# ---- Background, reference, then 20 frames with lasing ----
paramSet $(CAM) SIM_BEAM_ON 0
paramSet $(SORAN) SAVE_BACKGROUND 1
paramSet $(CAM) ACQUIRE 1
waitFrames $(SORAN) 1
paramSet $(CAM) SIM_BEAM_ON 1
paramSet $(SORAN) SAVE_REFERENCE 1
paramSet $(CAM) ACQUIRE 1
waitFrames $(SORAN) 1
paramSet $(SORAN) PROCESS_REFERENCE 1
paramSet $(CAM) ACQUIRE 1
waitFrames $(SORAN) 1
paramSet $(CAM) SIM_LASING_ON 1
paramSet $(CAM) NIMAGES 20
paramSet $(CAM) ACQUIRE 1
waitFrames $(SORAN) 20

# ================================ Summary ================================
# Charge of the latest electron-beam packet and mean of the four gas-detector energies
paramGet $(SORAN) PDX_CHARGE PDX_GDET
# The analysis with that charge
paramGet $(SORAN) ROI_ARRAY_STATUS ENERGYPROFILE_STATUS REFROI_STATUS BUNCH_ENERGY
