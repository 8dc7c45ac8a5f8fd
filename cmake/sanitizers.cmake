# Instrumented builds, each in a build folder of its own:
#
#   ZORVA_SANITIZE  everything (libraries, app, tests, shell programs, benchmarks) with
#                   AddressSanitizer + UndefinedBehaviorSanitizer; the test suite then
#                   runs against the instrumented binary and any report fails it.
#   ZORVA_FUZZ      only the libraries and the libFuzzer targets under fuzz/ (clang).
#
# Both stop at the first finding (-fno-sanitize-recover=all): a report that the
# process survives would be too easy to miss.
option(ZORVA_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(ZORVA_FUZZ "Build the libFuzzer targets in fuzz/ instead of the application (needs clang)" OFF)

if(ZORVA_SANITIZE AND ZORVA_FUZZ)
  message(FATAL_ERROR "ZORVA_SANITIZE and ZORVA_FUZZ each want a build folder of their own")
endif()

# Both need clang. With GCC, UBSan's runtime is a library apart from ASan's and
# ignores log_path when the two are combined: its reports would only reach standard
# error, where nobody reads the application's under an end-to-end test.
if((ZORVA_SANITIZE OR ZORVA_FUZZ) AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "ZORVA_SANITIZE and ZORVA_FUZZ need clang: configure with CC=clang CXX=clang++")
endif()

# The dynamic-type check (vptr) is left out: it needs run-time type information for
# every object it meets, and WebKitGTK's JavaScriptCore is built without it. Our
# executable carries out-of-line copies of standard-library code (shared_ptr's
# release) that JavaScriptCore ends up calling, so the check fires on JSC's own
# objects ("invalid vptr" from JSC::VM::~VM) although nothing is wrong.
if(ZORVA_SANITIZE OR ZORVA_FUZZ)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr)
endif()

if(ZORVA_FUZZ)
  # Coverage feedback in every library the targets link; each target adds the
  # fuzzer's own main.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Test runs of a ZORVA_SANITIZE build. Every instrumented process writes its reports
# into one folder (ASan and UBSan add ".<pid>" to the path), so a report is noticed
# even in a process whose test passes, such as the application under an end-to-end
# test, or a child it started. "sanitizer.clear" empties the folder before the tests
# that use it and "sanitizer.reports" fails when it holds anything afterwards.
#
# LeakSanitizer: on for the unit tests, which own everything they make. Off for the
# application and the shell test programs: GTK, WebKitGTK, fontconfig and GLib's type
# system keep their allocations until the process ends by design, and the
# application ends with _exit, so a leak check at its exit would only ever list
# those libraries' own memory.
if(ZORVA_SANITIZE)
  set(ZORVA_SANITIZER_REPORTS "${CMAKE_BINARY_DIR}/sanitizer-reports")

  # The environment entries that send reports into `folder`, with or without the
  # leak check.
  function(zorva_sanitizer_env out_var folder leaks)
    if(leaks)
      set(detect_leaks 1)
    else()
      set(detect_leaks 0)
    endif()
    set(${out_var}
        "ASAN_OPTIONS=log_path=${folder}/asan:detect_leaks=${detect_leaks}:check_initialization_order=1:strict_init_order=1"
        "UBSAN_OPTIONS=print_stacktrace=1:log_path=${folder}/ubsan"
        PARENT_SCOPE)
  endfunction()
  zorva_sanitizer_env(ZORVA_SANITIZER_ENV_LEAKS "${ZORVA_SANITIZER_REPORTS}" ON)
  zorva_sanitizer_env(ZORVA_SANITIZER_ENV_NO_LEAKS "${ZORVA_SANITIZER_REPORTS}" OFF)

  # Gives each test in the list the environment and the report check.
  function(zorva_sanitized_tests env_var)
    foreach(test ${ARGN})
      set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT ${${env_var}})
      set_property(TEST ${test} APPEND PROPERTY FIXTURES_REQUIRED sanitizer_reports)
    endforeach()
  endfunction()

  # The same for tests that gtest_discover_tests finds when ctest runs (their names
  # are in the list variable it sets then, `list_var`). gtest_discover_tests cannot
  # take the two-entry environment itself: it splits the value at its ";".
  function(zorva_sanitized_discovered_tests list_var env_var)
    set(file "${CMAKE_CURRENT_BINARY_DIR}/sanitized_${list_var}.cmake")
    file(WRITE "${file}"
         "set_tests_properties(\${${list_var}} PROPERTIES ENVIRONMENT \"${${env_var}}\" "
         "FIXTURES_REQUIRED sanitizer_reports)\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
  endfunction()

  # The folder check itself, and that a fault of each kind reaches it.
  function(zorva_sanitizer_report_tests)
    add_test(NAME sanitizer.clear
      COMMAND ${CMAKE_COMMAND} -DREPORTS=${ZORVA_SANITIZER_REPORTS} -DCLEAR=ON
              -P ${PROJECT_SOURCE_DIR}/cmake/check_sanitizer_reports.cmake)
    set_tests_properties(sanitizer.clear PROPERTIES FIXTURES_SETUP sanitizer_reports)
    add_test(NAME sanitizer.reports
      COMMAND ${CMAKE_COMMAND} -DREPORTS=${ZORVA_SANITIZER_REPORTS}
              -P ${PROJECT_SOURCE_DIR}/cmake/check_sanitizer_reports.cmake)
    set_tests_properties(sanitizer.reports PROPERTIES FIXTURES_CLEANUP sanitizer_reports)

    add_executable(faulty_program ${PROJECT_SOURCE_DIR}/tests/sanitizer/faulty_program.cpp)
    foreach(fault "heap;ERROR: AddressSanitizer: heap-use-after-free"
                  "undefined;runtime error: signed integer overflow"
                  "leak;ERROR: LeakSanitizer: detected memory leaks")
      list(GET fault 0 mode)
      list(GET fault 1 expect)
      set(folder "${CMAKE_BINARY_DIR}/sanitizer-selftest/${mode}")
      zorva_sanitizer_env(env "${folder}" ON)
      string(REPLACE ";" "|" env "${env}")
      add_test(NAME sanitizer.selftest_${mode}
        COMMAND ${CMAKE_COMMAND} -DPROGRAM=$<TARGET_FILE:faulty_program> -DMODE=${mode}
                "-DEXPECT=${expect}" -DREPORTS=${folder} "-DENV=${env}"
                -DCHECK=${PROJECT_SOURCE_DIR}/cmake/check_sanitizer_reports.cmake
                -P ${PROJECT_SOURCE_DIR}/tests/sanitizer/expect_report.cmake)
    endforeach()
  endfunction()
endif()

# Called at the top of a tests CMakeLists.txt: once the file is done, each test it
# added (but the report checks themselves) gets the environment without the leak
# check and the report check. A no-op outside a ZORVA_SANITIZE build.
function(zorva_sanitize_directory_tests)
  if(ZORVA_SANITIZE)
    cmake_language(DEFER CALL zorva_sanitize_directory_tests_now)
  endif()
endfunction()
function(zorva_sanitize_directory_tests_now)
  get_property(tests DIRECTORY PROPERTY TESTS)
  list(FILTER tests EXCLUDE REGEX "^sanitizer\\.")
  zorva_sanitized_tests(ZORVA_SANITIZER_ENV_NO_LEAKS ${tests})
endfunction()
