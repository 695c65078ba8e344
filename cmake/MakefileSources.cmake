# soran_makefile_sources(VAR LIBRARY): the sources of LIBRARY as the Makefile of the
# current folder lists them (its LIBRARY_SRCS += lines, which the module's make build
# uses), as full paths into VAR: one list for both builds. Editing the Makefile makes
# CMake run again.
function(soran_makefile_sources var library)
  file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/Makefile lines REGEX "^[ \t]*${library}_SRCS[ \t]*\\+=")
  set(sources "")
  foreach(line ${lines})
    string(REGEX REPLACE "^[ \t]*${library}_SRCS[ \t]*\\+=[ \t]*" "" names "${line}")
    separate_arguments(names)
    foreach(name ${names})
      list(APPEND sources ${CMAKE_CURRENT_SOURCE_DIR}/${name})
    endforeach()
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/Makefile)
  set(${var} ${sources} PARENT_SCOPE)
endfunction()
