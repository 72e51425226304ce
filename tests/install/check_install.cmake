# cmake -DBUILD_DIR=<build> -DPREFIX=<empty folder> -P check_install.cmake
# Installs into PREFIX, lists what landed there, and validates the desktop entry.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
  RESULT_VARIABLE installed OUTPUT_QUIET)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "cmake --install failed")
endif()
file(GLOB_RECURSE found RELATIVE ${PREFIX} ${PREFIX}/*)
list(SORT found)
string(REPLACE ";" "\n  " listing "${found}")
message(STATUS "installed:\n  ${listing}")
set(expected bin/kalmora share/applications/com.kalmora.desktop.desktop
  share/icons/hicolor/scalable/apps/com.kalmora.desktop.svg)
foreach(size 16 24 32 48 64 128 256)
  list(APPEND expected share/icons/hicolor/${size}x${size}/apps/com.kalmora.desktop.png)
endforeach()
list(SORT expected)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "the installed files differ from the expected ones")
endif()
execute_process(COMMAND desktop-file-validate ${PREFIX}/share/applications/com.kalmora.desktop.desktop
  RESULT_VARIABLE valid OUTPUT_VARIABLE said ERROR_VARIABLE said)
message(STATUS "desktop-file-validate: ${said}")
if(NOT valid EQUAL 0 OR said MATCHES "(error|warning):")
  message(FATAL_ERROR "the desktop entry is not valid")
endif()
