# Every tool's tests: each tool's folder here holds its tests and, where they need more than a
# line, their fragment. Included from tests/CMakeLists.txt.
# The host console, the simulator, the demo and the installed examples (tests/tools/host/), and
# the dissector (tests/tools/wireshark/).
if(TARGET orvix-host AND TARGET orvix-devsim)
  set(ORVIX_TOOL_TESTS ${CMAKE_CURRENT_LIST_DIR}/host)
  add_test(NAME tools.demo COMMAND bash ${ORVIX_TOOL_TESTS}/demo_test.sh ${CMAKE_SOURCE_DIR}
    $<TARGET_FILE:orvix-host> $<TARGET_FILE:orvix-devsim>)
  add_test(NAME tools.host_console COMMAND bash ${ORVIX_TOOL_TESTS}/console_test.sh
    ${CMAKE_SOURCE_DIR} $<TARGET_FILE:orvix-host> $<TARGET_FILE:orvix-devsim>)
  add_test(NAME tools.host_counters COMMAND bash ${ORVIX_TOOL_TESTS}/console_counters_test.sh
    ${CMAKE_SOURCE_DIR} $<TARGET_FILE:orvix-host> $<TARGET_FILE:orvix-devsim>)
  add_test(NAME tools.devsim_faults COMMAND bash ${ORVIX_TOOL_TESTS}/devsim_faults_test.sh
    ${CMAKE_SOURCE_DIR} $<TARGET_FILE:orvix-host> $<TARGET_FILE:orvix-devsim>)
  set_tests_properties(tools.demo tools.host_console tools.host_counters tools.devsim_faults
    PROPERTIES LABELS "threaded;tools" TIMEOUT 180)

  add_test(NAME tools.install_examples COMMAND bash ${ORVIX_TOOL_TESTS}/install_test.sh
    ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR} ${CMAKE_C_COMPILER} ${CMAKE_CXX_COMPILER}
    "${ORVIX_SANITIZE}")
  set_tests_properties(tools.install_examples PROPERTIES LABELS "tools" TIMEOUT 300
    SKIP_RETURN_CODE 77)

  if(ORVIX_TEST_WIRESHARK)
    include(${CMAKE_CURRENT_LIST_DIR}/wireshark/wireshark.cmake)
  endif()
endif()

# The command reference: its table against orvix.h and the catalogue, and the committed
# docs/COMMANDS.md against the generator's output.
if(TARGET gen-commands)
  add_executable(command_reference_test ${CMAKE_CURRENT_LIST_DIR}/cmdref/command_reference_test.cpp)
  target_link_libraries(command_reference_test PRIVATE orvix_cmdref GTest::gtest GTest::gtest_main)
  target_compile_definitions(command_reference_test PRIVATE ORVIX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(command_reference_test PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)

  add_test(NAME tools.commands_doc COMMAND ${CMAKE_COMMAND} -DMODE=check
    -DGENERATOR=$<TARGET_FILE:gen-commands> -DDOC=${CMAKE_SOURCE_DIR}/docs/COMMANDS.md
    -P ${CMAKE_SOURCE_DIR}/cmake/CommandsDoc.cmake)
  set_tests_properties(tools.commands_doc PROPERTIES LABELS "unit;tools" TIMEOUT 60)
endif()

# Every front end (console, gateway names, dissector, Python package) against the library's
# catalogue.
add_executable(catalogue_front_ends_test ${CMAKE_CURRENT_LIST_DIR}/front_ends/catalogue_front_ends_test.cpp
  ${CMAKE_SOURCE_DIR}/tools/host/Help.cpp)
target_include_directories(catalogue_front_ends_test PRIVATE ${CMAKE_SOURCE_DIR}/tools/host
  ${CMAKE_SOURCE_DIR}/tools/common)
target_link_libraries(catalogue_front_ends_test PRIVATE orvix_static GTest::gtest GTest::gtest_main)
target_compile_definitions(catalogue_front_ends_test PRIVATE ORVIX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
gtest_discover_tests(catalogue_front_ends_test PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)

# Every connection counter in the console, the gateway's metrics and the guides.
add_executable(counters_front_ends_test ${CMAKE_CURRENT_LIST_DIR}/front_ends/counters_front_ends_test.cpp
  ${CMAKE_SOURCE_DIR}/tools/host/StatsText.cpp)
target_include_directories(counters_front_ends_test PRIVATE ${CMAKE_SOURCE_DIR}/tools/host)
target_link_libraries(counters_front_ends_test PRIVATE orvix GTest::gtest GTest::gtest_main)
if(TARGET orvix_gateway_core)
  target_link_libraries(counters_front_ends_test PRIVATE orvix_gateway_core)
  target_compile_definitions(counters_front_ends_test PRIVATE ORVIX_WITH_GATEWAY)
endif()
target_compile_definitions(counters_front_ends_test PRIVATE ORVIX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
gtest_discover_tests(counters_front_ends_test PROPERTIES LABELS unit DISCOVERY_TIMEOUT 60)

# The MQTT gateway against a real mosquitto broker (tests/tools/gateway/).
if(ORVIX_TEST_GATEWAY)
  include(${CMAKE_CURRENT_LIST_DIR}/gateway/gateway.cmake)
endif()
