/*
 * Creates a per-test directory with mkdtemp and removes it recursively on destruction; also writes
 * and reads whole files in binary mode.
 */
#include "temp_dir.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace cli_test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quarro-cli-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX inside the buffer, so path_ takes the pattern only after the
    // call succeeds.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ignored);
}

void write_text(const std::string& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace cli_test
