/*
 * Writes a string over a file's contents and reads a whole file back, both in binary mode.
 */
#include "text_file.hpp"

#include <fstream>
#include <sstream>

namespace cli_test {

void write_text(const std::string& path, std::string_view text) {
    // Binary mode keeps carriage returns and line feeds exactly as given.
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
