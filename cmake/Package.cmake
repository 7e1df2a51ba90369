# Debian packages with CPack, one per install component (cmake/Install.cmake):
#   liborvix1 (lib), liborvix-dev (dev), orvix-tools (tools).
# `cpack -G DEB` in a build directory writes the three .deb files; they install under /usr.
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
foreach(pair IN ITEMS "lib;liborvix1" "dev;liborvix-dev" "tools;orvix-tools")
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
set(CPACK_COMPONENTS_ALL lib dev tools)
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
# The linker link and the headers match one library version exactly.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "liborvix${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS
  "liborvix${PROJECT_VERSION_MAJOR} (>= ${PROJECT_VERSION})")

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
device event and sends commands typed or scripted.")

include(CPack)
