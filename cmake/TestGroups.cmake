# Test groups that need tools from outside the build. A group that is on (the default) and
# lacks a tool stops the configuration with the line that installs it; a group is left out
# only when switched off by name (-DORVIX_TEST_GATEWAY=OFF, ...), never silently.
option(ORVIX_TEST_GATEWAY "Test the MQTT gateway (needs libmosquitto-dev, mosquitto, mosquitto-clients)" ON)
option(ORVIX_TEST_WIRESHARK "Test the capture dissector (needs tshark, lua5.2, lua5.4, tcpdump)" ON)
option(ORVIX_TEST_PYTHON "Test the Python package (needs python3-pytest, -venv, -setuptools, -wheel)" ON)
option(ORVIX_TEST_PACKAGES "Test the man pages, the documentation's C examples and the Debian packages (needs scdoc, man-db, gcc, clang, dpkg-dev, lintian)" ON)

set(ORVIX_MISSING_PACKAGES)
set(ORVIX_MISSING_GROUPS)

# orvix_need(GROUP PACKAGE FOUND): records PACKAGE as missing for GROUP unless FOUND is true.
macro(orvix_need group package found)
  if(ORVIX_TEST_${group} AND NOT ${found})
    list(APPEND ORVIX_MISSING_PACKAGES ${package})
    list(APPEND ORVIX_MISSING_GROUPS ORVIX_TEST_${group})
  endif()
endmacro()

find_path(ORVIX_MOSQUITTO_H mosquitto.h)
find_program(ORVIX_MOSQUITTO_BROKER mosquitto PATHS /usr/sbin /usr/local/sbin)
find_program(ORVIX_MOSQUITTO_RR mosquitto_rr)
orvix_need(GATEWAY libmosquitto-dev ORVIX_MOSQUITTO_H)
orvix_need(GATEWAY mosquitto ORVIX_MOSQUITTO_BROKER)
orvix_need(GATEWAY mosquitto-clients ORVIX_MOSQUITTO_RR)

find_program(ORVIX_TSHARK tshark)
find_program(ORVIX_TCPDUMP tcpdump PATHS /usr/sbin)
find_program(ORVIX_LUA52 lua5.2)
find_program(ORVIX_LUA54 lua5.4)
orvix_need(WIRESHARK tshark ORVIX_TSHARK)
orvix_need(WIRESHARK tcpdump ORVIX_TCPDUMP)
orvix_need(WIRESHARK lua5.2 ORVIX_LUA52)
orvix_need(WIRESHARK lua5.4 ORVIX_LUA54)

foreach(module pytest venv setuptools wheel)
  execute_process(COMMAND /usr/bin/python3 -c "import ${module}" RESULT_VARIABLE rc
    OUTPUT_QUIET ERROR_QUIET)
  if(rc EQUAL 0)
    set(ORVIX_PY_${module} TRUE)
  else()
    set(ORVIX_PY_${module} FALSE)
  endif()
  orvix_need(PYTHON python3-${module} ORVIX_PY_${module})
endforeach()

find_program(ORVIX_SCDOC_FOR_TESTS scdoc)
find_program(ORVIX_MAN man)
find_program(ORVIX_TEST_GCC gcc)
find_program(ORVIX_TEST_CLANG clang)
orvix_need(PACKAGES man-db ORVIX_MAN)
orvix_need(PACKAGES gcc ORVIX_TEST_GCC)
orvix_need(PACKAGES clang ORVIX_TEST_CLANG)
find_program(ORVIX_DPKG_SHLIBDEPS dpkg-shlibdeps)
find_program(ORVIX_LINTIAN lintian)
orvix_need(PACKAGES scdoc ORVIX_SCDOC_FOR_TESTS)
orvix_need(PACKAGES dpkg-dev ORVIX_DPKG_SHLIBDEPS)
orvix_need(PACKAGES lintian ORVIX_LINTIAN)

if(ORVIX_MISSING_PACKAGES)
  list(REMOVE_DUPLICATES ORVIX_MISSING_PACKAGES)
  list(REMOVE_DUPLICATES ORVIX_MISSING_GROUPS)
  list(JOIN ORVIX_MISSING_PACKAGES " " packages)
  list(JOIN ORVIX_MISSING_GROUPS "=OFF -D" groups)
  message(FATAL_ERROR "The tests need Debian packages that are missing. Install them:\n"
    "  apt-get install -y --no-install-recommends ${packages}\n"
    "(tools/install-deps.sh test does it as root), or leave their tests out by name: -D${groups}=OFF")
endif()
