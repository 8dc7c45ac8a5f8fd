# xterm.js and its add-ons (fit, Unicode 11 widths) come from npm, pinned by
# vendor/package-lock.json, and are copied into dist/vendor/xterm of the build tree,
# where the asset embedder picks them up: the build writes nothing into the source
# tree. Their licences go into the one LICENSE file served beside them.
find_program(NPM_EXECUTABLE npm REQUIRED)

set(XTERM_NPM_DIR "${CMAKE_BINARY_DIR}/npm")
set(XTERM_OUT_DIR "${CMAKE_BINARY_DIR}/dist/vendor/xterm")
set(XTERM_MODULES "${XTERM_NPM_DIR}/node_modules/@xterm")
file(MAKE_DIRECTORY "${XTERM_NPM_DIR}")
set(XTERM_FILES
  "${XTERM_OUT_DIR}/xterm.js"
  "${XTERM_OUT_DIR}/addon-fit.js"
  "${XTERM_OUT_DIR}/addon-unicode11.js"
  "${XTERM_OUT_DIR}/xterm.css"
  "${XTERM_OUT_DIR}/LICENSE")

add_custom_command(
  OUTPUT ${XTERM_FILES}
  COMMAND ${CMAKE_COMMAND} -E make_directory "${XTERM_NPM_DIR}" "${XTERM_OUT_DIR}"
  COMMAND ${CMAKE_COMMAND} -E copy_if_different
          "${CMAKE_SOURCE_DIR}/vendor/package.json" "${CMAKE_SOURCE_DIR}/vendor/package-lock.json"
          "${XTERM_NPM_DIR}/"
  COMMAND ${CMAKE_COMMAND} -DNPM=${NPM_EXECUTABLE} -P "${CMAKE_SOURCE_DIR}/cmake/npm_ci_quiet.cmake"
  COMMAND ${CMAKE_COMMAND} -E copy "${XTERM_MODULES}/xterm/lib/xterm.js" "${XTERM_OUT_DIR}/xterm.js"
  COMMAND ${CMAKE_COMMAND} -E copy "${XTERM_MODULES}/addon-fit/lib/addon-fit.js" "${XTERM_OUT_DIR}/addon-fit.js"
  COMMAND ${CMAKE_COMMAND} -E copy "${XTERM_MODULES}/addon-unicode11/lib/addon-unicode11.js"
          "${XTERM_OUT_DIR}/addon-unicode11.js"
  COMMAND ${CMAKE_COMMAND} -E copy "${XTERM_MODULES}/xterm/css/xterm.css" "${XTERM_OUT_DIR}/xterm.css"
  COMMAND ${CMAKE_COMMAND} -DOUT=${XTERM_OUT_DIR}/LICENSE -DMODULES=${XTERM_MODULES}
          -P "${CMAKE_SOURCE_DIR}/cmake/xterm_licence.cmake"
  WORKING_DIRECTORY "${XTERM_NPM_DIR}"
  DEPENDS "${CMAKE_SOURCE_DIR}/vendor/package.json" "${CMAKE_SOURCE_DIR}/vendor/package-lock.json"
          "${CMAKE_SOURCE_DIR}/cmake/xterm_licence.cmake" "${CMAKE_SOURCE_DIR}/cmake/npm_ci_quiet.cmake"
  COMMENT "Fetching xterm.js from npm (pinned)"
  VERBATIM)
