# Runs faulty_program with the sanitizer environment of the test suite, pointed at a
# folder of its own, and checks that the fault ends the process, that its report
# lands in the folder with the expected text, and that the suite's report check
# fails on that folder.
#   cmake -DPROGRAM=... -DMODE=heap|undefined|leak -DEXPECT=<text> -DREPORTS=<folder>
#         -DENV=<entries joined by "|"> -DCHECK=<check_sanitizer_reports.cmake>
#         -P expect_report.cmake
string(REPLACE "|" ";" ENV "${ENV}")
file(REMOVE_RECURSE "${REPORTS}")
file(MAKE_DIRECTORY "${REPORTS}")
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${ENV} "${PROGRAM}" "${MODE}"
                RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
if(status EQUAL 0)
  message(FATAL_ERROR "the ${MODE} fault did not end the process")
endif()
file(GLOB reports "${REPORTS}/*")
if(NOT reports)
  message(FATAL_ERROR "the ${MODE} fault left no report in ${REPORTS}")
endif()
list(GET reports 0 report)
file(READ "${report}" text)
string(FIND "${text}" "${EXPECT}" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the report lacks \"${EXPECT}\":\n${text}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -DREPORTS=${REPORTS} -P "${CHECK}"
                RESULT_VARIABLE check_status OUTPUT_QUIET ERROR_QUIET)
if(check_status EQUAL 0)
  message(FATAL_ERROR "the report check passed a folder holding a report")
endif()
file(REMOVE_RECURSE "${REPORTS}")
message(STATUS "${MODE}: reported and noticed")
