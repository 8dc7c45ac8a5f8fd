# Runs `npm ci` in the current folder and keeps its output to itself unless it fails:
# npm prints its summary ("added 2 packages ...") even at --loglevel=error, and a
# build's console is no place for it.
#   cmake -DNPM=<npm> -P npm_ci_quiet.cmake
execute_process(
  COMMAND "${NPM}" ci --no-audit --no-fund --ignore-scripts --loglevel=error
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE out)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "npm ci failed (${status}):\n${out}")
endif()
