# One module build per PHP runtime (and per sanitizer or ZTS check), each in
# build/<variant>/velkorprotect.so. The plain logic is compiled into a static
# library per flag set, so that the unit tests can use it without PHP.

# The source lists live in cmake/sources.txt, which config.m4 reads too.
set(VELKOR_SOURCE_LIST "${CMAKE_CURRENT_LIST_DIR}/sources.txt")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${VELKOR_SOURCE_LIST}")
file(STRINGS "${VELKOR_SOURCE_LIST}" velkor_source_lines REGEX "^(logic|glue) ")
set(VELKOR_LOGIC_SOURCES "")
set(VELKOR_GLUE_SOURCES "")
foreach(line IN LISTS velkor_source_lines)
  string(REGEX MATCH "^(logic|glue) +([^ ]+) *$" matched "${line}")
  if(NOT matched)
    message(FATAL_ERROR "${VELKOR_SOURCE_LIST}: cannot read \"${line}\"")
  endif()
  string(TOUPPER "${CMAKE_MATCH_1}" part)
  list(APPEND VELKOR_${part}_SOURCES "${CMAKE_MATCH_2}")
endforeach()
if(NOT VELKOR_LOGIC_SOURCES OR NOT VELKOR_GLUE_SOURCES)
  message(FATAL_ERROR "${VELKOR_SOURCE_LIST} lists no logic or no glue sources")
endif()

set(VELKOR_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
if(VELKOR_WERROR)
  list(APPEND VELKOR_WARNINGS -Werror)
endif()
set(VELKOR_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
set(VELKOR_THREAD_SANITIZER_FLAGS -fsanitize=thread -fno-omit-frame-pointer)
# clang only: coverage for libFuzzer, with both sanitizers (tests/fuzz).
set(VELKOR_FUZZER_FLAGS -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
  -fno-sanitize-recover=undefined)

# Compile and link flags for a sanitizer: "address" (with undefined
# behaviour), "thread", "fuzzer" (address and undefined behaviour, with
# libFuzzer's coverage), or none.
function(velkor_sanitizer_flags out sanitizer)
  if(sanitizer STREQUAL "address")
    set(${out} ${VELKOR_SANITIZER_FLAGS} PARENT_SCOPE)
  elseif(sanitizer STREQUAL "fuzzer")
    set(${out} ${VELKOR_FUZZER_FLAGS} PARENT_SCOPE)
  elseif(sanitizer STREQUAL "thread")
    set(${out} ${VELKOR_THREAD_SANITIZER_FLAGS} PARENT_SCOPE)
  else()
    set(${out} "" PARENT_SCOPE)
  endif()
endfunction()

# Thread-local variables through TLS descriptors: a module that PHP loads
# with dlopen() otherwise calls __tls_get_addr() for every access, and a
# thread-safe build reaches its globals that way on every request.
include(CheckCXXCompilerFlag)
check_cxx_compiler_flag(-mtls-dialect=gnu2 VELKOR_HAVE_TLS_DESCRIPTORS)
if(VELKOR_HAVE_TLS_DESCRIPTORS)
  set(VELKOR_TLS_FLAGS -mtls-dialect=gnu2)
endif()

function(velkor_common_flags target)
  target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/src")
  target_compile_options(${target} PRIVATE ${VELKOR_WARNINGS} -fno-exceptions -fno-rtti
    -fvisibility=hidden -fvisibility-inlines-hidden ${VELKOR_TLS_FLAGS})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()

# The module's own cJSON, compiled as Debian ships it. Its symbols are
# hidden, so the module's calls bind to this copy and the module's
# allocator hooks never reach the libcjson that other extensions or
# libraries in the process use.
function(velkor_cjson_library name sanitizer)
  add_library(${name} STATIC third_party/cjson/cJSON.c)
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/third_party")
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON
    C_VISIBILITY_PRESET hidden)
  velkor_sanitizer_flags(flags "${sanitizer}")
  target_compile_options(${name} PRIVATE ${flags})
endfunction()

# The logic library, plain or with a sanitizer.
function(velkor_logic_library name sanitizer)
  if(TARGET ${name})
    return()
  endif()
  add_library(${name} STATIC ${VELKOR_LOGIC_SOURCES})
  velkor_common_flags(${name})
  velkor_cjson_library(${name}_cjson "${sanitizer}")
  target_link_libraries(${name} PUBLIC ${name}_cjson)
  velkor_sanitizer_flags(flags "${sanitizer}")
  target_compile_options(${name} PUBLIC ${flags})
  target_link_options(${name} PUBLIC ${flags})
endfunction()

# The threaded test host (tests/threaded_host), built against a
# thread-safe engine's embed library.
function(velkor_threaded_host target include_dirs library sanitizer output_dir)
  add_executable(${target} tests/threaded_host/threaded_host.cpp)
  target_include_directories(${target} SYSTEM PRIVATE ${include_dirs})
  target_compile_options(${target} PRIVATE ${VELKOR_WARNINGS})
  target_link_libraries(${target} PRIVATE "${library}" Threads::Threads)
  get_filename_component(libdir "${library}" DIRECTORY)
  set_target_properties(${target} PROPERTIES OUTPUT_NAME threaded_host
    RUNTIME_OUTPUT_DIRECTORY "${output_dir}" BUILD_RPATH "${libdir}")
  velkor_sanitizer_flags(flags "${sanitizer}")
  target_compile_options(${target} PRIVATE ${flags})
  target_link_options(${target} PRIVATE ${flags})
endfunction()

function(velkor_add_variant)
  # SANITIZE: address (with undefined behaviour) or thread.
  cmake_parse_arguments(V "FORCE_ZTS;COMPILE_ONLY" "NAME;PHP_CONFIG;SANITIZE" "" ${ARGN})
  velkor_php_info(P "${V_PHP_CONFIG}")
  if(V_SANITIZE STREQUAL "address")
    set(logic velkor_logic_asan)
  elseif(V_SANITIZE STREQUAL "thread")
    set(logic velkor_logic_tsan)
  else()
    set(logic velkor_logic)
  endif()
  velkor_logic_library(${logic} "${V_SANITIZE}")

  string(REPLACE "." "_" target "module_${V_NAME}")
  string(REPLACE "-" "_" target "${target}")
  add_library(${target} MODULE ${VELKOR_GLUE_SOURCES})
  velkor_common_flags(${target})
  target_include_directories(${target} SYSTEM PRIVATE ${P_INCLUDE_DIRS})
  target_compile_definitions(${target} PRIVATE COMPILE_DL_VELKORPROTECT ZEND_ENABLE_STATIC_TSRMLS_CACHE=1)
  if(V_FORCE_ZTS)
    target_compile_definitions(${target} PRIVATE ZTS=1)
  endif()
  target_link_libraries(${target} PRIVATE ${logic})
  target_link_options(${target} PRIVATE "-Wl,--version-script=${PROJECT_SOURCE_DIR}/cmake/module-exports.map")
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS "${PROJECT_SOURCE_DIR}/cmake/module-exports.map")
  set_target_properties(${target} PROPERTIES
    PREFIX "" OUTPUT_NAME velkorprotect
    LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/${V_NAME}")

  if(NOT V_COMPILE_ONLY)
    # Stand-ins for other extensions sharing the process, for the tests:
    # chain_probe hooks the executor, observer_probe observes every call,
    # socket_probe looks at the agent connections after the module's
    # shutdown, cjson_probe uses the system's libcjson.
    set(fixtures chain_probe observer_probe socket_probe)
    if(TARGET PkgConfig::CJSON)
      list(APPEND fixtures cjson_probe)
    endif()
    foreach(fixture IN LISTS fixtures)
      string(TOUPPER "${fixture}" upper)
      add_library(${target}_${fixture} MODULE tests/fixtures/${fixture}.cpp)
      velkor_common_flags(${target}_${fixture})
      target_include_directories(${target}_${fixture} SYSTEM PRIVATE ${P_INCLUDE_DIRS})
      target_compile_definitions(${target}_${fixture} PRIVATE COMPILE_DL_${upper} ZEND_ENABLE_STATIC_TSRMLS_CACHE=1)
      set_target_properties(${target}_${fixture} PROPERTIES
        PREFIX "" OUTPUT_NAME ${fixture}
        LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/${V_NAME}/fixtures")
    endforeach()
    if(TARGET ${target}_cjson_probe)
      target_link_libraries(${target}_cjson_probe PRIVATE PkgConfig::CJSON)
    endif()
    set(host "")
    if(P_ZTS AND P_EMBED_LIBRARY)
      velkor_threaded_host(${target}_threaded_host "${P_INCLUDE_DIRS}" "${P_EMBED_LIBRARY}" "${V_SANITIZE}"
        "${PROJECT_BINARY_DIR}/${V_NAME}")
      set(host "${PROJECT_BINARY_DIR}/${V_NAME}/threaded_host")
    endif()
    set(runtime "${V_NAME}|${P_CLI}|${P_CGI}|${PROJECT_BINARY_DIR}/${V_NAME}/velkorprotect.so|${V_SANITIZE}|${host}")
    set_property(GLOBAL APPEND PROPERTY VELKOR_RUNTIMES "${runtime}")
    # The same sources built the way PHP users build them (config.m4).
    if(NOT V_SANITIZE AND P_PHPIZE)
      set_property(GLOBAL APPEND PROPERTY VELKOR_PHPIZE_BUILDS "${V_NAME}|${P_PHPIZE}|${V_PHP_CONFIG}")
    endif()
  else()
    set_property(GLOBAL APPEND PROPERTY VELKOR_BUILD_ID_CHECKS "${V_NAME}|API${P_API},TS")
  endif()
endfunction()
