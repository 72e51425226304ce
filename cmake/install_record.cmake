# Run by `cmake --install`: notes below the prefix what the install wrote and which folders it
# made, so that uninstall.cmake removes exactly that and nothing a user or another program owns.
# The install script runs under the policies of CMake 2.x; its functions keep these.
cmake_policy(VERSION 3.25)
set(KALMORA_INSTALL_RECORD share/com.kalmora.desktop/installed.txt)

# The prefix as the install writes below it, absolute and without a trailing "/".
function(kalmora_install_root out)
  cmake_path(ABSOLUTE_PATH CMAKE_INSTALL_PREFIX NORMALIZE OUTPUT_VARIABLE prefix)
  string(REGEX REPLACE "(.)/+$" "\\1" prefix "${prefix}")
  set(${out} "$ENV{DESTDIR}${prefix}" PARENT_SCOPE)
endfunction()

# Before the first file: the build's manifest and the folders that do not exist yet. The manifest
# is removed so that an install as another user (root) before this one cannot make it unwritable;
# the build folder is the user's, so removing it works where writing over it would not.
function(kalmora_install_begin build_manifest)
  file(REMOVE ${build_manifest})
  kalmora_install_root(root)
  set(made "")
  get_filename_component(record_folder ${KALMORA_INSTALL_RECORD} DIRECTORY)
  foreach(folder IN LISTS ARGN record_folder)
    set(path "${root}/${folder}")
    while(NOT EXISTS "${path}" AND NOT path IN_LIST made)
      list(APPEND made "${path}")
      if(path STREQUAL root)
        break()
      endif()
      get_filename_component(path "${path}" DIRECTORY)
    endwhile()
  endforeach()
  set_property(GLOBAL PROPERTY KALMORA_INSTALL_MADE_FOLDERS "${made}")
endfunction()

# After the last file: the record, one path a line relative to the prefix (a folder made ends in
# "/", the prefix itself is "./"), each below everything inside it: the order to remove them in.
function(kalmora_install_end)
  kalmora_install_root(root)
  set(record "${root}/${KALMORA_INSTALL_RECORD}")
  get_property(made GLOBAL PROPERTY KALMORA_INSTALL_MADE_FOLDERS)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${record}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
  set(lines "")
  foreach(path IN LISTS CMAKE_INSTALL_MANIFEST_FILES made)
    file(RELATIVE_PATH relative "${root}" "${path}")
    if(path IN_LIST made)
      string(APPEND relative "/")
    endif()
    if(relative STREQUAL "/")
      set(relative "./")
    endif()
    list(APPEND lines "${relative}")
  endforeach()
  list(SORT lines ORDER DESCENDING)
  string(REPLACE ";" "\n" text "${lines}")
  message(STATUS "Installing: ${record}")
  file(WRITE "${record}" "${text}\n")
endfunction()
