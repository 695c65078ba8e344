# soran_engine_only(TARGET): TARGET uses the analysis engine alone. After every link the
# build runs cmake/check-engine-only.sh on it (ldd) and fails when it loads asyn,
# ADBase, NDPlugin, the plugin, the VEXA client or perfMeasure. The targets are also
# collected in the global property SORAN_ENGINE_ONLY_TARGETS for the CTest test of the
# same check.
set(SORAN_ENGINE_ONLY_CHECK ${CMAKE_CURRENT_LIST_DIR}/check-engine-only.sh)
function(soran_engine_only target)
  add_custom_command(TARGET ${target} POST_BUILD
                     COMMAND ${SORAN_ENGINE_ONLY_CHECK} $<TARGET_FILE:${target}>
                     VERBATIM)
  set_property(GLOBAL APPEND PROPERTY SORAN_ENGINE_ONLY_TARGETS ${target})
endfunction()
