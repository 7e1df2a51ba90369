# The Python package (python/): python/tests/run.sh installs it into a fresh virtual
# environment, offline, and runs its pytest suite there against this build's shared library
# and orvix-devsim. Included from tests/CMakeLists.txt.
#
# A sanitized library needs its sanitizer runtime loaded before anything else, which an
# interpreter does not do: with GCC the runtimes are preloaded into the test's interpreter
# (ORVIX_TEST_PRELOAD). Other compilers link the runtime into executables only, so their
# sanitized builds leave the package's tests out.
if(NOT (TARGET orvix AND TARGET orvix-devsim AND TARGET orvix_wheel))
  message(FATAL_ERROR "The Python package's tests need the library, orvix-devsim and the wheel "
    "(apt-get install python3-setuptools python3-wheel), or -DORVIX_TEST_PYTHON=OFF")
endif()

set(ORVIX_PYTHON_PRELOAD "")
if(ORVIX_SANITIZE)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  set(runtimes "")
  if(ORVIX_SANITIZE MATCHES "address")
    list(APPEND runtimes libasan.so)
  endif()
  if(ORVIX_SANITIZE MATCHES "undefined")
    list(APPEND runtimes libubsan.so)
  endif()
  if(ORVIX_SANITIZE MATCHES "thread")
    list(APPEND runtimes libtsan.so)
  endif()
  foreach(runtime IN LISTS runtimes)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${runtime}
      OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(path "${path}" REALPATH)
    if(NOT EXISTS "${path}")
      message(STATUS "python.package left out: no ${runtime} to preload")
      return()
    endif()
    list(APPEND ORVIX_PYTHON_PRELOAD "${path}")
  endforeach()
  string(REPLACE ";" ":" ORVIX_PYTHON_PRELOAD "${ORVIX_PYTHON_PRELOAD}")
endif()

add_test(NAME python.package
  COMMAND bash ${CMAKE_SOURCE_DIR}/python/tests/run.sh ${CMAKE_SOURCE_DIR}
    $<TARGET_SONAME_FILE:orvix> $<TARGET_FILE:orvix-devsim> ${ORVIX_WHEEL})
# "threaded": library threads call into the interpreter, so the ThreadSanitizer run takes it.
set_tests_properties(python.package PROPERTIES LABELS "python;threaded" TIMEOUT 300
  ENVIRONMENT "ORVIX_TEST_PRELOAD=${ORVIX_PYTHON_PRELOAD}")
