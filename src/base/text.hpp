#pragma once

#include <string_view>

namespace kalmora::text {

// Strict UTF-8: no overlong forms, surrogates or code points above U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Trims Unicode white space at both ends, not only ASCII blanks: pasted text may carry a
// no-break space. Bytes that are not UTF-8 are never trimmed.
std::string_view trim_white_space(std::string_view text);

}  // namespace kalmora::text
