# The installed layout and the Debian package: `make package` writes
# build-package/cuelark_<version>_<arch>.deb, installed with `apt install ./cuelark_...deb`.
#
#   /usr/bin                      cuelark (console and headless), cuelark-desktop (the window)
#   /usr/share/cuelark            the resource folder (where an installed program finds its page)
#   /usr/share/applications       the menu entry; /usr/share/metainfo its AppStream record
#   /usr/share/icons/hicolor      the icon from 48 to 512 px and as SVG
#   /usr/share/man/man1           both programs' manual pages, made from their --help
#   /usr/share/doc/cuelark        copyright (every third-party part shipped) and changelog
#   /lib/systemd/system           cuelark.service, the headless box (off until enabled)
#
# The manual pages, the icon sizes and the compressed changelog are made when the package is
# staged (the install step), so an everyday build needs none of the packaging tools.
#
# Built with CUELARK_DESKTOP=OFF (the arm64 package, `make package-arm64`) the package is the
# headless program alone: no window, menu entry, AppStream record or icons.
include(GNUInstallDirs)

# One version for the program and its package: the server's VERSION.
file(STRINGS ${CMAKE_SOURCE_DIR}/src/server/server_state.h version_line REGEX "VERSION = \"[^\"]+\"")
string(REGEX REPLACE ".*VERSION = \"([^\"]+)\".*" "\\1" CUELARK_VERSION "${version_line}")
# The changelog's newest entry names the version being packaged.
file(STRINGS ${CMAKE_SOURCE_DIR}/packaging/changelog changelog_top LIMIT_COUNT 1)
if(NOT changelog_top MATCHES "^cuelark \\(${CUELARK_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog starts with \"${changelog_top}\", not an entry for ${CUELARK_VERSION}")
endif()

set(CUELARK_PROGRAMS cuelark)
if(CUELARK_DESKTOP)
  list(APPEND CUELARK_PROGRAMS cuelark-desktop)
endif()
install(TARGETS ${CUELARK_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/resources/ DESTINATION ${CMAKE_INSTALL_DATADIR}/cuelark
  PATTERN linux EXCLUDE)
install(DIRECTORY ${CUELARK_OUT}/ui DESTINATION ${CMAKE_INSTALL_DATADIR}/cuelark)
if(CUELARK_DESKTOP)
  install(FILES ${CMAKE_SOURCE_DIR}/resources/linux/cuelark.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${CMAKE_SOURCE_DIR}/resources/linux/cuelark.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo
          RENAME com.vantleworks.cuelark.metainfo.xml)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/cuelark.service DESTINATION /lib/systemd/system)

set(CUELARK_STAGE ${CMAKE_BINARY_DIR}/package-stage)
set(CUELARK_ICON_SIZES "")
if(CUELARK_DESKTOP)
  set(CUELARK_ICON_SIZES 48 64 128 256 512)
endif()
string(REPLACE ";" " " icon_sizes "${CUELARK_ICON_SIZES}")
string(REPLACE ";" " " stage_programs "${CUELARK_PROGRAMS}")
# A cross build's programs give their --help through its emulator.
string(REPLACE ";" " " stage_runner "${CMAKE_CROSSCOMPILING_EMULATOR}")
install(CODE "
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/packaging/stage ${CUELARK_STAGE} ${CUELARK_OUT} ${CUELARK_VERSION}
                          \"${icon_sizes}\" \"${stage_programs}\" \"${stage_runner}\"
                  RESULT_VARIABLE status)
  if(status)
    message(FATAL_ERROR \"packaging/stage failed (\${status})\")
  endif()")
foreach(size ${CUELARK_ICON_SIZES})
  install(FILES ${CUELARK_STAGE}/icons/${size}/cuelark.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
if(CUELARK_DESKTOP)
  install(FILES ${CUELARK_OUT}/icons/cuelark.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()
foreach(program ${CUELARK_PROGRAMS})
  install(FILES ${CUELARK_STAGE}/man/${program}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
install(FILES ${CUELARK_STAGE}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME cuelark)
set(CPACK_PACKAGE_VERSION ${CUELARK_VERSION})
set(CPACK_PACKAGE_VENDOR "Vantleworks")
set(CPACK_PACKAGE_CONTACT "Vantleworks <support@vantleworks.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://vantleworks.invalid/cuelark")
# The binaries are stripped; no separate debug package is made.
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
if(CMAKE_CROSSCOMPILING)
  # Debian's name of the target architecture (aarch64 is arm64); dpkg-shlibdeps reads the
  # libraries of that architecture (DEB_HOST_ARCH, set while packing).
  execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -q DEB_HOST_ARCH
                  OUTPUT_VARIABLE CPACK_DEBIAN_PACKAGE_ARCHITECTURE OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT CPACK_DEBIAN_PACKAGE_ARCHITECTURE)
    message(FATAL_ERROR "No Debian architecture for ${CMAKE_LIBRARY_ARCHITECTURE} (dpkg-architecture)")
  endif()
  configure_file(${CMAKE_SOURCE_DIR}/packaging/cross-pack.cmake.in ${CMAKE_BINARY_DIR}/cross-pack.cmake @ONLY)
  set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/cross-pack.cmake)
endif()
if(CUELARK_DESKTOP)
  # Tools the program starts: desktop notices and the host's file dialogs.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libnotify-bin, zenity")
endif()
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "monitor for the wireless microphones and in-ears of a live show")
# The summary is the synopsis; the file is the extended description.
file(READ ${CMAKE_SOURCE_DIR}/packaging/description CPACK_DEBIAN_PACKAGE_DESCRIPTION)
string(STRIP "${CPACK_DEBIAN_PACKAGE_DESCRIPTION}" CPACK_DEBIAN_PACKAGE_DESCRIPTION)
if(CUELARK_DESKTOP)
  string(APPEND CPACK_DEBIAN_PACKAGE_DESCRIPTION "\n\nThe package holds the desktop program (cuelark-desktop), the console and
headless server (cuelark) and a systemd unit for a box without a screen,
off until enabled.")
else()
  string(APPEND CPACK_DEBIAN_PACKAGE_DESCRIPTION "\n\nThe package holds the console and headless server (cuelark), without the
desktop window, and a systemd unit for a box without a screen, off until
enabled: the crew looks at it from a laptop's browser and from phones.")
endif()
include(CPack)
