# Script mode: writes OUTPUT, a C++ source holding every file of INPUTS as bytes.
string(REPLACE "|" ";" INPUTS "${INPUTS}")
set(entries "")
set(arrays "")
set(index 0)
foreach(input IN LISTS INPUTS)
  get_filename_component(name ${input} NAME)
  file(READ ${input} hex HEX)
  string(LENGTH "${hex}" hex_length)
  math(EXPR size "${hex_length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(APPEND arrays "const char script_${index}[] = {${bytes} 0};\n")
  string(APPEND entries "    {\"${name}\", std::string_view(script_${index}, ${size})},\n")
  math(EXPR index "${index} + 1")
endforeach()
file(WRITE ${OUTPUT}.tmp
"// Generated from migrations/*.sql; do not edit.
#include \"db/embedded_migrations.hpp\"

namespace kalmora::db {
namespace {
${arrays}
const EmbeddedScript scripts[] = {
${entries}};
}  // namespace

std::span<const EmbeddedScript> embedded_migration_scripts() { return scripts; }
}  // namespace kalmora::db
")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
