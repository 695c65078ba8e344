# The SORAN plugin as an EPICS support module: make at the top builds the libraries,
# the database and, where its modules are named, the example IOC.
TOP = .
include $(TOP)/configure/CONFIG

DIRS += configure

ifndef PERFMEASURE_LIB
  DIRS += perfMeasure
  perfMeasure_DEPEND_DIRS = configure
  src_DEPEND_DIRS += perfMeasure
endif
ifndef VEXA_LIB
  DIRS += vexaClient
  vexaClient_DEPEND_DIRS = configure
  src_DEPEND_DIRS += vexaClient
endif

DIRS += engineSrc
engineSrc_DEPEND_DIRS = configure

DIRS += src
src_DEPEND_DIRS += configure engineSrc

# The plugin's pvAccess part, where pvxs is named (WITH_PVXS, configure/CONFIG_SITE).
ifeq ($(WITH_PVXS),YES)
  DIRS += src/pva
  src/pva_DEPEND_DIRS += configure src
endif

DIRS += db
db_DEPEND_DIRS = configure

ifeq ($(BUILD_IOCS),YES)
  ifneq ($(and $(BUSY),$(CALC),$(AUTOSAVE)),)
    DIRS += iocs
    iocs_DEPEND_DIRS += src db
    ifeq ($(WITH_PVXS),YES)
      iocs_DEPEND_DIRS += src/pva
    endif
  endif
endif

include $(TOP)/configure/RULES_TOP

# The templates and request files live in db/ itself, which is also where they are
# installed: uninstall and distclean must not remove the folder with them.
UNINSTALL_DIRS := $(filter-out $(INSTALL_DB),$(UNINSTALL_DIRS))
