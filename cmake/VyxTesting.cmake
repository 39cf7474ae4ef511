# Test helpers: GoogleTest programs registered case by case, and pytest folders.
enable_testing()
include(GoogleTest)
find_package(GTest REQUIRED)

# Environment of every test: where the build tree is, and the sanitizer settings of the build.
set(VYX_TEST_ENVIRONMENT "VYX_TEST_BINARY_DIR=${CMAKE_BINARY_DIR}" "VYX_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
if(VYX_SANITIZE STREQUAL "thread")
  list(APPEND VYX_TEST_ENVIRONMENT
    "TSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/tsan-suppressions.txt halt_on_error=0 second_deadlock_stack=1")
endif()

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
  string(REPLACE ";" "\\;" environment "${VYX_TEST_ENVIRONMENT}")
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
endfunction()
