# Runs gen-commands and either writes its page to DOC (MODE=write, the commands-doc target) or
# compares it with the committed DOC and fails with a diff when they differ (MODE=check, the
# test tools.commands_doc). Arguments: -DMODE=... -DGENERATOR=<gen-commands> -DDOC=<page>.
execute_process(COMMAND ${GENERATOR} OUTPUT_VARIABLE page ERROR_VARIABLE errors
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "gen-commands failed (${status}): ${errors}")
endif()

if(MODE STREQUAL "write")
  file(WRITE ${DOC} "${page}")
  message(STATUS "Wrote ${DOC}")
  return()
endif()

if(NOT EXISTS ${DOC})
  message(FATAL_ERROR "${DOC} is missing; run `make commands-doc` and commit it.")
endif()
file(READ ${DOC} committed)
if(committed STREQUAL page)
  message(STATUS "${DOC} is current")
  return()
endif()
get_filename_component(fresh_dir ${CMAKE_CURRENT_BINARY_DIR} ABSOLUTE)
set(fresh ${fresh_dir}/COMMANDS.generated.md)
file(WRITE ${fresh} "${page}")
message("Difference between the committed page and the generator's output:")
execute_process(COMMAND diff -u ${DOC} ${fresh})  # printed as it is, unwrapped
message(FATAL_ERROR "${DOC} is not current: the converters or the command table changed. "
  "Run `make commands-doc` (or `cmake --build build --target commands-doc`) and commit the "
  "page.")
