#include <gtest/gtest.h>

#include "base/text.hpp"

namespace kalmora::text {
namespace {

TEST(Text, Utf8Validity) {
    struct Case {
        std::string_view bytes;
        bool valid;
    };
    const Case cases[] = {
        {"kalmora.log.2026-06-01", true},
        {"Gespr\xC3\xA4"
         "ch",
         true},
        {"\xF0\x9F\x8E\x99", true},   // a four-byte sequence
        {"\xC3", false},              // cut short
        {"\xC0\xAF", false},          // overlong "/"
        {"\xED\xA0\x80", false},      // a surrogate
        {"\xF4\x90\x80\x80", false},  // above U+10FFFF
        {"\x80", false},              // a lone continuation byte
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Text, TrimsUnicodeWhiteSpaceButNothingElse) {
    struct Case {
        std::string_view input;
        std::string_view trimmed;
    };
    const Case cases[] = {
        {"  Frau M\xC3\xBCller\t\n",
         "Frau M\xC3\xBC"
         "ller"},
        {"\xC2\xA0https://x\xE2\x80\x83", "https://x"},  // no-break space, em space
        {"\xE3\x80\x80", ""},                            // ideographic space only
        {"", ""},
        {" \xC3", "\xC3"},  // a broken tail is kept, not eaten
        {"a b", "a b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trim_white_space(c.input), c.trimmed) << testing::PrintToString(c.input);
}

}  // namespace
}  // namespace kalmora::text
