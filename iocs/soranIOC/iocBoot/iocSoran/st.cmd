#- The example IOC: the simulated streak camera TCAV feeds the SORAN plugin SORAN1,
#- with a TIFF file plugin behind it and a statistics plugin on the camera. Run it
#- from this folder:
#-     ../../bin/linux-x86_64/soranApp st.cmd
#- demo.sh and beamdata.sh here run it in a network namespace of their own and drive
#- it over Channel Access.

< envPaths

dbLoadDatabase("$(TOP)/dbd/soranApp.dbd")
soranApp_registerRecordDeviceDriver(pdbbase)

#- Record prefix, the camera's port, the plugins' queue size, the sensor size and the
#- memory of the camera's frame pool in bytes (0: no limit). The environment may choose
#- others: SORAN_QSIZE, SORAN_XSIZE, SORAN_YSIZE, SORAN_CAM_MEMORY (the IOC benchmark runs
#- 1024 x 1024 with a pool of fewer frames than the plugins' queues hold, so that the
#- camera waits for a free buffer instead of a plugin dropping frames).
epicsEnvSet("PREFIX", "SORAN:")
epicsEnvSet("PORT",   "TCAV")
epicsEnvSet("QSIZE",  "$(SORAN_QSIZE=20)")
epicsEnvSet("XSIZE",  "$(SORAN_XSIZE=640)")
epicsEnvSet("YSIZE",  "$(SORAN_YSIZE=480)")
epicsEnvSet("CAM_MEMORY", "$(SORAN_CAM_MEMORY=0)")
epicsEnvSet("NCHANS", "2048")
epicsEnvSet("EPICS_DB_INCLUDE_PATH", "$(ADCORE)/db")

#- The largest array a client reads: a 1024 x 1024 image of 16-bit pixels (the ROI and
#- reference waveforms), 2 MB. Clients need the same setting.
epicsEnvSet("EPICS_CA_MAX_ARRAY_BYTES", "3000000")

# simTCAVConfig(portName, maxSizeX, maxSizeY, maxBuffers, maxMemory)
simTCAVConfig("$(PORT)", $(XSIZE), $(YSIZE), 0, $(CAM_MEMORY))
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

#- The file names a Channel Access client writes to the plugin's file-name records
#- (test image, background, reference, reference set) are confined to one folder, so
#- that no client can read or replace st.cmd or the autosave files: names outside it
#- are refused, relative names are taken inside it. SORAN_FILE_FOLDER names another
#- (the demos and tests name their work folders); empty, any path is taken. Before
#- iocInit, so that the names autosave restores are checked too.
soranFileFolder("$(SORAN_FILE_FOLDER=$(TOP)/iocBoot/$(IOC)/files)")

#- The SORAN plugin, as a site adds it to its commonPlugins.cmd. Its image waveforms:
#- the background is a camera frame (XSIZE x YSIZE elements: SORAN_FRAME_NELM, when the
#- environment sets another sensor size), the reference and ROI images at most 1024 x 1024.
epicsEnvSet("SORAN_FRAME_NELM", "$(SORAN_FRAME_NELM=307200)")
epicsEnvSet("SORAN_REF_NELM",   "1048576")
epicsEnvSet("SORAN_ROI_NELM",   "1048576")
< EXAMPLE_commonPlugins_SORAN.cmd

# TIFF files of the frames the plugin passes on (off until EnableCallbacks is set).
NDFileTIFFConfigure("TIFF1", $(QSIZE), 0, "SORAN1", 0)
dbLoadRecords("NDFileTIFF.template", "P=$(PREFIX),R=TIFF1:,PORT=TIFF1,ADDR=0,TIMEOUT=1,NDARRAY_PORT=SORAN1")

#- Settings kept over restarts (autosave): auto_settings.req (here) names the settings of
#- the plugins and the camera; they are restored before the records start (pass 0) and
#- once more after the device support read the drivers' values (pass 1), and saved every
#- SORAN_AUTOSAVE_PERIOD seconds (default 5) when one has changed. The save files go to
#- SORAN_AUTOSAVE (default: the folder autosave here). At start the plugin's records read
#- the background and reference files named before the restart again.
#- Before the operator's save file, in both passes, the demo defaults of this IOC
#- (demo_defaults.sav here: the charge of the setting, 250 pC, as the simulated camera
#- sends no beam data, and the demos' strength 2.0), so that a first start analyses the
#- camera; autosave restores its files in the order named, so the operator's saved
#- settings win on every later start.
set_requestfile_path("$(TOP)/iocBoot/$(IOC)")
set_requestfile_path("$(TOP)/db")
set_requestfile_path("$(SORAN)/db")
set_requestfile_path("$(ADCORE)/db")
set_requestfile_path("$(CALC)/calcApp/Db")
set_savefile_path("$(SORAN_AUTOSAVE=$(TOP)/iocBoot/$(IOC)/autosave)")
set_pass0_restoreFile("$(TOP)/iocBoot/$(IOC)/demo_defaults.sav", "P=$(PREFIX)")
set_pass1_restoreFile("$(TOP)/iocBoot/$(IOC)/demo_defaults.sav", "P=$(PREFIX)")
set_pass0_restoreFile("auto_settings.sav")
set_pass1_restoreFile("auto_settings.sav")
save_restoreSet_NumSeqFiles(3)
save_restoreSet_SeqPeriodInSeconds(600)

# Every frame processes some hundred I/O Intr records through the callback queues; a
# burst while the IOC is busy must not overflow them ("callbackRequest: cbLow ring
# buffer full" loses a record's processing): 5000 entries instead of base's 2000.
callbackSetQueueSize(5000)

iocInit

create_monitor_set("auto_settings.req", $(SORAN_AUTOSAVE_PERIOD=5), "P=$(PREFIX)")

#- The attributes the plugin adds to the frames it passes on: a file of the file folder
#- above, as every file a client may name (files/NDSORANAttributes.xml here).
#- SORAN_ATTRIBUTES names another file; empty, none.
dbpf("$(PREFIX)SORAN1:NDAttributesFile", "$(SORAN_ATTRIBUTES=NDSORANAttributes.xml)")
