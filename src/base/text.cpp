/*
 * Decodes UTF-8 one sequence at a time. Validation walks the text forward. Trimming drops
 * white-space code points from the front going forward, and from the back by finding where the
 * last sequence starts and decoding it.
 */
#include "base/text.hpp"

#include <optional>

namespace kalmora::text {
namespace {

struct Decoded {
    char32_t code_point;
    std::size_t length;
};

// The UTF-8 sequence starting at `at`, or nullopt for bytes that start no valid one.
std::optional<Decoded> decode_at(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return Decoded{lead, 1};
    std::size_t length = 0;
    char32_t minimum = 0;
    // The lead byte sets the length and the smallest code point allowed for it. Lead bytes C0, C1
    // and F5 or above, and stray continuation bytes 80 to BF, fall to the refusal.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (at + length > text.size()) return std::nullopt;
    // 0x7F >> length keeps the lead's payload bits: for a 3-byte lead, 0x7F >> 3 = 0x0F, which is
    // four bits.
    char32_t code_point = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80) return std::nullopt;
        code_point = (code_point << 6) | (next & 0x3F);
    }
    // Refuses overlong forms (E0 80 80 decodes to 0, below 0x800), surrogates, and values beyond
    // U+10FFFF.
    if (code_point < minimum || code_point > 0x10FFFF ||
        (code_point >= 0xD800 && code_point <= 0xDFFF)) {
        return std::nullopt;
    }
    return Decoded{code_point, length};
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Where the last sequence would start: back over at most three continuation bytes.
std::size_t last_sequence_start(std::string_view text) {
    // Needs a non-empty text. It steps back at most three bytes, so a longer run of continuation
    // bytes yields a start that decode_at refuses.
    std::size_t at = text.size() - 1;
    while (at > 0 && text.size() - at < 4 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80)
        --at;
    return at;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const auto decoded = decode_at(text, at);
        if (!decoded) return false;
        at += decoded->length;
    }
    return true;
}

std::string_view trim_white_space(std::string_view text) {
    while (!text.empty()) {
        const auto first = decode_at(text, 0);
        if (!first || !is_white_space(first->code_point)) break;
        text.remove_prefix(first->length);
    }
    while (!text.empty()) {
        const auto start = last_sequence_start(text);
        const auto last = decode_at(text, start);
        // The last sequence must end exactly at the text's end; a broken tail is left untouched.
        if (!last || start + last->length != text.size() || !is_white_space(last->code_point))
            break;
        text.remove_suffix(last->length);
    }
    return text;
}

}  // namespace kalmora::text
