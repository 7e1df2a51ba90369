# Gateway tests: a real mosquitto broker (Debian packages mosquitto, mosquitto-clients), the
# orvix-gateway program and simulated devices. Built when the gateway is; `ctest -R [Gg]ateway`
# runs them all.
find_program(ORVIX_MOSQUITTO mosquitto PATHS /usr/sbin /usr/local/sbin)
if(TARGET orvix-gateway AND NOT ORVIX_MOSQUITTO)
  message(STATUS "mosquitto (the broker) not found: the gateway tests are not built")
endif()
if(TARGET orvix-gateway AND TARGET orvix_devsim AND ORVIX_MOSQUITTO)
  file(GLOB ORVIX_GATEWAY_TESTS CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
  foreach(src IN LISTS ORVIX_GATEWAY_TESTS)
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    target_link_libraries(${name} PRIVATE orvix_gateway_core orvix_devsim GTest::gtest GTest::gtest_main)
    add_dependencies(${name} orvix-gateway)
    target_compile_definitions(${name} PRIVATE ORVIX_BINARY_DIR="${CMAKE_BINARY_DIR}"
      ORVIX_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ORVIX_MOSQUITTO="${ORVIX_MOSQUITTO}")
    gtest_discover_tests(${name} PROPERTIES LABELS threaded DISCOVERY_TIMEOUT 60)
  endforeach()
  # Whole runs through faults (label scenario: the plain run only). `make soak-gateway` runs
  # the same program for an hour with a thousand devices.
  add_executable(gateway_soak_scenario ${CMAKE_CURRENT_LIST_DIR}/gateway_soak_scenario.cpp)
  target_link_libraries(gateway_soak_scenario PRIVATE orvix_gateway_core orvix_devsim GTest::gtest
    GTest::gtest_main)
  add_dependencies(gateway_soak_scenario orvix-gateway)
  target_compile_definitions(gateway_soak_scenario PRIVATE ORVIX_BINARY_DIR="${CMAKE_BINARY_DIR}"
    ORVIX_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ORVIX_MOSQUITTO="${ORVIX_MOSQUITTO}")
  add_test(NAME GatewaySoak.Short COMMAND gateway_soak_scenario)
  set_tests_properties(GatewaySoak.Short PROPERTIES LABELS "scenario;gateway" TIMEOUT 300)
  add_test(NAME tools.gateway_demo COMMAND ${CMAKE_COMMAND} -E env
    ORVIX_GATEWAY=$<TARGET_FILE:orvix-gateway> ORVIX_DEVSIM=$<TARGET_FILE:orvix-devsim>
    ORVIX_MOSQUITTO=${ORVIX_MOSQUITTO} bash ${CMAKE_SOURCE_DIR}/tools/gateway/demo.sh)
  set_tests_properties(tools.gateway_demo PROPERTIES LABELS "threaded;tools;gateway" TIMEOUT 120)
endif()
# The web console in a real browser (headless Chromium, Selenium; Debian chromium,
# chromium-driver, python3-selenium); the screenshot stays in the build tree.
if(TARGET orvix-gateway AND ORVIX_MOSQUITTO)
  add_test(NAME gateway.console_browser COMMAND /usr/bin/python3
    ${CMAKE_CURRENT_LIST_DIR}/console_browser_test.py $<TARGET_FILE:orvix-gateway>
    $<TARGET_FILE:orvix-devsim> ${ORVIX_MOSQUITTO} ${CMAKE_BINARY_DIR}/console-screenshot.png)
  set_tests_properties(gateway.console_browser PROPERTIES LABELS "scenario;gateway" TIMEOUT 120
    SKIP_RETURN_CODE 77)
endif()
