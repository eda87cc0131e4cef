# Checks that a module exports nothing but the engine's entry point and
# takes no cJSON symbol from outside: its cJSON is its own, so that its
# allocator hooks never reach another user of the system's libcjson.
execute_process(COMMAND "${NM}" -D --defined-only "${MODULE}"
  OUTPUT_VARIABLE defined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${MODULE}")
endif()
string(REGEX MATCHALL "[^ \n]+\n" names "${defined}")
string(REPLACE "\n" "" names "${names}")
if(NOT names STREQUAL "get_module")
  message(FATAL_ERROR "${MODULE} exports: ${names} (expected get_module only)")
endif()
execute_process(COMMAND "${NM}" -D --undefined-only "${MODULE}"
  OUTPUT_VARIABLE undefined RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${MODULE}")
endif()
string(REGEX MATCHALL "cJSON_[A-Za-z_]+" imported "${undefined}")
if(imported)
  message(FATAL_ERROR "${MODULE} takes cJSON from outside: ${imported}")
endif()
message(STATUS "exports: ${names}; no cJSON symbol imported")
