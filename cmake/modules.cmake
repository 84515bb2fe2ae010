# Helpers shared by the folders' CMakeLists.

# mailsuite_tests(<name> LIBS <libs...> SOURCES <files...>)
# One GoogleTest program per folder; every case is registered with CTest.
# Nothing without the test suite (MAILSUITE_TESTS).
function(mailsuite_tests name)
  if(NOT MAILSUITE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "LIBS;SOURCES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${MAILSUITE_TEST_COMPILE_OPTIONS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
    PROPERTIES ENVIRONMENT "MAILSUITE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# mailsuite_library(<target> <folder-name> MODULES <stems...> LIBS <libs...>)
# A static library from <stem>.cpp of each module (a stem may name a
# subfolder: "lists/list_server"), and one test program
# `<target>_tests` from every <stem>_test.cpp that exists beside it, and with
# MAILSUITE_BENCH one `<target>_bench` from every <stem>_bench.cpp. The
# test, benchmark and fuzz programs are built for the edition EDITION
# (edition_api unless given).
# With MAILSUITE_FUZZ, every *_fuzz.cpp in the folder becomes a libFuzzer
# program of the same stem (see mailsuite_fuzz_targets).
function(mailsuite_library target)
  cmake_parse_arguments(L "" "EDITION" "MODULES;LIBS;TEST_LIBS" ${ARGN})
  if(NOT L_EDITION)
    set(L_EDITION edition_api)
  endif()
  set(sources "")
  set(tests "")
  set(benches "")
  foreach(m IN LISTS L_MODULES)
    # Globs with CONFIGURE_DEPENDS, so that a module's file added later is
    # picked up by the next build without configuring by hand.
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${m}.cpp)
    list(APPEND sources ${found})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${m}_test.cpp)
    list(APPEND tests ${found})
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${m}_bench.cpp)
    list(APPEND benches ${found})
  endforeach()
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${L_LIBS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${L_LIBS})
  endif()
  if(tests)
    mailsuite_tests(${target}_tests SOURCES ${tests} LIBS ${target} ${L_EDITION} ${L_TEST_LIBS})
  endif()
  mailsuite_fuzz_targets(${target} ${L_EDITION})
  if(benches AND MAILSUITE_BENCH)
    find_package(benchmark REQUIRED)
    add_executable(${target}_bench ${benches})
    target_link_libraries(${target}_bench PRIVATE ${target} ${L_EDITION} benchmark::benchmark_main)
    add_dependencies(all_benches ${target}_bench)
  endif()
endfunction()

# mailsuite_fuzz_targets(<library> [<edition>])
# With MAILSUITE_FUZZ, one program `<stem>_fuzz` from every <stem>_fuzz.cpp
# in the current folder and its subfolders, linked against <library> and
# libFuzzer; each is listed in <build>/fuzz_targets.txt ("name path
# source-folder" lines), which
# scripts/fuzz.sh reads to run them with their seed corpus
# tests/fuzz_seeds/<stem>/ and their dictionary <stem>_fuzz.dict.
function(mailsuite_fuzz_targets library)
  if(NOT MAILSUITE_FUZZ)
    return()
  endif()
  set(edition edition_api)
  if(ARGC GREATER 1)
    set(edition ${ARGV1})
  endif()
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/*/*_fuzz.cpp)
  foreach(f IN LISTS fuzzers)
    get_filename_component(name ${f} NAME_WE)
    get_filename_component(folder ${f} DIRECTORY)
    add_executable(${name} ${f})
    target_link_libraries(${name} PRIVATE ${library} ${edition})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    add_dependencies(fuzz_targets ${name})
    set_property(GLOBAL APPEND PROPERTY MAILSUITE_FUZZ_LIST
      "${name} $<TARGET_FILE:${name}> ${folder}")
  endforeach()
endfunction()

# mailsuite_fuzz_list()
# Writes <build>/fuzz_targets.txt from the targets gathered above; called
# once, after every folder is added.
function(mailsuite_fuzz_list)
  if(NOT MAILSUITE_FUZZ)
    return()
  endif()
  get_property(list GLOBAL PROPERTY MAILSUITE_FUZZ_LIST)
  list(JOIN list "\n" text)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/fuzz_targets.txt CONTENT "${text}\n")
endfunction()
