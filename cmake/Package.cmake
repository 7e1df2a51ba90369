# Debian packages with CPack, one per install component (cmake/Install.cmake):
#   liborvix1 (lib), liborvix-dev (dev), orvix-tools (tools), orvix-gateway (gateway, when the
#   gateway is built), python3-orvix (python).
# `cpack -G DEB` in a build directory writes the .deb files; they install under /usr (and the
# gateway's configuration under /etc).
set(ORVIX_DEB_COPYRIGHT ${CMAKE_CURRENT_BINARY_DIR}/debian/copyright)
set(ORVIX_DEB_CHANGELOG ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz)
set(ORVIX_DEB_MAINTAINER "liborvix developers <liborvix@example.org>")

# Every Debian package carries the licence as /usr/share/doc/PACKAGE/copyright and a compressed
# changelog. Only the packages need these, so they stay out of a plain `cmake --install`.
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/copyright.in ${ORVIX_DEB_COPYRIGHT} @ONLY)
string(TIMESTAMP ORVIX_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in
  ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog @ONLY)
find_program(ORVIX_GZIP gzip)
if(ORVIX_GZIP)
  add_custom_command(OUTPUT ${ORVIX_DEB_CHANGELOG}
    COMMAND ${ORVIX_GZIP} -9nc ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog > ${ORVIX_DEB_CHANGELOG}
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog VERBATIM)
  add_custom_target(orvix_deb_changelog ALL DEPENDS ${ORVIX_DEB_CHANGELOG})
endif()
set(ORVIX_DEB_COMPONENTS lib:liborvix1 dev:liborvix-dev tools:orvix-tools python:python3-orvix)
if(TARGET orvix-gateway)
  list(APPEND ORVIX_DEB_COMPONENTS gateway:orvix-gateway)
endif()
foreach(pair IN LISTS ORVIX_DEB_COMPONENTS)
  string(REPLACE ":" ";" pair ${pair})
  list(GET pair 0 component)
  list(GET pair 1 package)
  install(FILES ${ORVIX_DEB_COPYRIGHT} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
    COMPONENT ${component} EXCLUDE_FROM_ALL)
  if(ORVIX_GZIP)
    install(FILES ${ORVIX_DEB_CHANGELOG} DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package}
      RENAME changelog.gz COMPONENT ${component} EXCLUDE_FROM_ALL)
  endif()
endforeach()

set(CPACK_PACKAGE_NAME liborvix)
set(CPACK_PACKAGE_VENDOR "liborvix developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ORVIX_DEB_MAINTAINER}")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_COMPONENTS_ALL lib dev tools python)
if(TARGET orvix-gateway)
  list(APPEND CPACK_COMPONENTS_ALL gateway)
endif()
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ORVIX_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://example.org/liborvix")
# Run-time dependencies from the binaries' own NEEDED entries (dpkg-shlibdeps); the packages'
# dependencies on each other from the components'.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_CURRENT_BINARY_DIR})
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_LIB_PACKAGE_NAME liborvix${PROJECT_VERSION_MAJOR})
# The dynamic linker's cache is refreshed through dpkg's ldconfig trigger.
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_DEV_PACKAGE_NAME liborvix-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME orvix-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION net)
set(CPACK_DEBIAN_GATEWAY_PACKAGE_NAME orvix-gateway)
set(CPACK_DEBIAN_GATEWAY_PACKAGE_SECTION net)
# Its configuration under /etc is a conffile: an upgrade keeps the administrator's edits.
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/debian/gateway/conffiles "/etc/orvix-gateway/orvix-gateway.conf\n")
set(CPACK_DEBIAN_GATEWAY_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_BINARY_DIR}/debian/gateway/conffiles)
set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-orvix)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_ARCHITECTURE all)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SHLIBDEPS OFF)
# The linker link and the headers match one library version exactly.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "liborvix${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS
  "liborvix${PROJECT_VERSION_MAJOR} (>= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_GATEWAY_PACKAGE_DEPENDS
  "liborvix${PROJECT_VERSION_MAJOR} (>= ${PROJECT_VERSION})")
# The package loads the library of its own major.minor (ctypes, no compiled part).
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
  "python3, liborvix${PROJECT_VERSION_MAJOR} (>= ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}), liborvix${PROJECT_VERSION_MAJOR} (<< ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.999)")

# Descriptions: the first line is the package's summary. (CPACK_PACKAGE_DESCRIPTION_SUMMARY stays
# unset: CPack would put it in front of every package's own summary.)
set(CPACK_COMPONENT_LIB_DESCRIPTION "host-side library for parking and access-control field devices
liborvix lets the management program of a parking or access-control site
talk to its field devices (lane controllers, card and plate readers,
cameras, LED displays, voice units) over TCP and UDP discovery, through a
C interface.

This package holds the shared library.")
set(CPACK_COMPONENT_DEV_DESCRIPTION "host-side library for parking devices - development files
liborvix lets the management program of a parking or access-control site
talk to its field devices through a C interface.

This package holds the headers, the static library, the pkg-config file, the
CMake package, the manual pages of the interface, the host guide and example
programs.")
set(CPACK_COMPONENT_TOOLS_DESCRIPTION "device simulator and host console for liborvix
orvix-devsim plays any number of simulated field devices against a host;
orvix-host is an interactive host console built on liborvix that prints every
device event and sends commands typed or scripted. The package also holds
the capture dissector for Wireshark.")
set(CPACK_COMPONENT_GATEWAY_DESCRIPTION "gateway from parking-site field devices to an MQTT broker
orvix-gateway serves field devices on TCP through liborvix and puts their
reports, presence and command answers on an MQTT broker, which carries the
commands back. The package holds the program, its systemd unit, its manual
page, its guide and a default configuration in /etc/orvix-gateway.")
set(CPACK_COMPONENT_PYTHON_DESCRIPTION "Python 3 package for liborvix host programs
The package orvix lets a Python 3 program act as the host of parking and
access-control field devices through liborvix (ctypes, no compiled part).")

include(CPack)
