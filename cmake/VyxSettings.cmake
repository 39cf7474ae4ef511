# Settings every target of the system shares.

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "" FORCE)
endif()

add_compile_options(-Wall -Wextra -Wno-unused-parameter)

# boost::future crosses every library boundary of the system (middleware clients, plug-ins, Python
# modules): all of them must see one Boost.Thread configuration, or they disagree on its layout.
set(VYX_BOOST_THREAD_DEFINITIONS
  BOOST_THREAD_VERSION=4
  BOOST_THREAD_PROVIDES_EXECUTORS
  BOOST_THREAD_PROVIDES_FUTURE_CONTINUATION
  BOOST_THREAD_PROVIDES_FUTURE_WHEN_ALL_WHEN_ANY
  BOOST_THREAD_PROVIDES_FUTURE_UNWRAP
)
add_compile_definitions(${VYX_BOOST_THREAD_DEFINITIONS})

# Interface and exception classes cross library and plug-in boundaries (dynamic_cast, catch): keep the
# default visibility.

# vyx_asan_runtime(<out-var>)
# The shared AddressSanitizer runtime of the build's compiler: every instrumented program and library uses it,
# and an uninstrumented interpreter must load it before an instrumented module.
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

set(VYX_SANITIZE "none" CACHE STRING "Sanitizer build: none, address (with undefined) or thread")
set_property(CACHE VYX_SANITIZE PROPERTY STRINGS none address thread)
if(VYX_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Tests that allow for the sanitizer's costs ask this, whichever compiler built them (clang does not define
  # GCC's __SANITIZE_ADDRESS__).
  add_compile_definitions(VYX_SANITIZE_ADDRESS=1)
  vyx_asan_runtime(VYX_ASAN_RUNTIME)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # One runtime in every process: clang links its runtime statically into programs by default, and a
    # program started from a Python test inherits the interpreter's preload of the shared one, which the
    # runtime refuses ("incompatible ASan runtimes"). Every program and library takes the shared runtime,
    # found through the run path, as GCC's builds do.
    add_link_options(-shared-libasan)
    get_filename_component(asan_runtime_dir "${VYX_ASAN_RUNTIME}" DIRECTORY)
    add_link_options("LINKER:-rpath,${asan_runtime_dir}")
  endif()
elseif(VYX_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VYX_SANITIZE STREQUAL "none")
  message(FATAL_ERROR "VYX_SANITIZE must be none, address or thread")
endif()

# vyx_calls_plugin_factories(<source>...)
# Sources that call a mapping plug-in's factory through a pointer whose return type is erased (void*,
# Publisher<void>*): the factory returns the requested type, which the caller cannot name. Clang's
# undefined-behaviour checks include the function type of indirect calls (GCC's do not); they stay on
# everywhere else.
function(vyx_calls_plugin_factories)
  if(VYX_SANITIZE STREQUAL "address" AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    set_property(SOURCE ${ARGN} APPEND PROPERTY COMPILE_OPTIONS -fno-sanitize=function)
  endif()
endfunction()
