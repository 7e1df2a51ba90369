# Installation: the shared library with its SONAME links, the public headers, a CMake package
# (find_package(orvix) gives the target orvix::orvix), a pkg-config file and the two tools.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(ORVIX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/orvix)

install(TARGETS orvix EXPORT orvixTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
file(GLOB ORVIX_PUBLIC_HEADERS ${CMAKE_CURRENT_SOURCE_DIR}/include/*.h)
install(FILES ${ORVIX_PUBLIC_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT orvixTargets NAMESPACE orvix:: FILE orvixTargets.cmake
  DESTINATION ${ORVIX_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/orvixConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/orvixConfig.cmake INSTALL_DESTINATION ${ORVIX_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/orvixConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/orvixConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/orvixConfigVersion.cmake DESTINATION ${ORVIX_CMAKE_DIR})

# pkg-config: paths relative to the file's own place, so that an install into another prefix
# (cmake --install --prefix) stays usable.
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
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/orvix.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The tools; orvix-host finds the library in ../lib of its own directory.
if(TARGET orvix-host)
  file(RELATIVE_PATH ORVIX_BIN_TO_LIB /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(orvix-host PROPERTIES INSTALL_RPATH "\$ORIGIN/${ORVIX_BIN_TO_LIB}")
  install(TARGETS orvix-host RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
if(TARGET orvix-devsim)
  install(TARGETS orvix-devsim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
install(FILES examples/CMakeLists.txt examples/host_minimal.c examples/host_read_time.cpp
  examples/host_poll_async.c
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples OPTIONAL)

# The MQTT gateway (built when libmosquitto is found) with its service unit, whose program path
# follows the install prefix, and its example config.
if(TARGET orvix-gateway)
  file(RELATIVE_PATH ORVIX_GATEWAY_TO_LIB /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(orvix-gateway PROPERTIES INSTALL_RPATH "\$ORIGIN/${ORVIX_GATEWAY_TO_LIB}")
  install(TARGETS orvix-gateway RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The unit names the program by the prefix given at install time (cmake --install --prefix).
  install(CODE "
    file(READ \"${CMAKE_CURRENT_SOURCE_DIR}/packaging/orvix-gateway.service\" unit)
    string(REPLACE \"/usr/local/bin/\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\" unit \"\${unit}\")
    file(WRITE \"${CMAKE_CURRENT_BINARY_DIR}/orvix-gateway.service\" \"\${unit}\")")
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/orvix-gateway.service
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/systemd/system)
  install(FILES packaging/orvix-gateway.conf DESTINATION ${CMAKE_INSTALL_SYSCONFDIR}/orvix-gateway)
  install(FILES docs/GATEWAY.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
endif()
