# Man pages from the scdoc sources in docs/man/ (NAME.SECTION.scd), built into man/manSECTION/
# as gzip files by the normal build. Every further name on a page's NAME line gets a one-line
# page that points to it (".so"), so `man Orvix_Release` finds the page of Orvix_Init.
# Section 3 pages go with the development files, section 1 pages with the tools. Without
# scdoc the pages are skipped with a message; the man page test then fails.
find_program(ORVIX_SCDOC scdoc)
find_program(ORVIX_MAN_GZIP gzip)
if(NOT ORVIX_SCDOC OR NOT ORVIX_MAN_GZIP)
  message(STATUS "scdoc or gzip not found: the man pages are not built (apt-get install scdoc)")
  return()
endif()

set(ORVIX_MAN_DIR ${CMAKE_CURRENT_BINARY_DIR}/man)
file(GLOB ORVIX_MAN_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/docs/man/*.scd)
set(ORVIX_MAN_OUTPUTS)

# orvix_man_names(SOURCE OUT_VAR): the names before " - " on the line after "# NAME".
function(orvix_man_names source out_var)
  file(READ ${source} text)
  if(NOT text MATCHES "# NAME\n\n([^\n]*) - ")
    message(FATAL_ERROR "${source}: no \"# NAME\" line of the form \"a, b - what\"")
  endif()
  string(REPLACE ", " ";" names "${CMAKE_MATCH_1}")
  set(${out_var} ${names} PARENT_SCOPE)
endfunction()

foreach(source IN LISTS ORVIX_MAN_SOURCES)
  get_filename_component(file ${source} NAME)
  string(REGEX MATCH "^(.+)\\.([1-9])\\.scd$" matched ${file})
  if(NOT matched)
    message(FATAL_ERROR "${file}: man page sources are named NAME.SECTION.scd")
  endif()
  set(page ${CMAKE_MATCH_1})
  set(section ${CMAKE_MATCH_2})
  set(out_dir ${ORVIX_MAN_DIR}/man${section})
  set(out ${out_dir}/${page}.${section}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND ${ORVIX_SCDOC} < ${source} > ${out_dir}/${page}.${section}
    COMMAND ${ORVIX_MAN_GZIP} -9nf ${out_dir}/${page}.${section}
    DEPENDS ${source} COMMENT "Man page ${page}(${section})" VERBATIM)
  set(outputs ${out})

  orvix_man_names(${source} names)
  list(REMOVE_ITEM names ${page})
  foreach(alias IN LISTS names)
    set(link ${out_dir}/${alias}.${section}.gz)
    add_custom_command(OUTPUT ${link}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
      COMMAND sh -c "echo '.so man${section}/${page}.${section}' | '${ORVIX_MAN_GZIP}' -9n > '${link}'"
      DEPENDS ${source} VERBATIM)
    list(APPEND outputs ${link})
  endforeach()

  if(page STREQUAL "orvix-gateway")
    set(component gateway)
  elseif(section STREQUAL "1")
    set(component tools)
  else()
    set(component dev)
  endif()
  install(FILES ${outputs} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section} COMPONENT ${component})
  list(APPEND ORVIX_MAN_OUTPUTS ${outputs})
endforeach()
add_custom_target(orvix_man ALL DEPENDS ${ORVIX_MAN_OUTPUTS})
