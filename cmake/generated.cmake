# Sources generated at build time: the app context's compiled-in values, the
# embedded pages (Brotli) and the raw window icon.
set(ASSET_FILES
  "/index.html=${CMAKE_SOURCE_DIR}/dist/index.html"
  "/terminal.html=${CMAKE_SOURCE_DIR}/dist/terminal.html"
  "/terminal_session.js=${CMAKE_SOURCE_DIR}/scripts/terminal_session.js"
  "/vendor/xterm/xterm.js=${XTERM_OUT_DIR}/xterm.js"
  "/vendor/xterm/addon-fit.js=${XTERM_OUT_DIR}/addon-fit.js"
  "/vendor/xterm/addon-unicode11.js=${XTERM_OUT_DIR}/addon-unicode11.js"
  "/vendor/xterm/xterm.css=${XTERM_OUT_DIR}/xterm.css"
  "/vendor/xterm/LICENSE=${XTERM_OUT_DIR}/LICENSE")
set(ASSET_DEPS "${CMAKE_SOURCE_DIR}/dist/index.html" "${CMAKE_SOURCE_DIR}/dist/terminal.html"
  "${CMAKE_SOURCE_DIR}/scripts/terminal_session.js" ${XTERM_FILES})

add_custom_command(
  OUTPUT "${GEN_DIR}/embedded_assets.cpp"
  COMMAND zorva_embed "${GEN_DIR}/embedded_assets.cpp" ${ASSET_FILES}
  DEPENDS zorva_embed ${ASSET_DEPS}
  COMMENT "Embedding pages"
  VERBATIM)

add_custom_command(
  OUTPUT "${GEN_DIR}/window_icon.cpp"
  COMMAND zorva_icon_rgba "${CMAKE_SOURCE_DIR}/icons/32x32.png" "${GEN_DIR}/window_icon.cpp"
  DEPENDS zorva_icon_rgba "${CMAKE_SOURCE_DIR}/icons/32x32.png"
  COMMENT "Converting the window icon"
  VERBATIM)

add_custom_command(
  OUTPUT "${GEN_DIR}/app_config_values.hpp"
  COMMAND ${Python3_EXECUTABLE} "${CMAKE_SOURCE_DIR}/tools/gen_context.py"
          "${CMAKE_SOURCE_DIR}/config/app.json" "${GEN_DIR}/app_config_values.hpp"
  DEPENDS "${CMAKE_SOURCE_DIR}/tools/gen_context.py" "${CMAKE_SOURCE_DIR}/config/app.json"
          "${CMAKE_SOURCE_DIR}/config/updater.pub"
  COMMENT "Generating the app context values"
  VERBATIM)

set(GENERATED_SOURCES
  "${GEN_DIR}/embedded_assets.cpp"
  "${GEN_DIR}/window_icon.cpp"
  "${GEN_DIR}/app_config_values.hpp")

# The shell's page-bridge scripts.
set(BRIDGE_JS
  "${CMAKE_SOURCE_DIR}/src/shell/js/page_bridge.js"
  "${CMAKE_SOURCE_DIR}/src/shell/js/dialog_module.js"
  "${CMAKE_SOURCE_DIR}/src/shell/js/opener_module.js"
  "${CMAKE_SOURCE_DIR}/src/shell/js/updater_module.js")
add_custom_command(
  OUTPUT "${GEN_DIR}/bridge_scripts.hpp"
  COMMAND ${Python3_EXECUTABLE} "${CMAKE_SOURCE_DIR}/tools/embed_text.py"
          "${GEN_DIR}/bridge_scripts.hpp" zorva::generated
          "kPageBridgeJs=${CMAKE_SOURCE_DIR}/src/shell/js/page_bridge.js"
          "kDialogModuleJs=${CMAKE_SOURCE_DIR}/src/shell/js/dialog_module.js"
          "kOpenerModuleJs=${CMAKE_SOURCE_DIR}/src/shell/js/opener_module.js"
          "kUpdaterModuleJs=${CMAKE_SOURCE_DIR}/src/shell/js/updater_module.js"
  DEPENDS "${CMAKE_SOURCE_DIR}/tools/embed_text.py" ${BRIDGE_JS}
  COMMENT "Embedding the page-bridge scripts"
  VERBATIM)
list(APPEND GENERATED_SOURCES "${GEN_DIR}/bridge_scripts.hpp")

# The application's page scripts.
add_custom_command(
  OUTPUT "${GEN_DIR}/page_scripts.hpp"
  COMMAND ${Python3_EXECUTABLE} "${CMAKE_SOURCE_DIR}/tools/embed_text.py"
          "${GEN_DIR}/page_scripts.hpp" zorva::generated
          "kNotificationScriptJs=${CMAKE_SOURCE_DIR}/scripts/notification.js"
          "kFrameScriptJs=${CMAKE_SOURCE_DIR}/scripts/frame.js"
          "kWindowsScriptJs=${CMAKE_SOURCE_DIR}/scripts/windows.js"
  DEPENDS "${CMAKE_SOURCE_DIR}/tools/embed_text.py" "${CMAKE_SOURCE_DIR}/scripts/notification.js"
          "${CMAKE_SOURCE_DIR}/scripts/frame.js" "${CMAKE_SOURCE_DIR}/scripts/windows.js"
  COMMENT "Embedding the page scripts"
  VERBATIM)
list(APPEND GENERATED_SOURCES "${GEN_DIR}/page_scripts.hpp")

# The terminal panel script and, as plain texts, the terminal library and the session
# view it hands to project pages (the same files the own scheme serves, byte for byte).
add_custom_command(
  OUTPUT "${GEN_DIR}/terminal_panel_texts.hpp"
  COMMAND ${Python3_EXECUTABLE} "${CMAKE_SOURCE_DIR}/tools/embed_text.py"
          "${GEN_DIR}/terminal_panel_texts.hpp" zorva::generated
          "kTerminalPanelJs=${CMAKE_SOURCE_DIR}/scripts/terminal_panel.js"
          "kXtermCss=${XTERM_OUT_DIR}/xterm.css"
          "kXtermFitJs=${XTERM_OUT_DIR}/addon-fit.js"
          "kXtermJs=${XTERM_OUT_DIR}/xterm.js"
          "kXtermUnicode11Js=${XTERM_OUT_DIR}/addon-unicode11.js"
          "kTerminalSessionJs=${CMAKE_SOURCE_DIR}/scripts/terminal_session.js"
  DEPENDS "${CMAKE_SOURCE_DIR}/tools/embed_text.py" "${CMAKE_SOURCE_DIR}/scripts/terminal_panel.js"
          "${CMAKE_SOURCE_DIR}/scripts/terminal_session.js" ${XTERM_FILES}
  COMMENT "Embedding the terminal panel script"
  VERBATIM)
list(APPEND GENERATED_SOURCES "${GEN_DIR}/terminal_panel_texts.hpp")
# The tray's icon, kept as PNG bytes: the tray decodes it when it is built.
add_custom_command(
  OUTPUT "${GEN_DIR}/tray_icon_png.cpp"
  COMMAND ${Python3_EXECUTABLE} "${CMAKE_SOURCE_DIR}/tools/embed_bytes.py"
          "${GEN_DIR}/tray_icon_png.cpp" zorva::generated kTrayIconPng
          "${CMAKE_SOURCE_DIR}/icons/64x64.png"
  DEPENDS "${CMAKE_SOURCE_DIR}/tools/embed_bytes.py" "${CMAKE_SOURCE_DIR}/icons/64x64.png"
  COMMENT "Embedding the tray icon"
  VERBATIM)
list(APPEND GENERATED_SOURCES "${GEN_DIR}/tray_icon_png.cpp")
