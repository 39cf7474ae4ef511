# Installation of the system: the broker program, the shared libraries with their library versions, the
# middleware plug-ins, the public headers, the shipped configuration (share/vyx), the CMake package "vyx"
# (find_package(vyx CONFIG)) and the pkg-config files of the libraries.
#
# Included once at the end of the top CMakeLists.txt, when every folder has defined its targets. It refers
# to the targets by name and skips the ones a tree does not build. To install something new, add a line to
# the lists at the bottom of this file:
#   vyx_install_library(<target> EXPORT_NAME <name> HEADERS <folder> <glob>...)
#       a library programs link and include; it becomes the imported target vyx::<name>. Its headers are
#       the files named, or matching the globs, under <folder> (relative to the top of the tree, or
#       absolute), installed under include/ with their path below <folder>; name generated headers.
#       Every library it links PUBLIC must be installed this way too (CMake says so when one is missing).
#   vyx_install_runtime(<target>...)    a library only needed at run time (the broker's library)
#   vyx_install_plugin(<target>...)     a middleware flavour or interface mapping, loaded by its file name
#   vyx_install_program(<target>...)    a program
# Python modules install themselves (cmake/VyxPython.cmake).
#
# Nothing installed refers to the build tree: libraries find each other through RUNPATH $ORIGIN, programs
# through $ORIGIN/<path to the library folder>, the middleware finds its plug-ins in the folder of libqor.so,
# and the package files locate the prefix from their own place, so an installed tree can be moved.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(VYX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/vyx)
set(VYX_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/vyx)
file(RELATIVE_PATH vyx_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})

# Library version: a 0.x release may change the binary interface with every minor version, a later one only
# with a major version. A target that sets its own version keeps it.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(VYX_SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
else()
  set(VYX_SOVERSION ${PROJECT_VERSION_MAJOR})
endif()

function(vyx_install_set_version target)
  get_target_property(version ${target} VERSION)
  if(NOT version)
    set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${VYX_SOVERSION})
  endif()
endfunction()

# Shared libraries and plug-ins: versioned, found beside each other once installed.
function(vyx_install_shared target)
  vyx_install_set_version(${target})
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN")
endfunction()

# The include folders a target hands to its users point into the source and build trees: they hold while
# building here; an installed user gets include/ (install(TARGETS ... INCLUDES DESTINATION)).
function(vyx_install_build_includes target)
  get_target_property(dirs ${target} INTERFACE_INCLUDE_DIRECTORIES)
  if(NOT dirs)
    return()
  endif()
  set(wrapped "")
  foreach(dir IN LISTS dirs)
    if(dir MATCHES "^\\$<")
      list(APPEND wrapped "${dir}")
    else()
      list(APPEND wrapped "$<BUILD_INTERFACE:${dir}>")
    endif()
  endforeach()
  set_property(TARGET ${target} PROPERTY INTERFACE_INCLUDE_DIRECTORIES "${wrapped}")
endfunction()

set(VYX_EXPORTED_TARGETS "")

function(vyx_install_library target)
  cmake_parse_arguments(ARG "" "EXPORT_NAME" "HEADERS" ${ARGN})
  if(NOT TARGET ${target})
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    vyx_install_shared(${target})
  endif()
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${ARG_EXPORT_NAME})
  vyx_install_build_includes(${target})
  install(TARGETS ${target} EXPORT vyxTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  set(VYX_EXPORTED_TARGETS ${VYX_EXPORTED_TARGETS} ${target} PARENT_SCOPE)

  # HEADERS: a folder, then the globs of the headers below it (searched in its subfolders too); a later
  # folder starts a new group.
  set(base "")
  foreach(item IN LISTS ARG_HEADERS)
    cmake_path(ABSOLUTE_PATH item BASE_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE folder)
    if(NOT item MATCHES "[*?]" AND IS_DIRECTORY ${folder})
      set(base ${folder})
      continue()
    endif()
    if(NOT base)
      message(FATAL_ERROR "vyx_install_library(${target}): HEADERS must start with a folder")
    endif()
    if(item MATCHES "[*?]")
      file(GLOB_RECURSE files RELATIVE ${base} ${base}/${item})
    else()
      set(files ${item})  # named: may be generated during the build
    endif()
    if(NOT files)
      message(FATAL_ERROR "vyx_install_library(${target}): no header matches ${base}/${item}")
    endif()
    foreach(file IN LISTS files)
      cmake_path(GET file PARENT_PATH subdir)
      install(FILES ${base}/${file} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/${subdir} COMPONENT Development)
    endforeach()
  endforeach()
endfunction()

function(vyx_install_runtime)
  foreach(target IN LISTS ARGN)
    if(TARGET ${target})
      vyx_install_shared(${target})
      install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_SKIP)
    endif()
  endforeach()
endfunction()

# The middleware opens a plug-in by its unversioned file name (libqor-<flavour>[-<interface>].so) in the
# folder of libqor.so: that name is installed with the run-time files.
function(vyx_install_plugin)
  foreach(target IN LISTS ARGN)
    if(TARGET ${target})
      vyx_install_shared(${target})
      install(TARGETS ${target} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime)
    endif()
  endforeach()
endfunction()

function(vyx_install_program)
  foreach(target IN LISTS ARGN)
    if(TARGET ${target})
      set_target_properties(${target} PROPERTIES INSTALL_RPATH "$ORIGIN/${vyx_bin_to_lib}")
      install(TARGETS ${target} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
    endif()
  endforeach()
endfunction()

# ---- What the system installs ------------------------------------------------------------------------

vyx_install_program(vyxBroker)

vyx_install_library(vyx-logging EXPORT_NAME logging HEADERS utils/logginglib/src vyx/*.h)
vyx_install_library(vyx-commandline EXPORT_NAME commandline HEADERS utils/commandline vyx/*.h)
vyx_install_library(qor EXPORT_NAME qor HEADERS qor/core/include zan/*.h)
# The client library hands out samples (DataSample.h) and statistics records (VyxStatistics.h); the rest of
# the ring and of the broker stays private.
vyx_install_library(vyxMemoryAccessorLib EXPORT_NAME memoryaccessor
  HEADERS transfer/memoryaccessor/include vyx/DataSample.h)
vyx_install_library(qor-icd-vyxdatatransfericd EXPORT_NAME datatransfericd
  HEADERS icd/vyxdatatransfericd/include zan/*.h)
vyx_install_library(vyx-transfer EXPORT_NAME transfer
  HEADERS transfer/transferlib/src vyx/*.h transfer/broker/include vyx/VyxStatistics.h)
if(TARGET vyx-metadata)
  get_target_property(vyx_metadata_generated vyx-metadata BINARY_DIR)
  vyx_install_library(vyx-metadata EXPORT_NAME metadata HEADERS ${vyx_metadata_generated} vyx/VyxMetaData.pb.h)
endif()
vyx_install_library(vyx-encoderdecoder EXPORT_NAME encoderdecoder HEADERS transfer/encoderdecoder vyx/*.h)
vyx_install_library(qor-icd-vyxremotecontrolicd EXPORT_NAME remotecontrolicd
  HEADERS icd/vyxremotecontrolicd/include zan/*.h)
vyx_install_library(vyx-remotecontrol EXPORT_NAME remotecontrol HEADERS remotecontrol vyx/*.h)
# The middleware's Python layer for interface modules built elsewhere (with pybind11 of their own): the
# binding headers, the library the modules share, and the callable slot the headers build on.
vyx_install_library(vyx-pycommon EXPORT_NAME pycommon HEADERS py/common vyx/py/*.h)
vyx_install_library(qor-python EXPORT_NAME qor-python HEADERS qor/python/include zan/*.h)

vyx_install_runtime(vyxBrokerLib)
# The image-resource helpers, once their folders build them (their headers: vyx_install_library).
vyx_install_runtime(vyx-configurationmaps vyx-fitsfunctions vyx-auxiliaryfunctions vyx-imagelibs)
# The pipeline stand-in they load.
vyx_install_runtime(gvtcore gvtdrs)
# The display libraries the widget bindings load.
vyx_install_runtime(vyx-graphics vyx-rendering vyx-widgets)

vyx_install_plugin(
  qor-wsn
  qor-wsn-vyxdatatransfericd
  qor-wsn-vyxremotecontrolicd
  qor-opcua
  qor-opcua-vyxdatatransfericd
  qor-opcua-vyxremotecontrolicd)

install(FILES
  ${PROJECT_SOURCE_DIR}/config/databroker.ini
  ${PROJECT_SOURCE_DIR}/config/datatransferlib.ini
  ${PROJECT_SOURCE_DIR}/config/log4cplus_vyxbroker.properties
  DESTINATION ${VYX_INSTALL_DATADIR} COMPONENT Runtime)

# ---- Package files -----------------------------------------------------------------------------------

# Built here, the whole tree shares one Boost.Thread configuration (VyxSettings.cmake); an installed user
# must compile the middleware's boost::future with the same one. The middleware's headers need C++20.
if(TARGET qor)
  set_property(TARGET qor APPEND PROPERTY INTERFACE_COMPILE_FEATURES cxx_std_20)
  foreach(definition IN LISTS VYX_BOOST_THREAD_DEFINITIONS)
    set_property(TARGET qor APPEND PROPERTY INTERFACE_COMPILE_DEFINITIONS "$<INSTALL_INTERFACE:${definition}>")
  endforeach()
endif()

if(VYX_EXPORTED_TARGETS)
  install(EXPORT vyxTargets NAMESPACE vyx:: DESTINATION ${VYX_INSTALL_CMAKEDIR} COMPONENT Development)
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vyxConfig.cmake.in
    ${PROJECT_BINARY_DIR}/package/vyxConfig.cmake
    INSTALL_DESTINATION ${VYX_INSTALL_CMAKEDIR}
    PATH_VARS VYX_INSTALL_DATADIR)
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/vyxConfigVersion.cmake
    COMPATIBILITY SameMinorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/package/vyxConfig.cmake ${PROJECT_BINARY_DIR}/package/vyxConfigVersion.cmake
    DESTINATION ${VYX_INSTALL_CMAKEDIR} COMPONENT Development)
endif()

# ---- pkg-config files ----------------------------------------------------------------------------------

# For projects built without CMake, one file per library of the CMake package, named as the library, and one
# for the middleware they share:
#   vyx_install_pkgconfig(<name> [TARGET <target>] DESCRIPTION <text> [REQUIRES <package>...] LIBS <flag>...
#                         [CFLAGS <flag>...])
# installs lib/pkgconfig/<name>.pc when the tree builds <target> (default: <name>). LIBS link the library and
# those it links PUBLIC that no package of REQUIRES brings; CFLAGS are what its headers need besides include/.
file(RELATIVE_PATH VYX_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" VYX_PC_TO_PREFIX "${VYX_PC_TO_PREFIX}")

function(vyx_install_pkgconfig name)
  cmake_parse_arguments(ARG "" "TARGET;DESCRIPTION" "REQUIRES;LIBS;CFLAGS" ${ARGN})
  if(NOT ARG_TARGET)
    set(ARG_TARGET ${name})
  endif()
  if(NOT TARGET ${ARG_TARGET})
    return()
  endif()
  set(VYX_PC_NAME ${name})
  set(VYX_PC_DESCRIPTION "${ARG_DESCRIPTION}")
  list(JOIN ARG_REQUIRES " " VYX_PC_REQUIRES)
  list(JOIN ARG_LIBS " " VYX_PC_LIBS)
  list(JOIN ARG_CFLAGS " " VYX_PC_CFLAGS)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/vyx-library.pc.in ${PROJECT_BINARY_DIR}/package/${name}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/package/${name}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)
endfunction()

# The middleware's boost::future must be compiled with the Boost.Thread configuration it was built with (see
# the package files above); its headers need C++20.
list(TRANSFORM VYX_BOOST_THREAD_DEFINITIONS PREPEND "-D" OUTPUT_VARIABLE vyx_pc_definitions)
vyx_install_pkgconfig(vyx-qor TARGET qor DESCRIPTION "vyx middleware runtime"
  LIBS -lqor -lboost_thread -lboost_chrono -lboost_url -pthread
  CFLAGS -std=c++20 ${vyx_pc_definitions} -pthread)
vyx_install_pkgconfig(vyx-logging DESCRIPTION "vyx logger, the one the libraries write through"
  REQUIRES log4cplus LIBS -lvyx-logging)
vyx_install_pkgconfig(vyx-commandline DESCRIPTION "vyx option groups of the system's programs"
  LIBS -lvyx-commandline -lboost_program_options)
vyx_install_pkgconfig(vyx-transfer
  DESCRIPTION "vyx client library: publish and subscribe streams of samples through a data broker"
  REQUIRES vyx-logging vyx-qor LIBS -lvyx-transfer -lvyxMemoryAccessorLib -lqor-icd-vyxdatatransfericd)
vyx_install_pkgconfig(vyx-encoderdecoder DESCRIPTION "vyx sample metadata encoders and decoders"
  REQUIRES protobuf LIBS -lvyx-encoderdecoder -lvyx-metadata)
vyx_install_pkgconfig(vyx-remotecontrol DESCRIPTION "vyx remote-control server and client"
  REQUIRES vyx-qor LIBS -lvyx-remotecontrol -lqor-icd-vyxremotecontrolicd)
