// Whole-file text helpers for the cli unit tests.
#pragma once

#include <string>
#include <string_view>

namespace cli_test {

void write_text(const std::string& path, std::string_view text);
std::string read_text(const std::string& path);

}  // namespace cli_test
