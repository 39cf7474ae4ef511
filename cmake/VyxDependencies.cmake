# Outside libraries used across several folders. Folders find what only they need (Qt, PySide6, cfitsio)
# themselves.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

find_package(Boost 1.83 CONFIG REQUIRED COMPONENTS program_options thread filesystem chrono system url container)

# Boost 1.83's boost/thread/future.hpp names a member that does not exist (`x.that` for `x.that_`) in a
# function GCC never checks unless it is used; clang 19 rejects it at once. A clang build reads a copy of the
# header with that one name corrected, made in the build tree; everything else comes from Boost itself.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  find_file(VYX_BOOST_FUTURE_HEADER boost/thread/future.hpp PATHS ${Boost_INCLUDE_DIRS} NO_CACHE REQUIRED)
  file(READ ${VYX_BOOST_FUTURE_HEADER} vyx_future)
  string(REPLACE "that_=x.that;" "that_=x.that_;" vyx_future_fixed "${vyx_future}")
  if(NOT vyx_future_fixed STREQUAL vyx_future)
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/boost-for-clang/boost/thread)
    # Replaced only when it differs: a new time stamp would rebuild everything at each configure.
    file(WRITE ${CMAKE_BINARY_DIR}/boost-for-clang/future.hpp.new "${vyx_future_fixed}")
    file(COPY_FILE ${CMAKE_BINARY_DIR}/boost-for-clang/future.hpp.new
         ${CMAKE_BINARY_DIR}/boost-for-clang/boost/thread/future.hpp ONLY_IF_DIFFERENT)
    include_directories(BEFORE SYSTEM ${CMAKE_BINARY_DIR}/boost-for-clang)
  endif()
endif()

find_package(log4cplus CONFIG REQUIRED)
add_library(Vyx::log4cplus INTERFACE IMPORTED GLOBAL)
target_link_libraries(Vyx::log4cplus INTERFACE log4cplus::log4cplus)

# ZeroMQ with its header-only C++ binding.
pkg_check_modules(ZMQ REQUIRED IMPORTED_TARGET GLOBAL libzmq)
add_library(Vyx::zmq INTERFACE IMPORTED GLOBAL)
target_link_libraries(Vyx::zmq INTERFACE PkgConfig::ZMQ)

find_package(Protobuf REQUIRED)

include(VyxPython)
