// A private directory for one test, removed with everything in it at the end.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace policy_test {

class TempDir {
public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quarro-policy-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        // Canonical from the start, so that expected canonical paths can be
        // built by appending.
        path_ = std::filesystem::canonical(pattern).string();
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }

    const std::string& path() const { return path_; }

    // `relative` below the directory.
    std::string at(std::string_view relative) const { return path_ + "/" + std::string(relative); }

    // Creates the directory `relative` and its parents; returns its path.
    std::string make_dir(std::string_view relative) const {
        const std::string full = at(relative);
        std::filesystem::create_directories(full);
        return full;
    }

    // Writes `bytes` to the file `relative`; returns its path.
    std::string write_file(std::string_view relative, std::string_view bytes) const {
        const std::string full = at(relative);
        std::ofstream out(full, std::ios::binary);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return full;
    }

    // A symbolic link `relative` pointing at `target`; returns its path.
    std::string make_symlink(std::string_view relative, const std::string& target) const {
        const std::string full = at(relative);
        std::filesystem::create_directory_symlink(target, full);
        return full;
    }

private:
    std::string path_;
};

}  // namespace policy_test
