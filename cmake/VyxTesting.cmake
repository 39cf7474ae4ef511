# Test helpers: GoogleTest programs registered case by case, and pytest folders.
enable_testing()
include(GoogleTest)
find_package(GTest REQUIRED)

# Environment of every test: where the build tree is (the sanitizer settings of the build are added per test
# by vyx_sanitizer_environment).
set(VYX_TEST_ENVIRONMENT "VYX_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}" "VYX_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}")

# Every sanitized process of a test run writes its reports into this folder, into a file named after the
# test (the test program or pytest folder), the sanitizer and the process id: a test, and every process it
# starts, inherits the setting, so the report of a child whose output the test reads itself, or one that
# does not fail its test (ThreadSanitizer goes on after a report), is kept there all the same. `./dev test`
# empties the folder before each run; .ci/run fails on any report in it.
set(VYX_SANITIZER_REPORTS_DIR ${CMAKE_BINARY_DIR}/Testing/sanitizer-reports)
set(VYX_TSAN_SUPPRESSIONS ${CMAKE_CURRENT_LIST_DIR}/tsan-suppressions.txt)
if(NOT VYX_SANITIZE STREQUAL "none")
  file(MAKE_DIRECTORY ${VYX_SANITIZER_REPORTS_DIR})  # the sanitizers do not make it
endif()

# vyx_sanitizer_environment(<out-var> <test name> [ASAN options] [UBSAN options])
# The sanitizer options of the build's tests as environment entries (none in a build without sanitizer),
# with further options of the test's own for AddressSanitizer and UndefinedBehaviorSanitizer.
function(vyx_sanitizer_environment out name)
  cmake_parse_arguments(ARG "" "ASAN;UBSAN" "" ${ARGN})
  set(reports ${VYX_SANITIZER_REPORTS_DIR}/${name})
  set(entries)
  if(VYX_SANITIZE STREQUAL "address")
    # UndefinedBehaviorSanitizer's findings end the process (no recovery). Clang's runtime holds both
    # sanitizers and writes them into the same report file. GCC's has two runtimes, which both export the
    # call that sets the report file: AddressSanitizer's, loaded first, answers for both, and
    # UndefinedBehaviorSanitizer's findings stay on the standard error of the process.
    # Clang's runtime finds its symbolizer through ASAN_SYMBOLIZER_PATH, which ./dev sets for every command.
    string(JOIN " " asan ${ARG_ASAN} log_path=${reports}.asan)
    set(entries "ASAN_OPTIONS=${asan}")
    if(ARG_UBSAN)
      list(APPEND entries "UBSAN_OPTIONS=${ARG_UBSAN}")
    endif()
  elseif(VYX_SANITIZE STREQUAL "thread")
    set(entries "TSAN_OPTIONS=suppressions=${VYX_TSAN_SUPPRESSIONS} halt_on_error=0 second_deadlock_stack=1 log_path=${reports}.tsan")
  endif()
  set(${out} ${entries} PARENT_SCOPE)
endfunction()

# vyx_add_gtest(<name> SOURCES ... [LIBS ...] [TIMEOUT seconds])
# One executable per library's tests; every test case runs as a process of its own, so that cases run in
# parallel and process-wide state (log4cplus, signals) cannot leak from one case into the next.
function(vyx_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # The discovered tests get their properties as one flat list: the entries of the environment list must
  # keep their separators escaped, or each would become a property of its own.
  vyx_sanitizer_environment(sanitizers ${name})
  string(REPLACE ";" "\\;" environment "${VYX_TEST_ENVIRONMENT};${sanitizers}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${ARG_TIMEOUT}
               ENVIRONMENT "${environment}")
endfunction()

# vyx_add_pytest(<name> <folder> [DEPENDS targets...])
# Runs pytest over a folder of Python tests with the built extension modules on the path.
find_package(Python3 COMPONENTS Interpreter REQUIRED)
function(vyx_add_pytest name folder)
  add_test(NAME ${name}
    COMMAND ${Python3_EXECUTABLE} -m pytest -q -p no:cacheprovider ${folder}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES
    TIMEOUT 300
    ENVIRONMENT "PYTHONPATH=${CMAKE_BINARY_DIR}/lib;PYTHONDONTWRITEBYTECODE=1;${VYX_TEST_ENVIRONMENT}")
  vyx_sanitizer_environment(sanitizers ${name})
  if(sanitizers)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT ${sanitizers})
  endif()
endfunction()
