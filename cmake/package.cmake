# Installation and the Debian package. `cmake --install` lays out:
#   bin/zorva-app                                   the application
#   bin/zorva-node                                  a Node.js run time, when one is given
#   lib/ZORVA/                                      the resource folder; zorva/ in it holds
#                                                   the companion server, when one is given
#   lib/ZORVA/web-extensions/                       the web process extension of the pages
#   share/applications/ZORVA.desktop                the desktop entry (notifications name it)
#   share/icons/hicolor/<size>/apps/zorva-app.png   the icon at 32, 64, 128 and 512 pixels
#   share/man/man1/zorva-app.1.gz                   the manual page
#   share/doc/zorva-app/copyright                   who holds what the package carries, and
#                                                   under which licence (machine-readable)
#   share/doc/zorva-app/changelog.Debian.gz         the package's changelog
#   share/lintian/overrides/zorva-app               what Debian's checker may leave out, and why
# The package (cpack -G DEB, see dev/package.sh) installs the same under /usr.
# Only a build made for it goes into a package: ZORVA_DEV_BUILD off (the resources
# are looked for in lib/ZORVA, not beside the executable) and ZORVA_BUNDLE_TYPE set,
# which the updater reads to fetch a package of the same kind.

set(ZORVA_BUNDLE_TYPE "" CACHE STRING "The kind of package this build goes into: deb, rpm or empty")
set(ZORVA_COMPANION_DIR "" CACHE PATH "The companion server's folder to ship in lib/ZORVA/zorva")
set(ZORVA_NODE_BINARY "" CACHE FILEPATH "A Node.js run time to ship beside the executable as zorva-node")

if(ZORVA_BUNDLE_TYPE)
  if(NOT ZORVA_BUNDLE_TYPE MATCHES "^(deb|rpm)$")
    message(FATAL_ERROR "ZORVA_BUNDLE_TYPE must be deb or rpm, not '${ZORVA_BUNDLE_TYPE}'")
  endif()
  if(ZORVA_DEV_BUILD)
    message(FATAL_ERROR "A packaged build needs -DZORVA_DEV_BUILD=OFF: a development build "
                        "looks for its resources beside the executable")
  endif()
endif()
set_property(SOURCE "${CMAKE_SOURCE_DIR}/src/main/bundle_type.cpp" APPEND PROPERTY
  COMPILE_DEFINITIONS "ZORVA_BUNDLE_TYPE=\"${ZORVA_BUNDLE_TYPE}\"")

# The package's identity comes from the application's configuration.
file(READ "${CMAKE_SOURCE_DIR}/config/app.json" ZORVA_APP_JSON)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/config/app.json")
string(JSON ZORVA_VERSION GET "${ZORVA_APP_JSON}" version)
string(JSON ZORVA_DEB_RELEASE GET "${ZORVA_APP_JSON}" bundle deb_release)
string(JSON ZORVA_PRODUCT GET "${ZORVA_APP_JSON}" package name)
string(JSON ZORVA_PACKAGE_NAME GET "${ZORVA_APP_JSON}" package package_name)
string(JSON ZORVA_AUTHORS GET "${ZORVA_APP_JSON}" package authors)
string(JSON ZORVA_DESCRIPTION GET "${ZORVA_APP_JSON}" package description)
string(JSON ZORVA_MAINTAINER GET "${ZORVA_APP_JSON}" bundle deb_maintainer)

install(TARGETS zorva-app RUNTIME DESTINATION bin)
install(TARGETS zorva_page_delivery LIBRARY DESTINATION "lib/${ZORVA_PRODUCT}/web-extensions")
if(ZORVA_NODE_BINARY)
  install(PROGRAMS "${ZORVA_NODE_BINARY}" DESTINATION bin RENAME zorva-node)
endif()
if(ZORVA_COMPANION_DIR)
  if(NOT EXISTS "${ZORVA_COMPANION_DIR}/bin/zorva.mjs")
    message(FATAL_ERROR "ZORVA_COMPANION_DIR holds no bin/zorva.mjs: ${ZORVA_COMPANION_DIR}")
  endif()
  install(DIRECTORY "${ZORVA_COMPANION_DIR}/" DESTINATION "lib/${ZORVA_PRODUCT}/zorva"
    USE_SOURCE_PERMISSIONS
    PATTERN ".git" EXCLUDE
    # The entry script is a program (it starts with #!), whatever mode the folder had.
    REGEX "/bin/zorva\\.mjs$" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
      GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
else()
  install(DIRECTORY DESTINATION "lib/${ZORVA_PRODUCT}")
endif()
install(FILES "${CMAKE_SOURCE_DIR}/packaging/ZORVA.desktop" DESTINATION share/applications)
foreach(size 32 64 128)
  install(FILES "${CMAKE_SOURCE_DIR}/icons/${size}x${size}.png"
    DESTINATION "share/icons/hicolor/${size}x${size}/apps" RENAME zorva-app.png)
endforeach()
install(FILES "${CMAKE_SOURCE_DIR}/icons/icon.png"
  DESTINATION share/icons/hicolor/512x512/apps RENAME zorva-app.png)

# The documents Debian asks of every package. Made when the build is configured, so
# that installing the application alone (what the package does) finds them; gzip -n
# keeps the compressed files the same from one build to the next.
set(ZORVA_DOC_DIR "${CMAKE_BINARY_DIR}/package-docs")
file(MAKE_DIRECTORY "${ZORVA_DOC_DIR}")
set(ZORVA_NODE_COPYRIGHT "")
if(ZORVA_NODE_BINARY)
  string(CONCAT ZORVA_NODE_COPYRIGHT "\n"
    "Files: zorva-node\n"
    "Copyright: Node.js contributors\n"
    "License: Expat\n"
    "Comment: The Node.js run time shipped as usr/bin/zorva-node. The libraries built\n"
    " into it keep their own licences, listed in the LICENSE file of its release.\n")
endif()
configure_file("${CMAKE_SOURCE_DIR}/packaging/copyright.in" "${ZORVA_DOC_DIR}/copyright" @ONLY)
configure_file("${CMAKE_SOURCE_DIR}/packaging/changelog.Debian.in" "${ZORVA_DOC_DIR}/changelog.Debian" @ONLY)
configure_file("${CMAKE_SOURCE_DIR}/packaging/zorva-app.1" "${ZORVA_DOC_DIR}/zorva-app.1" COPYONLY)
foreach(doc changelog.Debian zorva-app.1)
  execute_process(COMMAND gzip -9nf "${ZORVA_DOC_DIR}/${doc}" RESULT_VARIABLE gzip_status)
  if(NOT gzip_status EQUAL 0)
    message(FATAL_ERROR "gzip could not compress ${ZORVA_DOC_DIR}/${doc}")
  endif()
endforeach()
install(FILES "${ZORVA_DOC_DIR}/zorva-app.1.gz" DESTINATION share/man/man1)
install(FILES "${ZORVA_DOC_DIR}/copyright" "${ZORVA_DOC_DIR}/changelog.Debian.gz"
  DESTINATION "share/doc/${ZORVA_PACKAGE_NAME}")
install(FILES "${CMAKE_SOURCE_DIR}/packaging/lintian-overrides"
  DESTINATION share/lintian/overrides RENAME "${ZORVA_PACKAGE_NAME}")

# A package holds the application alone: its installation builds nothing else.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME "${ZORVA_PACKAGE_NAME}")
set(CPACK_PACKAGE_VERSION "${ZORVA_VERSION}")
set(CPACK_PACKAGE_VENDOR "${ZORVA_AUTHORS}")
set(CPACK_PACKAGE_CONTACT "${ZORVA_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${ZORVA_DESCRIPTION}")
# What the application is: the extended description, under the summary (which cpack
# puts on the first line itself).
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "ZORVA app shows the pages of the ZORVA companion server, a Node.js program
that it starts itself, in native desktop windows. It adds what a browser tab
cannot do: terminal sessions on pseudo-terminals, windows of their own for
conversations and terminals, handing a folder to an outside terminal emulator,
and desktop notifications, with an application menu, a tray icon, per-window
zoom and signed updates of the application itself.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE "${ZORVA_DEB_RELEASE}")
# A graphical desktop program (GTK windows), as terminal emulators and other such
# programs are filed.
set(CPACK_DEBIAN_PACKAGE_SECTION x11)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The updater opens libcurl at its first check, so the package tools cannot see it.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4")
# The tray's indicator library is loaded when present; Node.js is needed unless a
# run time ships beside the executable; pkexec installs the updates.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "libayatana-appindicator3-1, pkexec")
if(NOT ZORVA_NODE_BINARY)
  string(APPEND CPACK_DEBIAN_PACKAGE_RECOMMENDS ", nodejs")
endif()
include(CPack)
