# Installation in three components, which are also the three Debian packages (cmake/Package.cmake):
#   lib   - the shared library with its SONAME link (liborvix1)
#   dev   - headers under include/orvix/, the linker link, the static library, orvix.pc, the CMake
#           package (find_package(orvix) gives the target orvix::orvix), section 3 man pages,
#           the host guide and the examples (liborvix-dev)
#   tools - orvix-devsim and orvix-host with their section 1 man pages (orvix-tools)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ORVIX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/orvix)
set(ORVIX_HEADER_DIR ${CMAKE_INSTALL_INCLUDEDIR}/orvix)
# Debian keeps each package's documents in a directory of the package's own name.
set(ORVIX_DEV_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/liborvix-dev)

install(TARGETS orvix EXPORT orvixTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev)
file(GLOB ORVIX_PUBLIC_HEADERS ${CMAKE_CURRENT_SOURCE_DIR}/include/*.h)
install(FILES ${ORVIX_PUBLIC_HEADERS} DESTINATION ${ORVIX_HEADER_DIR} COMPONENT dev)

# The static library: the same objects as liborvix.so, for hosts that link statically
# (pkg-config --static adds what it needs). Not part of the CMake package.
add_library(orvix_archive STATIC $<TARGET_OBJECTS:orvix_obj>)
set_target_properties(orvix_archive PROPERTIES OUTPUT_NAME orvix)
install(TARGETS orvix_archive ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)

install(EXPORT orvixTargets NAMESPACE orvix:: FILE orvixTargets.cmake
  DESTINATION ${ORVIX_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/orvixConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/orvixConfig.cmake INSTALL_DESTINATION ${ORVIX_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/orvixConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/orvixConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/orvixConfigVersion.cmake DESTINATION ${ORVIX_CMAKE_DIR}
  COMPONENT dev)

# pkg-config: paths relative to the file's own place, so that an install into another prefix
# (cmake --install --prefix, or a package unpacked elsewhere) stays usable.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(ORVIX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(ORVIX_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(ORVIX_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH ORVIX_PC_UP /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
  string(REGEX REPLACE "/$" "" ORVIX_PC_UP "${ORVIX_PC_UP}")
  set(ORVIX_PC_PREFIX "\${pcfiledir}/${ORVIX_PC_UP}")
  set(ORVIX_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(ORVIX_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/orvix.pc.in ${CMAKE_CURRENT_BINARY_DIR}/orvix.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/orvix.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT dev)

install(FILES docs/USING.md DESTINATION ${ORVIX_DEV_DOCDIR} COMPONENT dev)
install(FILES examples/CMakeLists.txt examples/host_minimal.c examples/host_read_time.cpp
  examples/host_poll_async.c DESTINATION ${ORVIX_DEV_DOCDIR}/examples COMPONENT dev)

# The tools. orvix-host finds the library in ../lib of its own directory; installed into /usr
# (a Debian package) it needs no runpath, since the library is then on the system's path.
if(TARGET orvix-host)
  file(RELATIVE_PATH ORVIX_BIN_TO_LIB /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(orvix-host PROPERTIES INSTALL_RPATH "\$ORIGIN/${ORVIX_BIN_TO_LIB}")
  install(TARGETS orvix-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      file(RPATH_REMOVE FILE \"\$ENV{DESTDIR}/usr/${CMAKE_INSTALL_BINDIR}/orvix-host\")
    endif()" COMPONENT tools)
endif()
if(TARGET orvix-devsim)
  install(TARGETS orvix-devsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()

# The MQTT gateway (built when libmosquitto is found) with its service unit, whose program path
# follows the install prefix, and its example config.
if(TARGET orvix-gateway)
  file(RELATIVE_PATH ORVIX_GATEWAY_TO_LIB /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(orvix-gateway PROPERTIES INSTALL_RPATH "\$ORIGIN/${ORVIX_GATEWAY_TO_LIB}")
  install(TARGETS orvix-gateway RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
  # The unit names the program by the prefix given at install time (cmake --install --prefix).
  install(CODE "
    file(READ \"${CMAKE_CURRENT_SOURCE_DIR}/packaging/orvix-gateway.service\" unit)
    string(REPLACE \"/usr/local/bin/\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\" unit \"\${unit}\")
    file(WRITE \"${CMAKE_CURRENT_BINARY_DIR}/orvix-gateway.service\" \"\${unit}\")" COMPONENT tools)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/orvix-gateway.service
    DESTINATION lib/systemd/system COMPONENT tools)
  # An example to copy to /etc/orvix-gateway/ (a package must not install below usr/etc).
  install(FILES packaging/orvix-gateway.conf DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/orvix-tools
    RENAME orvix-gateway.conf.example COMPONENT tools)
  install(FILES docs/GATEWAY.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/orvix-tools COMPONENT tools)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/Man.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/Package.cmake)
