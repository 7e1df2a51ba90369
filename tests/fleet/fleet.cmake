# The fleet scenario (tests/fleet/fleet.py): three broker nodes (nats-server), the balancer
# (haproxy), four gateways and a few hundred simulated devices for about two minutes, with a
# gateway and a broker node killed on the way. A whole deployment: labels "scenario" (no
# sanitizer run takes it) and "fleet" (`make fleet-short` runs it alone, `make fleet` the long
# form). Without nats-server or haproxy it is skipped with a line that says which is missing.
find_package(Python3 COMPONENTS Interpreter)
if(TARGET orvix-gateway AND TARGET orvix-devsim AND Python3_Interpreter_FOUND)
  add_test(NAME scenario.fleet
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/fleet.py --build ${CMAKE_BINARY_DIR}
      --source ${CMAKE_SOURCE_DIR} --devices 300 --seconds 120 --drain-seconds 60)
  # Alone: on a machine that other tests load, the broker nodes fall behind (two pinned cores
  # shared with the rest of the scenario: a command the cluster acknowledged and did not
  # deliver to the gateway holding its device, once in a few hundred; docs/SCALING.md).
  set_tests_properties(scenario.fleet PROPERTIES LABELS "scenario;fleet" TIMEOUT 300
    SKIP_RETURN_CODE 77 RUN_SERIAL TRUE)
endif()
