# Python extension modules of the system (pybind11 from Debian).
#
# vyx_add_python_module(<Module> SOURCES ... [LIBS ...])
#   Builds the extension module <Module> (target named as the module) into build/<mode>/lib beside the
#   libraries, where `./dev run`, `./dev shell` and the pytest folders find it, and installs it into the
#   interpreter's platform site folder under the install prefix, with an RPATH to the installed libraries.
#
# All modules share one pybind11 type registry: they must be built with the same pybind11 and compiler, as
# they are here.
find_package(Python3 REQUIRED COMPONENTS Interpreter Development.Module)
set(PYBIND11_FINDPYTHON ON)
set(Python_EXECUTABLE ${Python3_EXECUTABLE})
find_package(pybind11 CONFIG REQUIRED)

# The platform site folder relative to the install prefix: the interpreter's own answer for the default
# prefix (Debian installs local packages under /usr/local/lib/python3.X/dist-packages, which its
# interpreter searches).
if(NOT DEFINED VYX_PYTHON_INSTALL_DIR)
  execute_process(
    COMMAND ${Python3_EXECUTABLE} -c
      "import os, sysconfig\nscheme = sysconfig.get_default_scheme()\nbase = sysconfig.get_config_var('platbase')\nif scheme == 'posix_local': base = os.path.join(base, 'local')\nprint(os.path.relpath(sysconfig.get_path('platlib'), base))"
    OUTPUT_VARIABLE vyx_python_site OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  set(VYX_PYTHON_INSTALL_DIR ${vyx_python_site} CACHE STRING
      "Folder of the Python modules, relative to the install prefix")
endif()
# Folder of the installed libraries, relative to the install prefix (programs find them at $ORIGIN/../lib).
if(NOT DEFINED VYX_INSTALL_LIBDIR)
  set(VYX_INSTALL_LIBDIR lib)
endif()
file(RELATIVE_PATH vyx_python_to_libs /vyx-prefix/${VYX_PYTHON_INSTALL_DIR} /vyx-prefix/${VYX_INSTALL_LIBDIR})
string(REGEX REPLACE "/$" "" vyx_python_to_libs "${vyx_python_to_libs}")
set(VYX_PYTHON_INSTALL_RPATH "$ORIGIN/${vyx_python_to_libs}")

function(vyx_add_python_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  pybind11_add_module(${name} MODULE NO_EXTRAS ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  # Cast errors name the Python and the native type.
  target_compile_definitions(${name} PRIVATE PYBIND11_DETAILED_ERROR_MESSAGES)
  set_target_properties(${name} PROPERTIES
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lib
    INSTALL_RPATH "${VYX_PYTHON_INSTALL_RPATH}")
  install(TARGETS ${name} LIBRARY DESTINATION ${VYX_PYTHON_INSTALL_DIR} COMPONENT python)
endfunction()

# vyx_asan_runtime(<out-var>)
# The shared AddressSanitizer runtime of the build's compiler, which an uninstrumented interpreter must load
# before an instrumented module. Clang links its runtime statically into programs and leaves the libraries'
# references to it open: in Python its shared runtime answers them.
function(vyx_asan_runtime out)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-${CMAKE_SYSTEM_PROCESSOR}.so
                    OUTPUT_VARIABLE runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  else()
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                    OUTPUT_VARIABLE runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  if(NOT runtime OR NOT EXISTS "${runtime}")
    message(FATAL_ERROR "The AddressSanitizer runtime of ${CMAKE_CXX_COMPILER} was not found")
  endif()
  set(${out} ${runtime} PARENT_SCOPE)
endfunction()

# vyx_add_python_tests(<name> <folder> [ENVIRONMENT VAR=value...])
# A pytest folder over the built modules, with further environment entries. Under AddressSanitizer the interpreter loads the sanitizer runtime
# first, as an instrumented module requires. Under ThreadSanitizer the folder is not run: the interpreter
# itself is not instrumented, so every lock it takes would look like a race.
function(vyx_add_python_tests name folder)
  cmake_parse_arguments(ARG "" "" "ENVIRONMENT" ${ARGN})
  if(VYX_SANITIZE STREQUAL "thread")
    return()
  endif()
  vyx_add_pytest(${name} ${folder})
  if(ARG_ENVIRONMENT)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT ${ARG_ENVIRONMENT})
  endif()
  if(VYX_SANITIZE STREQUAL "address")
    # The C++ runtime is preloaded too: loaded later with the first module, its exceptions would not reach
    # the sanitizer's interceptor of __cxa_throw.
    vyx_asan_runtime(asan)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so.6
                    OUTPUT_VARIABLE cxx_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    # pytest captures only what Python writes: what native code writes to the process's stderr just before
    # it ends the process then reaches the test's output instead of a capture file never shown (the
    # sanitizers' reports go to the run's report folder).
    vyx_sanitizer_environment(sanitizers ${name} ASAN detect_leaks=0 UBSAN print_stacktrace=1)
    set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "LD_PRELOAD=${asan} ${cxx_runtime}" ${sanitizers}
                                                          "PYTEST_ADDOPTS=--capture=sys")
  endif()
endfunction()

# Modules generated by the Shiboken6 binding generator.
include(VyxShiboken)
