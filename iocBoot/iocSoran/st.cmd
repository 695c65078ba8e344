#- The SORAN demo: a simulated streak camera feeds the SORAN plugin, which finds the
#- beam, compares the lasing frames with a reference taken without lasing and
#- publishes the energy the bunch lost. Run it from this folder:
#-     ../../build/bin/soranIoc st.cmd
#- paramSet/paramGet stand in for the records of a real IOC; waitFrames waits until a
#- port has gone through that many frames since the last paramSet.

#- Ports and the camera size (the ROI settings below suit 640 x 480).
epicsEnvSet("CAM", "TCAV")
epicsEnvSet("SORAN", "SORAN1")
epicsEnvSet("XSIZE", "640")
epicsEnvSet("YSIZE", "480")

# ---- Camera and plugin ----
simTCAVConfig("$(CAM)", $(XSIZE), $(YSIZE), 40, 0)
#- The plugin's beam-data receivers listen on the loopback interface here.
pdxInterface lo
NDSORANConfigure("$(SORAN)", 20, 0, "$(CAM)", 0, 50, 0, 0, 0)
iocInit

# ---- Settings, as the database would write them ----
paramSet $(SORAN) ENABLE_CALLBACKS 1
paramSet $(SORAN) STRENGTH_PARAM 2.0
paramSet $(SORAN) CHARGE 250
paramSet $(SORAN) USE_CHARGE 1
paramSet $(SORAN) ROI_ARRAY_SLICES 20
paramSet $(SORAN) ROI_MAX_WIDTH 400
paramSet $(SORAN) ROI_MAX_HEIGHT 300
paramSet $(SORAN) ROI_THRESHOLD 20
paramSet $(SORAN) ROI_EXTRA_Y 20
paramSet $(SORAN) ENABLE_AUTO_ROI 1
paramSet $(SORAN) ENABLE_WAVEFORMS 1
paramSet $(SORAN) RSTTIME 0
paramSet $(SORAN) RSTCBTIME 0
paramSet $(CAM) IMAGE_MODE 1
paramSet $(CAM) ACQ_PERIOD 0.02
paramSet $(CAM) SIM_SEED 1

# ---- 1. Background: beam off, one frame ----
paramSet $(CAM) SIM_BEAM_ON 0
paramSet $(CAM) NIMAGES 1
paramSet $(SORAN) SAVE_BACKGROUND 1
paramSet $(CAM) ACQUIRE 1
waitFrames $(SORAN) 1
paramGet $(SORAN) BG_ARRAY_SIZE0 BG_ARRAY_SIZE1

# ---- 2. Reference: beam on, lasing off; captured, then analysed ----
paramSet $(CAM) SIM_BEAM_ON 1
paramSet $(CAM) SIM_LASING_ON 0
paramSet $(SORAN) SAVE_REFERENCE 1
paramSet $(CAM) ACQUIRE 1
waitFrames $(SORAN) 1
paramSet $(SORAN) PROCESS_REFERENCE 1
paramSet $(CAM) ACQUIRE 1
waitFrames $(SORAN) 1
paramGet $(SORAN) REFROI_STATUS REFROI_ARRAY_SIZE0 REFROI_ARRAY_SIZE1 REFROI_ENERGY_CENTER

# ---- 3. Lasing on: one frame that restarts the timing statistics, then 60 frames ----
paramSet $(CAM) SIM_LASING_ON 1
paramSet $(SORAN) RSTTIME 1
paramSet $(SORAN) RSTCBTIME 1
paramSet $(CAM) ACQUIRE 1
waitFrames $(SORAN) 1
paramSet $(SORAN) RSTTIME 0
paramSet $(SORAN) RSTCBTIME 0
paramSet $(CAM) NIMAGES 60
paramSet $(CAM) ACQUIRE 1
waitFrames $(SORAN) 60

# ================================ Summary ================================
# ROI found in the last frame: size, top-left and bottom-right corner (pixels)
paramGet $(SORAN) ROI_ARRAY_SIZE0 ROI_ARRAY_SIZE1 ROI_TOP_LEFT_X ROI_TOP_LEFT_Y ROI_BOTTOM_RIGHT_X ROI_BOTTOM_RIGHT_Y
# Status codes. ROI: 0 ok, 1 no beam found, 7 background of another size.
# Energy profile: 0 ok, 1 reference below the frame in some slice, 2 no usable reference.
# The counters count the analyses per ROI status code 0 ... 7; PROCESSFAILCOUNT,
# the failed analyses, has no value until the first one fails.
paramGet $(SORAN) ROI_ARRAY_STATUS ENERGYPROFILE_STATUS ROI_STATUS_COUNTER PROCESSFAILCOUNT
paramGet $(SORAN) REFROI_STATUS REFROI_STATUS_COUNTER
# Energy lost per slice (energy profile) and by the whole bunch, at CHARGE
paramGet $(SORAN) CHARGE ROI_ENERGY_PROFILE BUNCH_ENERGY
# Processing time per frame (microseconds) and frame rate (frames per second)
paramGet $(SORAN) MINTIME AVGTIME MAXTIME AVGCBTIME RATECBTIME
# Frames: produced by the camera, taken by the plugin, pulse id of the last one
paramGet $(CAM) ARRAY_COUNTER
paramGet $(SORAN) ARRAY_COUNTER DROPPED_ARRAYS PULSEID
