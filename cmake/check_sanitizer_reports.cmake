# Fails when the sanitizer report folder holds a report, after printing each one;
# with -DCLEAR=ON, empties it instead (it must exist: a sanitizer that cannot open
# its report file ends the process with the report lost).
#   cmake -DREPORTS=<folder> [-DCLEAR=ON] -P check_sanitizer_reports.cmake
if(CLEAR)
  file(REMOVE_RECURSE "${REPORTS}")
  file(MAKE_DIRECTORY "${REPORTS}")
  return()
endif()
file(GLOB reports "${REPORTS}/*")
if(NOT reports)
  message(STATUS "no sanitizer reports in ${REPORTS}")
  return()
endif()
list(LENGTH reports count)
foreach(report ${reports})
  file(READ "${report}" text)
  message("---- ${report}\n${text}")
endforeach()
message(FATAL_ERROR "${count} sanitizer report(s) in ${REPORTS}")
