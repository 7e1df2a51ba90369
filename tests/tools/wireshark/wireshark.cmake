# Tests of the capture dissector (tools/wireshark/orvix.lua): its AES under a standalone Lua,
# and tshark on captures that the device simulator makes against orvix-host. A missing tshark
# or Lua fails them (the configuration asks for both); only the namespace test skips (77)
# where it may not run as root in a network namespace of its own.
# Included from tests/tools/tools.cmake inside its check for the tool targets.
set(ORVIX_WIRESHARK_TESTS ${CMAKE_CURRENT_LIST_DIR})
add_executable(orvix-capture-scenario ${ORVIX_WIRESHARK_TESTS}/capture_scenario.cpp)
target_link_libraries(orvix-capture-scenario PRIVATE orvix_devsim)

add_test(NAME tools.wireshark_aes COMMAND bash ${ORVIX_WIRESHARK_TESTS}/aes_test.sh
  ${CMAKE_SOURCE_DIR})
add_test(NAME tools.wireshark_capture COMMAND bash ${ORVIX_WIRESHARK_TESTS}/capture_test.sh
  ${CMAKE_SOURCE_DIR} $<TARGET_FILE:orvix-host> $<TARGET_FILE:orvix-capture-scenario>)
add_test(NAME tools.wireshark_keylog COMMAND bash ${ORVIX_WIRESHARK_TESTS}/keylog_test.sh
  ${CMAKE_SOURCE_DIR} $<TARGET_FILE:orvix-host> $<TARGET_FILE:orvix-devsim>)
add_test(NAME tools.wireshark_tcpdump COMMAND bash ${ORVIX_WIRESHARK_TESTS}/tcpdump_test.sh
  ${CMAKE_SOURCE_DIR} $<TARGET_FILE:orvix-host> $<TARGET_FILE:orvix-devsim>)
set_tests_properties(tools.wireshark_aes tools.wireshark_capture tools.wireshark_keylog
  tools.wireshark_tcpdump PROPERTIES LABELS "tools" TIMEOUT 120 SKIP_RETURN_CODE 77)
# The simulator's reader and sender threads share its capture writer: the ThreadSanitizer run
# takes the live captures too.
set_tests_properties(tools.wireshark_capture tools.wireshark_keylog tools.wireshark_tcpdump
  PROPERTIES LABELS "threaded;tools")
