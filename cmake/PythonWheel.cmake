# The Python package as a wheel, build/python/orvix-VERSION-py3-none-any.whl, which installs with
# `pip install FILE` into any environment, offline. Made from a copy of python/ by setuptools'
# own build backend (Debian: python3-setuptools, python3-wheel): no pip, nothing downloaded.
find_program(ORVIX_WHEEL_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT ORVIX_WHEEL_PYTHON)
  find_program(ORVIX_WHEEL_PYTHON python3)
endif()
if(ORVIX_WHEEL_PYTHON)
  execute_process(COMMAND ${ORVIX_WHEEL_PYTHON} -c "import setuptools.build_meta, wheel"
    RESULT_VARIABLE ORVIX_WHEEL_TOOLS OUTPUT_QUIET ERROR_QUIET)
endif()
if(NOT ORVIX_WHEEL_PYTHON OR NOT ORVIX_WHEEL_TOOLS EQUAL 0)
  message(STATUS "No python3 with setuptools and wheel: the Python wheel is not built "
    "(apt-get install python3-setuptools python3-wheel)")
  return()
endif()

set(ORVIX_WHEEL_DIR ${CMAKE_BINARY_DIR}/python)
set(ORVIX_WHEEL ${ORVIX_WHEEL_DIR}/orvix-${PROJECT_VERSION}-py3-none-any.whl)
set(ORVIX_WHEEL_SRC ${ORVIX_WHEEL_DIR}/src)
file(GLOB ORVIX_PYTHON_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/python/orvix/*)
add_custom_command(OUTPUT ${ORVIX_WHEEL}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${ORVIX_WHEEL_SRC}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${ORVIX_WHEEL_SRC}
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/python/orvix ${ORVIX_WHEEL_SRC}/orvix
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${ORVIX_WHEEL_SRC}/orvix/__pycache__
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_SOURCE_DIR}/python/pyproject.toml
    ${CMAKE_SOURCE_DIR}/python/README.md ${ORVIX_WHEEL_SRC}
  COMMAND ${CMAKE_COMMAND} -E chdir ${ORVIX_WHEEL_SRC} ${ORVIX_WHEEL_PYTHON} -c
    "import setuptools.build_meta as b; b.build_wheel('..')" > ${ORVIX_WHEEL_DIR}/wheel.log 2>&1
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${ORVIX_WHEEL_SRC}
  DEPENDS ${ORVIX_PYTHON_FILES} ${CMAKE_SOURCE_DIR}/python/pyproject.toml
    ${CMAKE_SOURCE_DIR}/python/README.md
  COMMENT "Python wheel ${ORVIX_WHEEL}" VERBATIM)
add_custom_target(orvix_wheel ALL DEPENDS ${ORVIX_WHEEL})
