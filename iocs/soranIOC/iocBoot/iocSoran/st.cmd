#- The example IOC: the simulated streak camera TCAV feeds the SORAN plugin SORAN1,
#- with a TIFF file plugin behind it and a statistics plugin on the camera. Run it
#- from this folder:
#-     ../../bin/linux-x86_64/soranApp st.cmd
#- demo.sh and beamdata.sh here run it in a network namespace of their own and drive
#- it over Channel Access.

< envPaths

dbLoadDatabase("$(TOP)/dbd/soranApp.dbd")
soranApp_registerRecordDeviceDriver(pdbbase)

#- Record prefix, the camera's port, the plugins' queue size and the sensor size (the
#- demo's ROI settings suit 640 x 480).
epicsEnvSet("PREFIX", "SORAN:")
epicsEnvSet("PORT",   "TCAV")
epicsEnvSet("QSIZE",  "20")
epicsEnvSet("XSIZE",  "640")
epicsEnvSet("YSIZE",  "480")
epicsEnvSet("NCHANS", "2048")
epicsEnvSet("EPICS_DB_INCLUDE_PATH", "$(ADCORE)/db")

#- The largest array a client reads: a 1024 x 1024 image of 16-bit pixels (the ROI and
#- reference waveforms), 2 MB. Clients need the same setting.
epicsEnvSet("EPICS_CA_MAX_ARRAY_BYTES", "3000000")

# simTCAVConfig(portName, maxSizeX, maxSizeY, maxBuffers, maxMemory)
simTCAVConfig("$(PORT)", $(XSIZE), $(YSIZE), 0, 0)
dbLoadRecords("$(ADCORE)/db/ADBase.template", "P=$(PREFIX),R=cam1:,PORT=$(PORT),ADDR=0,TIMEOUT=1")
dbLoadRecords("$(TOP)/db/simTCAV.template",   "P=$(PREFIX),R=cam1:,PORT=$(PORT),ADDR=0,TIMEOUT=1")

# Statistics of the camera frames (off until EnableCallbacks is set), with the time
# series of its 23 values that its records show.
NDStatsConfigure("STATS1", $(QSIZE), 0, "$(PORT)", 0, 0, 0, 0, 0, 1)
dbLoadRecords("NDStats.template", "P=$(PREFIX),R=Stats1:,PORT=STATS1,ADDR=0,TIMEOUT=1,HIST_SIZE=256,XSIZE=$(XSIZE),YSIZE=$(YSIZE),NCHANS=$(NCHANS),NDARRAY_PORT=$(PORT)")
NDTimeSeriesConfigure("STATS1_TS", $(QSIZE), 0, "STATS1", 1, 23)
dbLoadRecords("NDTimeSeries.template", "P=$(PREFIX),R=Stats1:TS:,PORT=STATS1_TS,ADDR=0,TIMEOUT=1,NDARRAY_PORT=STATS1,NDARRAY_ADDR=1,NCHANS=$(NCHANS),ENABLED=1")

#- The plugin's beam-data receivers join their multicast groups on this interface. The
#- demos run in a network namespace whose only interface is lo; a site names its
#- beam-data network's interface here.
pdxInterface lo

#- The SORAN plugin, as a site adds it to its commonPlugins.cmd. Its image waveforms:
#- the background is a camera frame, the reference and ROI images at most 1024 x 1024.
epicsEnvSet("SORAN_FRAME_NELM", "307200")
epicsEnvSet("SORAN_REF_NELM",   "1048576")
epicsEnvSet("SORAN_ROI_NELM",   "1048576")
< EXAMPLE_commonPlugins_SORAN.cmd

# TIFF files of the frames the plugin passes on (off until EnableCallbacks is set).
NDFileTIFFConfigure("TIFF1", $(QSIZE), 0, "SORAN1", 0)
dbLoadRecords("NDFileTIFF.template", "P=$(PREFIX),R=TIFF1:,PORT=TIFF1,ADDR=0,TIMEOUT=1,NDARRAY_PORT=SORAN1")

#- Settings could be kept over restarts with autosave (linked in): for instance
#-     set_requestfile_path("$(TOP)/db")
#-     set_savefile_path("$(TOP)/iocBoot/$(IOC)/autosave")
#-     set_pass0_restoreFile("auto_settings.sav")
#- before iocInit and create_monitor_set("auto_settings.req", 30, "P=$(PREFIX)") after it.

iocInit

#- The attributes the plugin adds to the frames it passes on. SORAN_ATTRIBUTES names
#- another file; empty, none.
dbpf("$(PREFIX)SORAN1:NDAttributesFile", "$(SORAN_ATTRIBUTES=NDSORANAttributes.xml)")
