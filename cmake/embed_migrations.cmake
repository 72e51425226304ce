# Embeds migrations/*.sql byte for byte into the binary: their checksums are part of the stored data.
file(GLOB KALMORA_MIGRATION_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/migrations/*.sql)
list(SORT KALMORA_MIGRATION_FILES)
string(REPLACE ";" "|" KALMORA_MIGRATION_INPUTS "${KALMORA_MIGRATION_FILES}")
set(KALMORA_EMBEDDED_MIGRATIONS_CPP ${CMAKE_BINARY_DIR}/generated/embedded_migrations.cpp)
add_custom_command(
  OUTPUT ${KALMORA_EMBEDDED_MIGRATIONS_CPP}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${KALMORA_EMBEDDED_MIGRATIONS_CPP}
          "-DINPUTS=${KALMORA_MIGRATION_INPUTS}" -P ${CMAKE_SOURCE_DIR}/cmake/write_embedded_migrations.cmake
  DEPENDS ${KALMORA_MIGRATION_FILES} ${CMAKE_SOURCE_DIR}/cmake/write_embedded_migrations.cmake
  COMMENT "Embedding migration scripts"
  VERBATIM)
