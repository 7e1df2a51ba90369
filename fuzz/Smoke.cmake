# One smoke run of a fuzz target (CTest calls this with cmake -P):
#   TARGET   the fuzz executable
#   WORK     a directory that is emptied and receives what the run finds
#   SECONDS  fuzzing time after the corpora have been read
#   CORPORA  the seed directories (a list)
# The run fails on any crash, sanitizer report, failed check, leak or slow input.
foreach(var TARGET WORK SECONDS CORPORA)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "Smoke.cmake needs -D${var}=...")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/corpus ${WORK}/artifacts)
execute_process(
  COMMAND ${TARGET} -max_total_time=${SECONDS} -runs=2000000 -timeout=10 -rss_limit_mb=2048
    -close_fd_mask=2 -print_final_stats=1 -artifact_prefix=${WORK}/artifacts/
    ${WORK}/corpus ${CORPORA}
  RESULT_VARIABLE rc
  TIMEOUT 100)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${TARGET} failed (${rc}); the input that failed is in ${WORK}/artifacts")
endif()
