# Builds an executable inside an application bundle, the form the daemon's client check
# admits: DIRECTORY/BUNDLE.app/Contents/MacOS/<target> with a Contents/Info.plist naming
# IDENTIFIER, and DIRECTORY/<target> a link to it (a process started through the link
# still runs the bundled file). The bundle, its directories and the directory that holds
# it come out writable by their owner only, or the check would refuse them.
function(zorv_bundle_executable target)
  cmake_parse_arguments(ARG "" "BUNDLE;IDENTIFIER;DIRECTORY" "" ${ARGN})
  set(bundle ${ARG_DIRECTORY}/${ARG_BUNDLE}.app)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${bundle}/Contents/MacOS)

  set(ZORV_BUNDLE_IDENTIFIER ${ARG_IDENTIFIER})
  set(ZORV_BUNDLE_EXECUTABLE ${target})
  set(ZORV_BUNDLE_NAME ${ARG_BUNDLE})
  set(plist ${CMAKE_CURRENT_BINARY_DIR}/${target}-Info.plist)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/Info.plist.in ${plist} @ONLY)

  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${plist} ${bundle}/Contents/Info.plist
    COMMAND chmod go-w ${ARG_DIRECTORY} ${bundle} ${bundle}/Contents ${bundle}/Contents/MacOS
            ${bundle}/Contents/Info.plist $<TARGET_FILE:${target}>
    COMMAND ${CMAKE_COMMAND} -E create_symlink ${ARG_BUNDLE}.app/Contents/MacOS/${target}
            ${ARG_DIRECTORY}/${target}
    VERBATIM)
endfunction()
