# cmake -DPREFIX=<prefix> -P cmake/uninstall.cmake
# Removes what `cmake --install` wrote below <prefix>, as its record there lists it: the files,
# then the folders it made, each only while empty (a file put there since stays, and so does its
# folder).
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/install_record.cmake)
if(NOT PREFIX)
  message(FATAL_ERROR "usage: cmake -DPREFIX=<prefix of the install> -P ${CMAKE_CURRENT_LIST_FILE}")
endif()
get_filename_component(root "${PREFIX}" ABSOLUTE)
set(record "${root}/${KALMORA_INSTALL_RECORD}")
if(NOT EXISTS "${record}")
  message(FATAL_ERROR "nothing to uninstall: ${record} does not exist")
endif()
file(STRINGS "${record}" entries)
foreach(entry IN LISTS entries)
  cmake_path(APPEND root "${entry}" OUTPUT_VARIABLE path)
  cmake_path(NORMAL_PATH path)
  if(entry MATCHES "/$")
    # rmdir leaves a folder that is not empty.
    execute_process(COMMAND rmdir "${path}" RESULT_VARIABLE ignored ERROR_QUIET)
  else()
    message(STATUS "Removing: ${path}")
    file(REMOVE "${path}")
  endif()
endforeach()
