#- The SORAN plugin in an areaDetector IOC. Add these lines to the IOC's
#- commonPlugins.cmd (after the standard plugins), or include this file with
#-     < $(SORAN)/iocs/soranIOC/iocBoot/iocSoran/EXAMPLE_commonPlugins_SORAN.cmd
#- with the macros that script already uses: $(PREFIX) the record prefix, $(PORT) the
#- camera's asyn port, $(QSIZE) the plugin queue size. $(SORAN) is this module's top
#- folder (envPaths defines it when the IOC's configure/RELEASE names SORAN).
#-
#- The IOC application links the module; in its src/Makefile:
#-     myIoc_DBD  += NDPluginSORAN.dbd perfMeasure.dbd
#-     myIoc_LIBS += SORANPlugin perfMeasure vexa
#- and in configure/RELEASE (or RELEASE.local):
#-     SORAN = /path/to/support/soran
#- The plugin itself needs libtiff (see the module's configure/CONFIG_SITE). The
#- example IOC, iocs/soranIOC, is built this way.

#- The element counts of the image waveforms: the camera's width x height for the
#- background, at least 1024 x 1024 for the reference (a fresh plugin holds a
#- 1024 x 1024 one), 1024 x 1024 for the ROI images. The defaults suit a camera of
#- 1280 x 1024; st.cmd may set them first.
epicsEnvSet("SORAN_FRAME_NELM", "$(SORAN_FRAME_NELM=1310720)")
epicsEnvSet("SORAN_REF_NELM",   "$(SORAN_REF_NELM=1310720)")
epicsEnvSet("SORAN_ROI_NELM",   "$(SORAN_ROI_NELM=1048576)")

#- The beam-data receivers join their multicast groups on the interface named by
#- pdxInterface (default eth0), which must come before the plugin is configured:
#pdxInterface("eth0")

#- A receiver refuses a datagram whose header carries another dataType or extentSize
#- than its group's (defaults: ebeam 1 140, pcav 2 32, gdet 3 32, what pdxSend sends);
#- senders that write other values are named before the plugin is configured (-1: not
#- checked). pdxReport prints what the receivers took and refused.
#pdxHeaderCheck("gdet", "3", "32")

#- The file names Channel Access clients write (the test image, the background and
#- reference files) can be confined to one folder; without it any path the IOC's user
#- may write is taken (docs/NDPluginSORAN.md, "Confining file names"):
#soranFileFolder("/data/soran")

# NDSORANConfigure(portName, queueSize, blockingCallbacks, NDArrayPort, NDArrayAddr,
#                  maxBuffers, maxMemory, priority, stackSize)
NDSORANConfigure("SORAN1", $(QSIZE), 0, "$(PORT)", 0, 0, 0, 0, 0)
dbLoadRecords("$(SORAN)/db/NDSORAN.template", "P=$(PREFIX),R=SORAN1:,PORT=SORAN1,ADDR=0,TIMEOUT=1,NDARRAY_PORT=$(PORT),NDARRAY_ADDR=0,ENABLED=1,ROI_NELM=$(SORAN_ROI_NELM),FULL_NELM=$(SORAN_ROI_NELM),REFROI_NELM=$(SORAN_ROI_NELM),BG_NELM=$(SORAN_FRAME_NELM),REF_NELM=$(SORAN_REF_NELM)")

#- Every frame's results in one pvAccess PV, $(PREFIX)SORAN1:Results, updated whole
#- once per frame (docs/NDPluginSORAN.md, "pvAccess"), where the IOC is built with pvxs:
#- its src/Makefile then also has
#-     myIoc_DBD  += pvxsIoc.dbd NDPluginSORANPva.dbd
#-     myIoc_LIBS += SORANPva pvxsIoc pvxs
#- and the line below without its macro. The example IOC sets SORAN_IF_PVA (empty)
#- where it is built with pvxs; without pvxs the line is a comment.
$(SORAN_IF_PVA=#-)NDSORANResultsPV("SORAN1", "$(PREFIX)SORAN1:Results")

#- Autosave keeps the plugin's settings when the IOC's request file has the line
#-     file "NDSORAN_settings.req", P=$(P), R=SORAN1:
#- and $(SORAN)/db is on its request-file path (set_requestfile_path); restore it in
#- pass 0 and pass 1. docs/NDPluginSORAN.md of the module describes every record.

#- Diagnostics on the IOC console: xll TOPIC LEVEL, the topic by its number or name
#- (xll -1 lists them; all topics start at 0, silent; 4 shows the information).
#xll Global 4
