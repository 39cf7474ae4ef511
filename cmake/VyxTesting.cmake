# Test helpers: GoogleTest programs registered case by case, and pytest folders.
enable_testing()
include(GoogleTest)
find_package(GTest REQUIRED)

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
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${ARG_TIMEOUT}
               ENVIRONMENT "VYX_TEST_BINARY_DIR=${CMAKE_BINARY_DIR};VYX_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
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
    ENVIRONMENT "PYTHONPATH=${CMAKE_BINARY_DIR}/lib;VYX_TEST_BINARY_DIR=${CMAKE_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1")
endfunction()
