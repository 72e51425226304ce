/*
 * Checks that Version::parse accepts only plain dotted numbers and that comparison goes part by
 * part as integers. So 119 ranks above 99, leading zeros do not count, and missing trailing parts
 * equal zero.
 */
#include <compare>
#include <string>

#include <gtest/gtest.h>

#include "update/version.hpp"

namespace kalmora::update {
namespace {

struct Ordered {
    const char* left;
    const char* right;
    std::strong_ordering expected;
};

TEST(VersionTest, ComparesDottedPartsAsNumbers) {
    const Ordered cases[] = {
        {"0.1.120", "0.1.119", std::strong_ordering::greater},
        {"0.1.119", "0.1.99", std::strong_ordering::greater},
        {"0.1.119", "0.1.119", std::strong_ordering::equal},
        {"0.2.0", "0.1.999", std::strong_ordering::greater},
        {"1.0", "0.99.99", std::strong_ordering::greater},
        {"1.2", "1.2.0", std::strong_ordering::equal},
        {"1.2.0.1", "1.2", std::strong_ordering::greater},
        {"0.1.0119", "0.1.119", std::strong_ordering::equal},
        {"0.1.118", "0.1.119", std::strong_ordering::less},
        {"999999999.0", "2.0", std::strong_ordering::greater},
    };
    for (const auto& [left, right, expected] : cases) {
        const auto a = Version::parse(left);
        const auto b = Version::parse(right);
        ASSERT_TRUE(a && b) << left << " " << right;
        EXPECT_EQ(*a <=> *b, expected) << left << " <=> " << right;
    }
}

TEST(VersionTest, RefusesWhatIsNoReleaseNumber) {
    // Each of these texts must be refused, among them signs, spaces, suffixes, empty parts, a
    // first part of ten digits and a version of nine parts.
    for (const char* text : {"", ".", "1.", ".1", "1..2", "v1.2.3", "1.2.3-beta", "1.2.3+7", " 1.2",
                             "1.2 ", "-1.2", "1.a", "1,2", "1234567890.0", "1.2.3.4.5.6.7.8.9"}) {
        EXPECT_FALSE(Version::parse(text)) << '"' << text << '"';
    }
}

}  // namespace
}  // namespace kalmora::update
