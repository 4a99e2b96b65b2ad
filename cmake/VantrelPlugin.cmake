# vantrel_add_plugin(TARGET SOURCES file... [OUTPUT_DIRECTORY dir])
#
# A plug-in library for the Vantrel host: a shared module linked to
# Vantrel::host, with hidden visibility and a version script, so that
# trPluginStartup is its only dynamic symbol. It is written to
# OUTPUT_DIRECTORY, by default the plugins/ folder of the project's build
# folder (in Vantrel's own build tree the plug-in folder beside the host
# library's folder). Used by Vantrel's own build and, installed beside
# VantrelConfig.cmake, by plug-ins built against an installed SDK.
function(vantrel_add_plugin target)
  cmake_parse_arguments(PLUGIN "" "OUTPUT_DIRECTORY" "SOURCES" ${ARGN})
  add_library(${target} MODULE ${PLUGIN_SOURCES})
  target_link_libraries(${target} PRIVATE Vantrel::host)
  if(NOT PLUGIN_OUTPUT_DIRECTORY)
    set(PLUGIN_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/plugins)
  endif()
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LIBRARY_OUTPUT_DIRECTORY ${PLUGIN_OUTPUT_DIRECTORY})
  target_link_options(${target} PRIVATE
    -Wl,--version-script=${CMAKE_CURRENT_FUNCTION_LIST_DIR}/plugin.map -Wl,--exclude-libs,ALL)
  # The host loads plug-ins only from a folder and files that no one but
  # their owner may change, whatever the umask of the build.
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND chmod go-w $<TARGET_FILE:${target}> ${PLUGIN_OUTPUT_DIRECTORY}
    VERBATIM)
endfunction()
