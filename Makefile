# EPICS build of the SORAN plugin as a support module (see README: "Building inside an
# EPICS installation"). The CMake build does not use this file.
TOP = .
include $(TOP)/configure/CONFIG
DIRS := $(DIRS) $(filter-out $(DIRS), configure)
DIRS := $(DIRS) $(filter-out $(DIRS), src)
DIRS := $(DIRS) $(filter-out $(DIRS), db)
src_DEPEND_DIRS = configure
db_DEPEND_DIRS = configure
include $(TOP)/configure/RULES_TOP
