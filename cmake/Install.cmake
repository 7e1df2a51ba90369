# Installation in five components, which are also the Debian packages (cmake/Package.cmake):
#   lib     - the shared library with its SONAME link (liborvix1)
#   dev     - headers under include/orvix/, the linker link, the static library, orvix.pc, the
#             CMake package (find_package(orvix) gives the target orvix::orvix), section 3 man
#             pages, the host guide, the command reference, the debugging guide and the
#             examples (liborvix-dev)
#   tools   - orvix-devsim and orvix-host with their section 1 man pages, and the capture
#             dissector in Wireshark's folder of Lua plugins (orvix-tools)
#   gateway - orvix-gateway, its systemd unit, man page, guide and configuration (orvix-gateway)
#   python  - the Python package (python3-orvix)
# Libraries go into the multiarch directory (lib/x86_64-linux-gnu) where the toolchain has one.
if(NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR} AND CMAKE_LIBRARY_ARCHITECTURE)
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH
    "Object code libraries (lib/ARCH)")
endif()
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
# Without its debug information (a host's own build keeps its own).
if(CMAKE_STRIP)
  install(CODE "
    execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug
      \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/liborvix.a\"
      RESULT_VARIABLE stripped)
    if(NOT stripped EQUAL 0)
      message(FATAL_ERROR \"strip --strip-debug liborvix.a failed\")
    endif()" COMPONENT dev)
endif()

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

install(FILES docs/USING.md docs/COMMANDS.md docs/DEBUGGING.md DESTINATION ${ORVIX_DEV_DOCDIR}
  COMPONENT dev)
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
# The dissector where Wireshark looks for global Lua plugins (LIBDIR/wireshark/plugins).
install(FILES tools/wireshark/orvix.lua DESTINATION ${CMAKE_INSTALL_LIBDIR}/wireshark/plugins
  COMPONENT tools)

# The MQTT gateway (built when libmosquitto is found): its own package with the service unit,
# whose program and guide paths follow the install prefix, the guide, an example of the
# configuration, and in the Debian package the configuration itself under /etc (a conffile).
set(ORVIX_GATEWAY_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/orvix-gateway)
if(TARGET orvix-gateway)
  file(RELATIVE_PATH ORVIX_GATEWAY_TO_LIB /prefix/${CMAKE_INSTALL_BINDIR} /prefix/${CMAKE_INSTALL_LIBDIR})
  set_target_properties(orvix-gateway PROPERTIES INSTALL_RPATH "\$ORIGIN/${ORVIX_GATEWAY_TO_LIB}")
  install(TARGETS orvix-gateway RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT gateway)
  install(CODE "
    if(CMAKE_INSTALL_PREFIX STREQUAL \"/usr\")
      file(RPATH_REMOVE FILE \"\$ENV{DESTDIR}/usr/${CMAKE_INSTALL_BINDIR}/orvix-gateway\")
    endif()" COMPONENT gateway)
  # The unit names the program and the guide by the prefix given at install time.
  install(CODE "
    file(READ \"${CMAKE_CURRENT_SOURCE_DIR}/packaging/orvix-gateway.service\" unit)
    string(REPLACE \"/usr/local/bin/\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\" unit \"\${unit}\")
    string(REPLACE \"/usr/local/share/doc/orvix-gateway/\" \"\${CMAKE_INSTALL_PREFIX}/${ORVIX_GATEWAY_DOCDIR}/\" unit \"\${unit}\")
    file(WRITE \"${CMAKE_CURRENT_BINARY_DIR}/orvix-gateway.service\" \"\${unit}\")" COMPONENT gateway)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/orvix-gateway.service
    DESTINATION lib/systemd/system COMPONENT gateway)
  install(FILES packaging/orvix-gateway.conf DESTINATION ${ORVIX_GATEWAY_DOCDIR}
    RENAME orvix-gateway.conf.example COMPONENT gateway)
  install(FILES docs/GATEWAY.md DESTINATION ${ORVIX_GATEWAY_DOCDIR} COMPONENT gateway)
  # Only the package writes below /etc; a plain install into a prefix leaves /etc alone.
  install(FILES packaging/orvix-gateway.conf DESTINATION /etc/orvix-gateway
    COMPONENT gateway EXCLUDE_FROM_ALL)
endif()

# The Python package, as Debian's python3 finds it (dist-packages), without compiled caches.
install(DIRECTORY python/orvix DESTINATION lib/python3/dist-packages COMPONENT python
  PATTERN __pycache__ EXCLUDE)

include(${CMAKE_CURRENT_LIST_DIR}/Man.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/Package.cmake)
