# The access table: the permission manifests and capabilities under config/ are
# resolved at build time into a C++ source that the shell turns into its
# AccessTable at start-up. Capabilities are listed in resolution order, which is
# the order of the entries under each command key.
set(ACCESS_APP_MANIFEST "${CMAKE_SOURCE_DIR}/config/permissions/app.json")
file(GLOB ACCESS_SHELL_MANIFESTS CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/config/permissions/shell/*.json")
list(SORT ACCESS_SHELL_MANIFESTS)
set(ACCESS_CAPABILITIES
  "${CMAKE_SOURCE_DIR}/config/capabilities/splash-window.json"
  "${CMAKE_SOURCE_DIR}/config/capabilities/app-windows.json"
  "${CMAKE_SOURCE_DIR}/config/capabilities/terminal-windows.json")

add_custom_command(
  OUTPUT "${GEN_DIR}/access_table.cpp"
  COMMAND ${Python3_EXECUTABLE} "${CMAKE_SOURCE_DIR}/tools/gen_access.py"
          "${GEN_DIR}/access_table.cpp"
          --app "${ACCESS_APP_MANIFEST}"
          --shell ${ACCESS_SHELL_MANIFESTS}
          --capability ${ACCESS_CAPABILITIES}
  DEPENDS "${CMAKE_SOURCE_DIR}/tools/gen_access.py" "${ACCESS_APP_MANIFEST}"
          ${ACCESS_SHELL_MANIFESTS} ${ACCESS_CAPABILITIES}
  COMMENT "Resolving the access table"
  VERBATIM)

list(APPEND GENERATED_SOURCES "${GEN_DIR}/access_table.cpp")
