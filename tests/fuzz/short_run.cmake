# One short run of a fuzz target, as ctest runs it (fuzz/<target>): the
# seeds, then mutations for SECONDS seconds. New inputs go to a scratch
# folder that starts empty each time, never into the repository's corpus.
# A crash, a sanitizer report, a leak or a failed check fails the test.
#
#   cmake -DFUZZER=<program> -DSEEDS=<corpus folder> -DSCRATCH=<folder>
#         [-DDICT=<dictionary>] [-DSECONDS=3] -P short_run.cmake
if(NOT SECONDS)
  set(SECONDS 3)
endif()
if(NOT EXISTS "${FUZZER}")
  message(FATAL_ERROR "${FUZZER} is missing: build the tests first")
endif()
file(REMOVE_RECURSE "${SCRATCH}")
file(MAKE_DIRECTORY "${SCRATCH}/corpus")
set(args -max_total_time=${SECONDS} -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
  -artifact_prefix=${SCRATCH}/)
if(DICT AND EXISTS "${DICT}")
  list(APPEND args -dict=${DICT})
endif()
execute_process(COMMAND "${FUZZER}" ${args} "${SCRATCH}/corpus" "${SEEDS}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(GLOB artifacts "${SCRATCH}/crash-*" "${SCRATCH}/leak-*" "${SCRATCH}/timeout-*" "${SCRATCH}/oom-*")
  message(FATAL_ERROR "${FUZZER} failed (${rc}); the input that broke it: ${artifacts}")
endif()
