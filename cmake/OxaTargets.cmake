# One line per library and per test program.

set(OXA_WARNINGS -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wimplicit-fallthrough)

if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  # clang 16 does not announce the concepts level that libstdc++ 12 waits
  # for before it offers std::expected; it implements that level. Asio looks
  # for clang's coroutines under their old experimental name only.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L> $<$<COMPILE_LANGUAGE:CXX>:-DASIO_HAS_CO_AWAIT=1>
                      -Wno-macro-redefined -Wno-unknown-warning-option)
endif()

if(OXA_BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "OXA_BUILD_FUZZERS needs clang (libFuzzer), e.g. -DCMAKE_CXX_COMPILER=clang++-16")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# Full debug info is about a third of an ordinary compile; the test command,
# which builds everything from an empty cache, keeps only line tables, so
# backtraces still name files and lines.
option(OXA_LINE_TABLES_ONLY "Compile with line tables only (-g1) in RelWithDebInfo builds" OFF)
if(OXA_LINE_TABLES_ONLY)
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
endif()

if(OXA_SANITIZE)
  # Instrumented code at -O2 with full debug info costs about three times an
  # ordinary compile; -O1 with line tables keeps reports exact at half that.
  set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
  set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O1 -g1 -DNDEBUG")
  add_compile_options(-fsanitize=${OXA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  if(OXA_SANITIZE MATCHES "address" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ 12 follows values through AddressSanitizer's instrumentation poorly
    # and then warns of uninitialised members inside libstdc++ (std::regex,
    # std::variant, std::optional) that the ordinary build, which keeps the
    # warning and compiles without it, shows to be initialised.
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  if(OXA_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # libstdc++'s own headers (shared_ptr, atomic) call atomic_thread_fence,
    # which g++ 12 warns about in every unit under ThreadSanitizer; none of
    # our code uses it, so the warning says nothing about this project.
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-tsan>)
  endif()
  add_link_options(-fsanitize=${OXA_SANITIZE})
  # Every program ctest runs (and the listing of each test program) starts
  # through env with the reviewed suppressions of sanitizers/; a finding stops it.
  # ThreadSanitizer records no accesses of the copies that libraries built
  # without it make (memcpy inside gRPC or OpenSSL): reports through them were
  # all suppressed, and matching each one made an upload test take a minute.
  # Reports on many addresses (each message of a cancelled call freed in
  # gRPC's threads) are not kept to compare every later one with: that
  # comparison made the same test take minutes now and then.
  set(OXA_SANITIZER_ENV
      "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/../sanitizers/lsan.supp:print_suppressions=0"
      "TSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/../sanitizers/tsan.supp:halt_on_error=1:second_deadlock_stack=1:ignore_noninstrumented_modules=1:suppress_equal_addresses=0"
      "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  set(CMAKE_CROSSCOMPILING_EMULATOR env ${OXA_SANITIZER_ENV})
endif()

# Tests that start a program through a script or python get the same
# options in their environment (deferred to the end of their folder).
function(oxa_add_sanitizer_environment)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(test ${tests})
    set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT ${OXA_SANITIZER_ENV})
  endforeach()
endfunction()

# Build cost of the test programs: CI builds everything from an empty compiler
# cache on two cores, and most of that time goes into the test programs.
# - OXA_TEST_PCH: the test framework's headers (and the standard headers most
#   tests use) are compiled once and every test program reuses them. Off by
#   default under clang, which rejects a precompiled header whose macro
#   definitions differ from the including program's (ours do).
# - OXA_TEST_LINE_TABLES: test code carries line tables only (-g1) in
#   RelWithDebInfo builds; the libraries under test keep full debug info, and
#   failure backtraces keep their files and lines.
# - OXA_TEST_LINKER: the linker of the test programs; gold links them several
#   times faster than ld.bfd. Empty for the compiler's default.
# - OXA_TEST_UNITY: the sources of a test program are compiled in batches of
#   OXA_TEST_UNITY_BATCH_SIZE, one compile per batch, so the code the sources
#   share (matchers, printers, fixtures) is compiled once per batch. A test
#   file's file-scope names then share one scope with the other files of its
#   batch: two files of one program must not define the same name. Programs
#   listed in OXA_TEST_NO_UNITY still compile file by file.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(oxa_test_pch_default ON)
  set(oxa_test_linker_default gold)
else()
  set(oxa_test_pch_default OFF)
  set(oxa_test_linker_default "")
endif()
option(OXA_TEST_PCH "Precompile the test framework's headers once for all test programs" ${oxa_test_pch_default})
option(OXA_TEST_LINE_TABLES "Compile test code with line tables only in RelWithDebInfo" ON)
set(OXA_TEST_LINKER "${oxa_test_linker_default}" CACHE STRING "Linker of the test programs (-fuse-ld=...), empty for the default")
option(OXA_TEST_UNITY "Compile the sources of each test program in batches" ON)
set(OXA_TEST_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per batch of a test program")
# Test programs whose files define the same helper names.
set(OXA_TEST_NO_UNITY
  nubo_segy_in_tests oxa_api_parser_tests oxa_network_tests oxa_parsers_fdsn_tests
  oxa_parsers_gocad_tests oxa_parsers_resqml_tests oxa_parsers_resqml_import_tests
  oxa_parsers_sax_quake_tests oxa_parsers_segy_tests oxa_parsers_sfs_tests
  oxa_test_server_tests tarnwell_desktop_tests vav_id_tests)
if(OXA_TEST_LINKER)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=${OXA_TEST_LINKER} OXA_TEST_LINKER_WORKS_${OXA_TEST_LINKER})
endif()

# The headers every test program gets precompiled; what a test needs beyond
# them it includes itself, as before.
set(OXA_TEST_PCH_HEADERS
  <gmock/gmock.h> <gtest/gtest.h>
  <algorithm> <array> <cmath> <cstdint> <cstring> <expected> <filesystem> <fstream>
  <functional> <limits> <map> <memory> <optional> <span> <sstream> <string>
  <string_view> <variant> <vector>)

# Flags every test program and the holder of the shared precompiled header
# compile with: a precompiled header is only taken when these match.
function(oxa_test_compile_settings target)
  # -pthread on every test program: gRPC C++ brings it (it defines
  # _REENTRANT) to the programs that talk to a gRPC C++ peer, and a
  # precompiled header is only taken where the definitions match.
  target_compile_options(${target} PRIVATE ${OXA_WARNINGS} -pthread)
  if(OXA_TEST_LINE_TABLES)
    target_compile_options(${target} PRIVATE $<$<CONFIG:RelWithDebInfo>:-g1>)
  endif()
  target_link_libraries(${target} PRIVATE GTest::gmock GTest::gtest_main)
endfunction()

# The test programs reuse one precompiled header, held by an empty program.
function(oxa_test_pch target)
  if(NOT OXA_TEST_PCH)
    return()
  endif()
  if(NOT TARGET oxa_test_pch)
    set(source ${PROJECT_BINARY_DIR}/oxa_test_pch/holder.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "int main() { return 0; }\n")
    add_executable(oxa_test_pch EXCLUDE_FROM_ALL ${source})
    oxa_test_compile_settings(oxa_test_pch)
    oxa_test_pch_launcher(oxa_test_pch)
    target_precompile_headers(oxa_test_pch PRIVATE ${OXA_TEST_PCH_HEADERS})
  endif()
  oxa_test_pch_launcher(${target})
  target_precompile_headers(${target} REUSE_FROM oxa_test_pch)
endfunction()

# ccache only caches a compile that uses a precompiled header when told that
# the header's definitions and its fresh modification time are expected.
function(oxa_test_pch_launcher target)
  if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
      "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;${CMAKE_CXX_COMPILER_LAUNCHER}")
  endif()
endfunction()

# Libraries compile in batches too (OXA_LIBRARY_UNITY): instrumented builds
# spend most of their time on the templates each source instantiates again.
# Sources whose file-scope names another source of the library also defines
# are listed under SEPARATE and compile on their own.
option(OXA_LIBRARY_UNITY "Compile the sources of each library in batches" ON)
set(OXA_LIBRARY_UNITY_BATCH_SIZE 8 CACHE STRING "Sources per batch of a library")

# oxa_add_library(<target> SOURCES ... [SEPARATE ...] [DEPS ...] [PRIVATE_DEPS ...])
# A static library whose public headers live in include/. SEPARATE names
# sources (also listed under SOURCES) left out of the library's batches.
function(oxa_add_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;SEPARATE;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${target} STATIC ${ARG_SOURCES})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                       PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_compile_options(${target} PRIVATE ${OXA_WARNINGS})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(OXA_LIBRARY_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                                               UNITY_BUILD_BATCH_SIZE ${OXA_LIBRARY_UNITY_BATCH_SIZE})
    set_source_files_properties(${ARG_SEPARATE} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  oxa_check_headers(${target})
endfunction()

# Compiles every public header of a library on its own, so that none relies
# on what its includer happened to include first.
function(oxa_check_headers target)
  if(NOT OXA_BUILD_TESTS)
    return()
  endif()
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/include/*.hpp)
  set(sources)
  foreach(header ${headers})
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR}/include ${header})
    string(MAKE_C_IDENTIFIER ${rel} id)
    set(source ${CMAKE_CURRENT_BINARY_DIR}/header_check/${id}.cpp)
    file(CONFIGURE OUTPUT ${source} CONTENT "#include \"${rel}\"\n")
    list(APPEND sources ${source})
  endforeach()
  if(sources)
    add_library(${target}_header_check OBJECT ${sources})
    # Nothing links these objects: no debug info to write, nothing to
    # instrument.
    target_compile_options(${target}_header_check PRIVATE ${OXA_WARNINGS} -g0 -fno-sanitize=all)
    target_link_libraries(${target}_header_check PRIVATE ${target})
  endif()
endfunction()

# oxa_add_test(<target> SOURCES ... [DEPS ...] [LABELS ...] [FULL_LEAK_STACKS])
# A GoogleTest program; each test case becomes one CTest test. Labels: unit
# (the default), integration, e2e (window and browser), and threads for the
# programs of the threaded code that the ThreadSanitizer build runs.
# FULL_LEAK_STACKS: LeakSanitizer's fast unwinder stops at the first frame of
# a library built without frame pointers, so a leak inside, say, an HDF5
# filter plugin shows no frame a suppression could match; this program's
# tests unwind fully instead (slower allocations).
function(oxa_add_test target)
  if(NOT OXA_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "FULL_LEAK_STACKS" "" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS})
  oxa_test_compile_settings(${target})
  oxa_test_pch(${target})
  if(OXA_TEST_LINKER AND OXA_TEST_LINKER_WORKS_${OXA_TEST_LINKER})
    target_link_options(${target} PRIVATE -fuse-ld=${OXA_TEST_LINKER})
  endif()
  # ctest starts a test program once per test: at a fixed address it starts
  # without relocating its data, a third faster under AddressSanitizer.
  target_link_options(${target} PRIVATE -no-pie)
  if(OXA_TEST_UNITY AND NOT target IN_LIST OXA_TEST_NO_UNITY)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON
                                               UNITY_BUILD_BATCH_SIZE ${OXA_TEST_UNITY_BATCH_SIZE})
  endif()
  if(ARG_FULL_LEAK_STACKS AND OXA_SANITIZE MATCHES "address")
    set_property(TARGET ${target} APPEND PROPERTY CROSSCOMPILING_EMULATOR "ASAN_OPTIONS=fast_unwind_on_malloc=0")
  endif()
  # gtest_discover_tests splits a list in PROPERTIES into separate words, so
  # a second label is set by a file ctest reads after the discovered tests.
  list(GET ARG_LABELS 0 first_label)
  # NO_PRETTY_VALUES: a test's name is its suite, test and case name, never
  # the printed bytes of its parameter, so that it reads in the log and
  # `ctest -R` takes it as it stands.
  gtest_discover_tests(${target}
    DISCOVERY_MODE PRE_TEST
    NO_PRETTY_VALUES
    PROPERTIES LABELS "${first_label}"
    DISCOVERY_TIMEOUT 60)
  list(LENGTH ARG_LABELS label_count)
  if(label_count GREATER 1)
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
    file(WRITE ${labels_file} "if(DEFINED ${target}_TESTS)\n"
         "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\n"
         "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
  oxa_label_programs(LABELS ${ARG_LABELS} PROGRAMS ${target})
endfunction()

# oxa_label_programs(LABELS ... PROGRAMS ...)
# Records the programs that tests of these ctest labels run, for a test not
# made by oxa_add_test. Each label gets a target `oxa_tests_<label>` that
# builds only its programs, so one label can be built and run on its own
# (scripts/run-tests.sh does so for a test build of some labels only).
function(oxa_label_programs)
  cmake_parse_arguments(ARG "" "" "LABELS;PROGRAMS" ${ARGN})
  get_property(deferred DIRECTORY PROPERTY OXA_SANITIZER_ENV_DEFERRED)
  if(OXA_SANITIZE AND NOT deferred)
    set_property(DIRECTORY PROPERTY OXA_SANITIZER_ENV_DEFERRED TRUE)
    cmake_language(DEFER CALL oxa_add_sanitizer_environment)
  endif()
  foreach(label ${ARG_LABELS})
    set_property(GLOBAL APPEND PROPERTY OXA_TEST_LABELS ${label})
    set_property(GLOBAL APPEND PROPERTY OXA_TEST_PROGRAMS_${label} ${ARG_PROGRAMS})
  endforeach()
endfunction()

# Called once every folder is read.
function(oxa_add_label_targets)
  get_property(labels GLOBAL PROPERTY OXA_TEST_LABELS)
  list(REMOVE_DUPLICATES labels)
  foreach(label ${labels})
    get_property(programs GLOBAL PROPERTY OXA_TEST_PROGRAMS_${label})
    list(REMOVE_DUPLICATES programs)
    add_custom_target(oxa_tests_${label})
    add_dependencies(oxa_tests_${label} ${programs})
  endforeach()
endfunction()

# oxa_add_benchmark(<target> SOURCES ... [DEPS ...])
function(oxa_add_benchmark target)
  if(NOT OXA_BUILD_BENCHMARKS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} benchmark::benchmark)
endfunction()
