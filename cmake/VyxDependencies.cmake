# Outside libraries used across several folders. Folders find what only they need (Qt, PySide6, cfitsio)
# themselves.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

find_package(Boost 1.83 CONFIG REQUIRED COMPONENTS program_options thread filesystem chrono system url container)

find_package(log4cplus CONFIG REQUIRED)
add_library(Vyx::log4cplus INTERFACE IMPORTED GLOBAL)
target_link_libraries(Vyx::log4cplus INTERFACE log4cplus::log4cplus)

# ZeroMQ with its header-only C++ binding.
pkg_check_modules(ZMQ REQUIRED IMPORTED_TARGET GLOBAL libzmq)
add_library(Vyx::zmq INTERFACE IMPORTED GLOBAL)
target_link_libraries(Vyx::zmq INTERFACE PkgConfig::ZMQ)

find_package(Protobuf REQUIRED)

include(VyxPython)
