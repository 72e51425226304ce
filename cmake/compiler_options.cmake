# Warnings, hardening and sanitizers shared by every target of the project.
function(kalmora_apply_options target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
    -ffp-contract=off               # audio arithmetic must not change with FMA contraction
    -fstack-protector-strong)
  if(KALMORA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  # With optimization GCC 12 sees an overlap in std::string's inlined insert ("r" + text) that
  # cannot happen, a known fault of that version.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug" AND KALMORA_SANITIZE STREQUAL "")
    target_compile_definitions(${target} PRIVATE _FORTIFY_SOURCE=2)
  endif()
  target_link_options(${target} PRIVATE -Wl,-z,relro,-z,now)
endfunction()

if(NOT KALMORA_SANITIZE STREQUAL "")
  add_compile_options(-fsanitize=${KALMORA_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${KALMORA_SANITIZE})
  if(KALMORA_SANITIZE MATCHES "thread")
    # GCC 12 warns that ThreadSanitizer does not model the fences inside Asio's headers.
    add_compile_options(-Wno-tsan)
  endif()
endif()
