// A private directory for one test, removed with everything in it at the end.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace bridge_test {

// Owns one directory made by mkdtemp under the system temp directory. Copying is deleted so that
// only one destructor removes the tree.
class TempDir {
public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quarro-bridge-XXXXXX").string();
        // mkdtemp fills in the XXXXXX in place through pattern.data(), so pattern names the
        // created directory afterwards. A failure aborts rather than leaving path_ unset.
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        // Canonicalising resolves symlinks in the temp path, so path_ and every path built by at()
        // are absolute and free of symlinked components.
        path_ = std::filesystem::canonical(pattern).string();
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        // Removal errors are swallowed so the destructor never throws.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::string& path() const { return path_; }
    std::string at(std::string_view relative) const { return path_ + "/" + std::string(relative); }

    // chmod after create_directories makes the mode exact regardless of umask, but only for the
    // last component. Intermediate directories keep the default mode.
    std::string make_dir(std::string_view relative, mode_t mode = 0755) const {
        const std::string full = at(relative);
        std::filesystem::create_directories(full);
        ::chmod(full.c_str(), mode);
        return full;
    }

    std::string write_file(std::string_view relative, std::string_view bytes,
                           mode_t mode = 0644) const {
        const std::string full = at(relative);
        {
            // The stream's scope closes and flushes the file before chmod runs, so even a
            // read-only mode cannot cut the write short.
            std::ofstream out(full, std::ios::binary);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
        ::chmod(full.c_str(), mode);
        return full;
    }

    std::string read_file(std::string_view relative) const {
        std::ifstream in(at(relative), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::string path_;
};

}  // namespace bridge_test
