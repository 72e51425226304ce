# cmake -DBUILD_DIR=<build> -DPREFIX=<folder> -P check_install.cmake
# Installs into PREFIX (a folder with a space, holding a file of someone else's beforehand), lists
# what landed there, validates the desktop entry and the AppStream metainfo, then uninstalls and
# expects the folder exactly as it was before.
file(REMOVE_RECURSE "${PREFIX}")
set(foreign "${PREFIX}/share/applications/someone-else.desktop")
file(WRITE "${foreign}" "")
function(tree out)
  file(GLOB_RECURSE found LIST_DIRECTORIES true RELATIVE "${PREFIX}" "${PREFIX}/*")
  list(SORT found)
  set(${out} "${found}" PARENT_SCOPE)
endfunction()
tree(before)

# The install rewrites the build's manifest: keep the user's.
set(manifest ${BUILD_DIR}/install_manifest.txt)
if(EXISTS ${manifest})
  file(RENAME ${manifest} ${manifest}.kept)
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix "${PREFIX}"
  RESULT_VARIABLE installed OUTPUT_QUIET)
file(REMOVE ${manifest})
if(EXISTS ${manifest}.kept)
  file(RENAME ${manifest}.kept ${manifest})
endif()
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "cmake --install failed")
endif()
file(GLOB_RECURSE found RELATIVE "${PREFIX}" "${PREFIX}/*")
list(SORT found)
string(REPLACE ";" "\n  " listing "${found}")
message(STATUS "installed:\n  ${listing}")
set(expected bin/kalmora share/applications/com.kalmora.desktop.desktop
  share/applications/someone-else.desktop share/com.kalmora.desktop/installed.txt
  share/icons/hicolor/scalable/apps/com.kalmora.desktop.svg
  share/metainfo/com.kalmora.desktop.metainfo.xml)
foreach(size 16 24 32 48 64 128 256)
  list(APPEND expected share/icons/hicolor/${size}x${size}/apps/com.kalmora.desktop.png)
endforeach()
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "the installed files differ from the expected ones")
endif()

# A hint counts too: it names, for one, a second main category that lists the entry twice.
execute_process(COMMAND desktop-file-validate "${PREFIX}/share/applications/com.kalmora.desktop.desktop"
  RESULT_VARIABLE valid OUTPUT_VARIABLE said ERROR_VARIABLE said)
message(STATUS "desktop-file-validate: ${said}")
if(NOT valid EQUAL 0 OR said MATCHES "(error|warning|hint):")
  message(FATAL_ERROR "the desktop entry is not valid")
endif()
# The entry's texts in English with their German translations.
file(STRINGS "${PREFIX}/share/applications/com.kalmora.desktop.desktop" entry)
foreach(key Name Comment Keywords)
  if(NOT entry MATCHES "(^|;)${key}=[^;]" OR NOT entry MATCHES "(^|;)${key}\\[de\\]=[^;]")
    message(FATAL_ERROR "the desktop entry lacks ${key} or ${key}[de]")
  endif()
endforeach()
# The metainfo as software centres read it, beside the entry and the icons it names.
execute_process(COMMAND appstreamcli validate-tree --no-net "${PREFIX}"
  RESULT_VARIABLE valid OUTPUT_VARIABLE said ERROR_VARIABLE said)
message(STATUS "appstreamcli validate-tree: ${said}")
if(NOT valid EQUAL 0)
  message(FATAL_ERROR "the AppStream metainfo is not valid")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} "-DPREFIX=${PREFIX}" -P ${CMAKE_CURRENT_LIST_DIR}/../../cmake/uninstall.cmake
  RESULT_VARIABLE uninstalled OUTPUT_QUIET)
if(NOT uninstalled EQUAL 0)
  message(FATAL_ERROR "the uninstall failed")
endif()
tree(after)
if(NOT after STREQUAL before)
  string(REPLACE ";" "\n  " listing "${after}")
  message(FATAL_ERROR "the uninstall left a different folder than before the install:\n  ${listing}")
endif()
