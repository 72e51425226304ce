# Gates of the test command that build nothing: `format-check` fails when a C++ file differs from
# clang-format's output (`format` rewrites them), and `layering-check` fails when a file of one
# module includes a header of a module its library does not link.
file(GLOB_RECURSE KALMORA_CXX_FILES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/*.cpp ${CMAKE_SOURCE_DIR}/src/*.hpp ${CMAKE_SOURCE_DIR}/src/*.h
  ${CMAKE_SOURCE_DIR}/tests/*.cpp ${CMAKE_SOURCE_DIR}/tests/*.hpp ${CMAKE_SOURCE_DIR}/tests/*.h
  ${CMAKE_SOURCE_DIR}/bench/*.cpp ${CMAKE_SOURCE_DIR}/bench/*.hpp ${CMAKE_SOURCE_DIR}/bench/*.h)
list(FILTER KALMORA_CXX_FILES EXCLUDE REGEX "/node_modules/")
find_program(KALMORA_CLANG_FORMAT clang-format)
if(KALMORA_CLANG_FORMAT)
  add_custom_target(format COMMAND ${KALMORA_CLANG_FORMAT} -i ${KALMORA_CXX_FILES}
    COMMENT "Formatting the C++ files" VERBATIM)
  add_custom_target(format-check
    COMMAND ${KALMORA_CLANG_FORMAT} --dry-run -Werror ${KALMORA_CXX_FILES}
    COMMENT "Checking the C++ formatting" VERBATIM)
endif()

# The link graph as the check reads it: each module's sources and every module it reaches.
function(kalmora_reached_modules target out)
  set(reached)
  get_target_property(links ${target} LINK_LIBRARIES)
  foreach(link IN LISTS links)
    if(link MATCHES "^kalmora_(.+)$" AND TARGET ${link})
      kalmora_reached_modules(${link} below)
      list(APPEND reached ${CMAKE_MATCH_1} ${below})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES reached)
  set(${out} ${reached} PARENT_SCOPE)
endfunction()
get_property(targets GLOBAL PROPERTY KALMORA_MODULES)
set(graph "")
foreach(target IN LISTS targets)
  string(REGEX REPLACE "^kalmora_" "" module ${target})
  get_target_property(sources ${target} SOURCES)
  kalmora_reached_modules(${target} reached)
  string(APPEND graph "list(APPEND modules ${module})\n"
    "set(sources_${module} \"${sources}\")\nset(reaches_${module} \"${reached}\")\n")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/link_graph.cmake "${graph}")
add_custom_target(layering-check
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DGRAPH=${CMAKE_BINARY_DIR}/link_graph.cmake
          -P ${CMAKE_SOURCE_DIR}/cmake/check_layering.cmake
  COMMENT "Checking the includes across modules" VERBATIM)
