#include "cli/server_probe.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/chat.hpp"

namespace {

TEST(CurlCredentialsConfig, QuotesThePasswordForCurlsConfigSyntax) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"secret", "user = \"opencode:secret\"\n"},
        {"", "user = \"opencode:\"\n"},
        {"a b#c:d=e", "user = \"opencode:a b#c:d=e\"\n"},
        {"q\"uote", "user = \"opencode:q\\\"uote\"\n"},
        {"back\\slash", "user = \"opencode:back\\\\slash\"\n"},
        {"line\nbreak\r\ttab\v", "user = \"opencode:line\\nbreak\\r\\ttab\\v\"\n"},
        {"\xc3\xa9t\xc3\xa9", "user = \"opencode:\xc3\xa9t\xc3\xa9\"\n"},
    };
    for (const auto& [password, expected] : cases)
        EXPECT_EQ(cli::curl_credentials_config(password), expected) << password;
}

TEST(ProbeCommand, KeepsThePasswordOffTheCommandLine) {
    EXPECT_EQ(cli::probe_command("http://127.0.0.1:4096/"),
              (std::vector<std::string>{"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-K",
                                        "-", "--url", "http://127.0.0.1:4096//api/info"}));
}

TEST(ChatCommand, AttachesToTheServerWithThePasswordInTheEnvironment) {
    const auto spec = cli::chat_command("http://h:1", "pw", "/coding/app");
    EXPECT_EQ(spec.program, "opencode");
    EXPECT_EQ(spec.argv,
              (std::vector<std::string>{"opencode", "--server", "http://h:1", "/coding/app"}));
    EXPECT_FALSE(spec.clear_environment);
    EXPECT_FALSE(spec.working_directory.has_value());
    ASSERT_EQ(spec.set_environment.size(), 1u);
    EXPECT_EQ(spec.set_environment[0].first, "OPENCODE_SERVER_PASSWORD");
    EXPECT_EQ(spec.set_environment[0].second, "pw");
}

}  // namespace
