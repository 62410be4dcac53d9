// A private directory for one test, removed with everything in it.
#pragma once

#include <string>
#include <string_view>

namespace cli_test {

class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

void write_text(const std::string& path, std::string_view text);
std::string read_text(const std::string& path);

}  // namespace cli_test
