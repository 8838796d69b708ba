# find_package(NyxelAvapi): for front ends of the scanning API.
#
#   NyxelAvapi::avapi   what a front end links: the header <nyxel/avapi.h>,
#                       the CE layer's headers ("ce/ce.h", C++17 or later) and
#                       libce.so of the installed image
#   NyxelAvapi::ce      libce.so alone (NyxelAvapi::avapi links it)
#   NyxelAvapi_IMAGE_DIR       the installed image (libce.so and the modules)
#   NyxelAvapi_INCLUDE_DIR     <prefix>/include
#
# avapi.dll itself is not linked: a front end loads it from a device's
# installation folder with ce::LoadLibraryW (docs/install.md). CMake puts the
# image folder into the program's build run path; a front end that installs
# itself gives its INSTALL_RPATH ${NyxelAvapi_IMAGE_DIR}.

# This file lies in <prefix>/lib/cmake/NyxelAvapi.
get_filename_component(_nyxel_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
set(NyxelAvapi_INCLUDE_DIR "${_nyxel_prefix}/include")
set(NyxelAvapi_IMAGE_DIR "${_nyxel_prefix}/lib/nyxel/image")

foreach(_nyxel_file "${NyxelAvapi_INCLUDE_DIR}/nyxel/avapi.h" "${NyxelAvapi_INCLUDE_DIR}/nyxel/ce/ce.h"
        "${NyxelAvapi_IMAGE_DIR}/libce.so")
  if(NOT EXISTS "${_nyxel_file}")
    set(NyxelAvapi_FOUND FALSE)
    set(NyxelAvapi_NOT_FOUND_MESSAGE "the installation in ${_nyxel_prefix} is incomplete: ${_nyxel_file} is missing")
    unset(_nyxel_prefix)
    unset(_nyxel_file)
    return()
  endif()
endforeach()
unset(_nyxel_file)

if(NOT TARGET NyxelAvapi::ce)
  add_library(NyxelAvapi::ce SHARED IMPORTED)
  set_target_properties(NyxelAvapi::ce PROPERTIES
    IMPORTED_LOCATION "${NyxelAvapi_IMAGE_DIR}/libce.so"
    IMPORTED_SONAME "libce.so"
    INTERFACE_INCLUDE_DIRECTORIES "${NyxelAvapi_INCLUDE_DIR}/nyxel"
    INTERFACE_COMPILE_FEATURES cxx_std_17)
endif()
if(NOT TARGET NyxelAvapi::avapi)
  add_library(NyxelAvapi::avapi INTERFACE IMPORTED)
  set_target_properties(NyxelAvapi::avapi PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${NyxelAvapi_INCLUDE_DIR}"
    INTERFACE_LINK_LIBRARIES NyxelAvapi::ce)
endif()
unset(_nyxel_prefix)
