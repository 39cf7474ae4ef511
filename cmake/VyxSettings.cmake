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

set(VYX_SANITIZE "none" CACHE STRING "Sanitizer build: none, address (with undefined) or thread")
set_property(CACHE VYX_SANITIZE PROPERTY STRINGS none address thread)
if(VYX_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  # Tests that allow for the sanitizer's costs ask this, whichever compiler built them (clang does not define
  # GCC's __SANITIZE_ADDRESS__).
  add_compile_definitions(VYX_SANITIZE_ADDRESS=1)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # Clang's undefined-behaviour checks include the function type of indirect calls, which GCC's do not: the
    # middleware calls its plug-ins' factories through a pointer whose return type is erased. The suite
    # keeps the checks it has with GCC.
    add_compile_options(-fno-sanitize=function)
  endif()
elseif(VYX_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VYX_SANITIZE STREQUAL "none")
  message(FATAL_ERROR "VYX_SANITIZE must be none, address or thread")
endif()
