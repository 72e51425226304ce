/*
 * Checks that Arguments::boolean on a required key accepts only a JSON boolean. Otherwise it
 * returns an ArgumentError whose text is a fixed prefix naming key and command, followed by the
 * reason: a missing key, null, or a string that only spells a boolean.
 */
#include <gtest/gtest.h>

#include "commands/args.hpp"

namespace kalmora::commands {
namespace {

using nlohmann::json;

TEST(Arguments, RequiredBooleanRefusesMissingNullAndOtherKinds) {
    const std::string prefix = "invalid args `captureSystemAudio` for command `recording_start`: ";
    struct Case {
        json args;
        const char* refusal;  // empty: accepted
    };
    const Case cases[] = {
        {{{"captureSystemAudio", true}}, ""},
        {json::object(), "command recording_start missing required key captureSystemAudio"},
        {{{"captureSystemAudio", nullptr}}, "invalid type: null, expected a boolean"},
        {{{"captureSystemAudio", "true"}}, R"(invalid type: string "true", expected a boolean)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        const auto value = Arguments("recording_start", c.args).boolean("captureSystemAudio");
        // An empty refusal marks the one accepted case, which must yield true.
        if (*c.refusal == '\0') {
            ASSERT_TRUE(value.has_value());
            EXPECT_TRUE(*value);
        } else {
            ASSERT_FALSE(value.has_value());
            EXPECT_EQ(value.error().text, prefix + c.refusal);
        }
    }
}

}  // namespace
}  // namespace kalmora::commands
