# Tests that broadcast on the discovery channel (tests/netns/*_test.cpp). Their main enters a
# network namespace of its own before any thread starts, so every broadcast stays on that
# namespace's loopback; without the rights to make one they skip. Included from tests/CMakeLists.txt.
set(ORVIX_NETNS_DIR ${CMAKE_CURRENT_LIST_DIR})
file(GLOB ORVIX_NETNS_TESTS CONFIGURE_DEPENDS ${ORVIX_NETNS_DIR}/*_test.cpp)
if(ORVIX_NETNS_TESTS)
  add_library(orvix_netns_main STATIC ${ORVIX_NETNS_DIR}/netns_main.cpp ${ORVIX_NETNS_DIR}/NetNs.cpp)
  target_include_directories(orvix_netns_main PUBLIC ${ORVIX_NETNS_DIR})
  target_link_libraries(orvix_netns_main PUBLIC GTest::gtest)
endif()
foreach(src IN LISTS ORVIX_NETNS_TESTS)
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE orvix_static orvix_netns_main GTest::gtest)
  if(TARGET orvix_devsim)  # the device simulator's discovery responder
    target_link_libraries(${name} PRIVATE orvix_devsim)
  endif()
  target_compile_definitions(${name} PRIVATE
    ORVIX_TESTDATA_DIR="${ORVIX_TESTDATA_DIR}"
    ORVIX_BINARY_DIR="${CMAKE_BINARY_DIR}"
    ORVIX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  # The library's receive thread runs in all of them: the ThreadSanitizer run takes them too.
  gtest_discover_tests(${name} PROPERTIES LABELS threaded DISCOVERY_TIMEOUT 60)
endforeach()
