# The Python package (python/): python/tests/run.sh installs it into a fresh virtual
# environment, offline, and runs its pytest suite there against this build's shared library
# and orvix-devsim. Included from tests/extra.cmake. Sanitized builds leave it out: their
# library needs the sanitizer runtime loaded before the interpreter starts.
if(TARGET orvix AND TARGET orvix-devsim AND NOT ORVIX_SANITIZE)
  add_test(NAME python.package
    COMMAND bash ${CMAKE_SOURCE_DIR}/python/tests/run.sh ${CMAKE_SOURCE_DIR}
      $<TARGET_SONAME_FILE:orvix> $<TARGET_FILE:orvix-devsim>)
  set_tests_properties(python.package PROPERTIES LABELS "python" TIMEOUT 300)
endif()
