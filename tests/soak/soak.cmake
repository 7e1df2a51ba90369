# The soak (tests/soak/soak_test.cpp): many simulated devices against the library for a while.
# It runs alone (RUN_SERIAL), so that its load does not slow the other tests down, in every
# run: 500 devices for 75 s in the plain build, 20 s under AddressSanitizer, and 100 devices for
# 20 s under ThreadSanitizer (labelled "threaded" there). ORVIX_SOAK_SECONDS sets its length.
set(ORVIX_SOAK_DIR ${CMAKE_CURRENT_LIST_DIR})
if(TARGET orvix_devsim)
  add_executable(soak_test ${ORVIX_SOAK_DIR}/soak_test.cpp)
  target_link_libraries(soak_test PRIVATE orvix_static orvix_devsim GTest::gtest GTest::gtest_main)
  target_include_directories(soak_test PRIVATE ${ORVIX_SOAK_DIR}/../integration)
  add_test(NAME soak COMMAND soak_test)
  set(soak_labels soak)
  if(ORVIX_SANITIZE MATCHES "thread")
    set(soak_labels "threaded;soak")
  endif()
  set_tests_properties(soak PROPERTIES LABELS "${soak_labels}" RUN_SERIAL ON TIMEOUT 900)
endif()
