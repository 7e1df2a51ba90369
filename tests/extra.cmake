# Tests of the tools, the demo and the installed package; the scripts live in tools/host/test/.
if(TARGET orvix-host AND TARGET orvix-devsim)
  set(ORVIX_TOOL_TESTS ${CMAKE_SOURCE_DIR}/tools/host/test)
  add_test(NAME tools.demo COMMAND bash ${ORVIX_TOOL_TESTS}/demo_test.sh ${CMAKE_SOURCE_DIR}
    $<TARGET_FILE:orvix-host> $<TARGET_FILE:orvix-devsim>)
  add_test(NAME tools.host_console COMMAND bash ${ORVIX_TOOL_TESTS}/console_test.sh
    ${CMAKE_SOURCE_DIR} $<TARGET_FILE:orvix-host> $<TARGET_FILE:orvix-devsim>)
  set_tests_properties(tools.demo tools.host_console PROPERTIES LABELS "threaded;tools" TIMEOUT 180)

  add_test(NAME tools.install_examples COMMAND bash ${ORVIX_TOOL_TESTS}/install_test.sh
    ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR} ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER}
    "${ORVIX_SANITIZE}")
  set_tests_properties(tools.install_examples PROPERTIES LABELS "tools" TIMEOUT 300
    SKIP_RETURN_CODE 77)
endif()

# Man pages for every exported function, and the Debian packages (tests/package/).
set(ORVIX_PACKAGE_TESTS ${CMAKE_SOURCE_DIR}/tests/package)
add_test(NAME tools.man_pages COMMAND bash ${ORVIX_PACKAGE_TESTS}/man_test.sh ${CMAKE_BINARY_DIR}
  $<TARGET_FILE:orvix>)
set_tests_properties(tools.man_pages PROPERTIES LABELS "tools" TIMEOUT 60)
if(TARGET orvix-host AND TARGET orvix-devsim)
  add_test(NAME tools.debian_packages COMMAND bash ${ORVIX_PACKAGE_TESTS}/deb_test.sh
    ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR} ${CMAKE_C_COMPILER} "${ORVIX_SANITIZE}")
  set_tests_properties(tools.debian_packages PROPERTIES LABELS "tools" TIMEOUT 300
    SKIP_RETURN_CODE 77)
endif()

# The discovery-channel tests that run in a network namespace of their own.
include(${CMAKE_CURRENT_SOURCE_DIR}/netns/netns.cmake)
