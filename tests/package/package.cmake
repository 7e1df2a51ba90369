# What is shipped (tests/package/): the man pages of every exported function, the C examples of
# the documentation, the log levels named alike in every help text, and the Debian packages.
# Included from tests/CMakeLists.txt.
set(ORVIX_PACKAGE_TESTS ${CMAKE_CURRENT_LIST_DIR})
if(ORVIX_TEST_PACKAGES)
  add_test(NAME tools.man_pages COMMAND bash ${ORVIX_PACKAGE_TESTS}/man_test.sh ${CMAKE_BINARY_DIR}
    $<TARGET_FILE:orvix>)
  set_tests_properties(tools.man_pages PROPERTIES LABELS "tools" TIMEOUT 60)
  # The C examples of the guide, the README and the man pages, under both compilers.
  add_test(NAME tools.doc_examples COMMAND /usr/bin/python3 ${ORVIX_PACKAGE_TESTS}/doc_examples_test.py
    ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/man ${ORVIX_TEST_GCC} ${ORVIX_TEST_CLANG})
  set_tests_properties(tools.doc_examples PROPERTIES LABELS "tools" TIMEOUT 120)
endif()
if(ORVIX_TEST_PACKAGES AND TARGET orvix-host AND TARGET orvix-devsim)
  add_test(NAME tools.debian_packages COMMAND bash ${ORVIX_PACKAGE_TESTS}/deb_test.sh
    ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR} ${CMAKE_C_COMPILER} "${ORVIX_SANITIZE}")
  set_tests_properties(tools.debian_packages PROPERTIES LABELS "tools" TIMEOUT 300
    SKIP_RETURN_CODE 77)
endif()
if(TARGET orvix-host)
  add_test(NAME tools.log_levels COMMAND bash ${ORVIX_PACKAGE_TESTS}/log_levels_test.sh
    ${CMAKE_SOURCE_DIR} $<TARGET_FILE:orvix-host>)
  set_tests_properties(tools.log_levels PROPERTIES LABELS "tools" TIMEOUT 30)
endif()
