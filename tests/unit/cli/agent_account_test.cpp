/*
 * Tests a strict decimal parser and two lookups over passwd-format text. find_home_in_passwd and
 * find_uid_in_passwd scan line by line for the first line whose name field matches exactly, and
 * return nullopt when no line qualifies. The cases fix how short lines, unparsable uid fields and
 * a carriage return at the end of a line are handled.
 */
#include "cli/agent_account.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/decimal.hpp"

namespace {

TEST(ParseDecimalU32, AcceptsOnlyAPlainUnsigned32BitNumber) {
    // Leading zeros and a single leading plus sign are accepted. 4294967295 (2^32 - 1) is the
    // largest value; 4294967296 and a twenty-digit number give nullopt rather than wrapping
    // around.
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
        {"0", 0u},
        {"991", 991u},
        {"+991", 991u},
        {"007", 7u},
        {"4294967295", 4294967295u},
        {"4294967296", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"-1", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"1a", std::nullopt},
        {"\xd9\xa1", std::nullopt},  // ARABIC-INDIC DIGIT ONE is not an ASCII digit
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(cli::parse_decimal_u32(text), expected) << "text '" << text << "'";
}

// opencode-agentx must not match as a prefix of the name. The second opencode-agent line (uid 992)
// shows that the first match wins. The \r ending the matched line is not part of its last field.
TEST(FindInPasswd, TakesTheFirstMatchingLine) {
    const std::string text =
        "root:x:0:0:root:/root:/bin/bash\n"
        "opencode-agentx:x:5:5::/nope:/bin/false\n"
        "opencode-agent:x:991:985:OpenCode:/var/lib/opencode-agent:/usr/sbin/nologin\r\n"
        "opencode-agent:x:992:985::/second:/bin/false\n";
    EXPECT_EQ(cli::find_home_in_passwd(text, "opencode-agent"), "/var/lib/opencode-agent");
    EXPECT_EQ(cli::find_uid_in_passwd(text, "opencode-agent"), 991u);
    EXPECT_EQ(cli::find_home_in_passwd(text, "nobody"), std::nullopt);
    EXPECT_EQ(cli::find_uid_in_passwd(text, "nobody"), std::nullopt);
}

// The first line has only five fields and is skipped, so the second line's empty sixth field gives
// an empty home rather than nullopt.
TEST(FindInPasswd, HomeNeedsSixFieldsAndMayBeEmpty) {
    EXPECT_EQ(cli::find_home_in_passwd("opencode-agent:x:1:2:gecos\n"
                                       "opencode-agent:x:1:2:gecos::/bin/sh\n",
                                       "opencode-agent"),
              "");
    EXPECT_EQ(cli::find_home_in_passwd("opencode-agent:x:1:2:gecos\n", "opencode-agent"),
              std::nullopt);
    // The last line needs no line feed; a carriage return before one is dropped.
    EXPECT_EQ(cli::find_home_in_passwd("opencode-agent:x:1:2::/h", "opencode-agent"), "/h");
    EXPECT_EQ(cli::find_home_in_passwd("opencode-agent:x:1:2::/h\r\n", "opencode-agent"), "/h");
}

// Lines with an empty uid, a non-numeric uid or no fields at all are passed over instead of ending
// the search, so the fourth line's +991 is found. A negative uid is rejected.
TEST(FindInPasswd, UidLinesThatDoNotParseAreSkipped) {
    const std::string text =
        "opencode-agent:x::985::/a:/bin/false\n"
        "opencode-agent:x:abc:985::/b:/bin/false\n"
        "opencode-agent\n"
        "opencode-agent:x:+991:985::/c:/bin/false\n";
    EXPECT_EQ(cli::find_uid_in_passwd(text, "opencode-agent"), 991u);
    EXPECT_EQ(cli::find_uid_in_passwd("opencode-agent:x:-1:0::/:\n", "opencode-agent"),
              std::nullopt);
}

}  // namespace
