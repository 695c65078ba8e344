# Imported targets for the EPICS framework the module builds on, from the installation
# named by EPICS_BASE, ASYN and ADCORE (CMake variables, or the environment when they are
# not set here). ./setup.sh finds or builds that installation (tools/framework.sh) and
# passes it on; the module's make build uses the same one through configure/RELEASE.local.
#
# Targets: EPICS::Com, EPICS::ca, EPICS::dbCore, EPICS::dbRecStd, asyn::asyn,
# ADCore::ADBase, ADCore::NDPlugin, and with pvAccess pvxs::pvxs and pvxs::pvxsIoc.
# Variables: EPICS_HOST_ARCH, EPICS_BIN_DIR (caget, caput, softIoc),
# EPICS_FRAMEWORK_LIB_DIRS, SORAN_PVXS_ENABLED and PVXS_BIN_DIR (pvxget, pvxmonitor).
#
# pvAccess: SORAN_WITH_PVXS is AUTO (on when PVXS, a CMake variable or the environment,
# names a built pvxs), ON (PVXS must name one) or OFF (Channel Access only, whatever PVXS
# says).

foreach(var EPICS_BASE ASYN ADCORE)
  if(NOT ${var} AND DEFINED ENV{${var}})
    set(${var} "$ENV{${var}}")
  endif()
  set(${var} "${${var}}" CACHE PATH "Installation of ${var}" FORCE)
  if(NOT ${var} OR NOT EXISTS "${${var}}/configure")
    message(FATAL_ERROR "${var} does not name a built EPICS module (\"${${var}}\"). "
            "Run ./setup.sh, or set EPICS_BASE, ASYN and ADCORE to a site's installation "
            "(tools/framework.sh env prints them for the framework it finds or builds).")
  endif()
endforeach()

if(NOT EPICS_HOST_ARCH)
  if(DEFINED ENV{EPICS_HOST_ARCH})
    set(EPICS_HOST_ARCH "$ENV{EPICS_HOST_ARCH}")
  else()
    execute_process(COMMAND perl ${EPICS_BASE}/lib/perl/EpicsHostArch.pl
                    OUTPUT_VARIABLE EPICS_HOST_ARCH OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
endif()
set(EPICS_HOST_ARCH "${EPICS_HOST_ARCH}" CACHE STRING "EPICS host architecture" FORCE)

# Base installs the compiler headers of the compiler it was built with; clang reads
# gcc's where base was built with gcc (clang speaks gcc's dialect).
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang" AND EXISTS "${EPICS_BASE}/include/compiler/clang")
  set(_epics_compiler clang)
else()
  set(_epics_compiler gcc)
endif()
set(EPICS_BIN_DIR "${EPICS_BASE}/bin/${EPICS_HOST_ARCH}")

function(_epics_import target module_dir libname)
  set(location "${module_dir}/lib/${EPICS_HOST_ARCH}/lib${libname}.so")
  if(NOT EXISTS "${location}")
    message(FATAL_ERROR "${target}: ${location} does not exist; is ${module_dir} built?")
  endif()
  add_library(${target} SHARED IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION "${location}")
  set(includes "${module_dir}/include")
  if(ARGN)
    list(APPEND includes ${ARGN})
  endif()
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${includes}")
endfunction()

_epics_import(EPICS::Com "${EPICS_BASE}" Com
              "${EPICS_BASE}/include/os/Linux" "${EPICS_BASE}/include/compiler/${_epics_compiler}")
_epics_import(EPICS::ca "${EPICS_BASE}" ca)
_epics_import(EPICS::dbCore "${EPICS_BASE}" dbCore)
_epics_import(EPICS::dbRecStd "${EPICS_BASE}" dbRecStd)
_epics_import(asyn::asyn "${ASYN}" asyn)
_epics_import(ADCore::ADBase "${ADCORE}" ADBase)
_epics_import(ADCore::NDPlugin "${ADCORE}" NDPlugin)
set_property(TARGET EPICS::ca APPEND PROPERTY INTERFACE_LINK_LIBRARIES EPICS::Com)
set_property(TARGET EPICS::dbCore APPEND PROPERTY INTERFACE_LINK_LIBRARIES EPICS::ca EPICS::Com)
set_property(TARGET EPICS::dbRecStd APPEND PROPERTY INTERFACE_LINK_LIBRARIES EPICS::dbCore)
set_property(TARGET asyn::asyn APPEND PROPERTY INTERFACE_LINK_LIBRARIES EPICS::dbCore EPICS::Com)
set_property(TARGET ADCore::ADBase APPEND PROPERTY INTERFACE_LINK_LIBRARIES asyn::asyn)
set_property(TARGET ADCore::NDPlugin APPEND PROPERTY INTERFACE_LINK_LIBRARIES ADCore::ADBase)

# clang calls itself gcc 4.2, for which epicsMutex.h declares a constructor that a
# base built with gcc does not export; 4.8 selects the declaration the library has.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set_property(TARGET EPICS::Com APPEND PROPERTY INTERFACE_COMPILE_OPTIONS -fgnuc-version=4.8)
endif()

set(EPICS_FRAMEWORK_LIB_DIRS
    "${EPICS_BASE}/lib/${EPICS_HOST_ARCH}" "${ASYN}/lib/${EPICS_HOST_ARCH}" "${ADCORE}/lib/${EPICS_HOST_ARCH}")

set(SORAN_WITH_PVXS "AUTO" CACHE STRING "pvAccess through pvxs: AUTO, ON or OFF")
set_property(CACHE SORAN_WITH_PVXS PROPERTY STRINGS AUTO ON OFF)
string(TOUPPER "${SORAN_WITH_PVXS}" _soran_with_pvxs)
if(NOT _soran_with_pvxs MATCHES "^(AUTO|ON|OFF)$")
  message(FATAL_ERROR "SORAN_WITH_PVXS must be AUTO, ON or OFF, not ${SORAN_WITH_PVXS}")
endif()
if(NOT PVXS AND DEFINED ENV{PVXS})
  set(PVXS "$ENV{PVXS}")
endif()
set(PVXS "${PVXS}" CACHE PATH "Installation of pvxs (empty: none)" FORCE)
set(SORAN_PVXS_ENABLED OFF)
if(NOT _soran_with_pvxs STREQUAL "OFF")
  if(PVXS AND EXISTS "${PVXS}/lib/${EPICS_HOST_ARCH}/libpvxs.so")
    set(SORAN_PVXS_ENABLED ON)
  elseif(_soran_with_pvxs STREQUAL "ON")
    message(FATAL_ERROR "SORAN_WITH_PVXS=ON, but PVXS (\"${PVXS}\") names no built pvxs "
            "(no lib/${EPICS_HOST_ARCH}/libpvxs.so in it)")
  endif()
endif()
if(SORAN_PVXS_ENABLED)
  _epics_import(pvxs::pvxs "${PVXS}" pvxs)
  _epics_import(pvxs::pvxsIoc "${PVXS}" pvxsIoc)
  set_property(TARGET pvxs::pvxs APPEND PROPERTY INTERFACE_LINK_LIBRARIES EPICS::Com)
  set_property(TARGET pvxs::pvxsIoc APPEND PROPERTY INTERFACE_LINK_LIBRARIES pvxs::pvxs EPICS::dbCore)
  set(PVXS_BIN_DIR "${PVXS}/bin/${EPICS_HOST_ARCH}")
  list(APPEND EPICS_FRAMEWORK_LIB_DIRS "${PVXS}/lib/${EPICS_HOST_ARCH}")
  message(STATUS "pvAccess: pvxs from ${PVXS}")
else()
  message(STATUS "pvAccess: none (SORAN_WITH_PVXS=${SORAN_WITH_PVXS}, PVXS=\"${PVXS}\"): Channel Access only")
endif()
