# Gates of the test command that build nothing: `format-check` fails when a C++ file differs from
# clang-format's output (`format` rewrites them), and `layering-check` fails when a file of one
# module includes a header of a module its library does not link, or a module links one whose
# headers none of its files include.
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

# The modules `target` links itself.
function(kalmora_linked_modules target out)
  set(linked)
  get_target_property(links ${target} LINK_LIBRARIES)
  foreach(link IN LISTS links)
    if(link MATCHES "^kalmora_(.+)$" AND TARGET ${link})
      list(APPEND linked ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out} ${linked} PARENT_SCOPE)
endfunction()

# Every module `target` reaches through its links; `path` is the chain of links that led to it.
function(kalmora_reached_modules target out path)
  set(reached)
  kalmora_linked_modules(${target} linked)
  foreach(module IN LISTS linked)
    if(kalmora_${module} IN_LIST path)
      list(APPEND path kalmora_${module})
      string(REPLACE ";" " -> " cycle "${path}")
      message(FATAL_ERROR "The modules link in a cycle: ${cycle}")
    endif()
    kalmora_reached_modules(kalmora_${module} below "${path};kalmora_${module}")
    list(APPEND reached ${module} ${below})
  endforeach()
  list(REMOVE_DUPLICATES reached)
  set(${out} ${reached} PARENT_SCOPE)
endfunction()

# The link graph as the check reads it: each module's sources, the modules it links itself and
# every module it reaches.
get_property(targets GLOBAL PROPERTY KALMORA_MODULES)
set(graph "")
foreach(target IN LISTS targets)
  string(REGEX REPLACE "^kalmora_" "" module ${target})
  get_target_property(sources ${target} SOURCES)
  kalmora_linked_modules(${target} linked)
  kalmora_reached_modules(${target} reached ${target})
  string(APPEND graph "list(APPEND modules ${module})\n"
    "set(sources_${module} \"${sources}\")\nset(links_${module} \"${linked}\")\n"
    "set(reaches_${module} \"${reached}\")\n")
endforeach()
file(WRITE ${CMAKE_BINARY_DIR}/link_graph.cmake "${graph}")
add_custom_target(layering-check
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DGRAPH=${CMAKE_BINARY_DIR}/link_graph.cmake
          -P ${CMAKE_SOURCE_DIR}/cmake/check_layering.cmake
  COMMENT "Checking the includes across modules" VERBATIM)
