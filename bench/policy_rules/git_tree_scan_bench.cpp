// scan_git_tree over a generated tree of 1,000,000 entries (directories and
// files shaped like a git objects directory, no links), against
// `find DIR -type l` on the same tree as the anchor. Both runs alternate; the
// medians and their ratio are printed.
//   bench_git_tree_scan [--runs N] [--parent DIR]   (default parent /dev/shm)
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "policy/git_tree_scan.hpp"
#include "support/process.hpp"
#include "support/unique_fd.hpp"

namespace {

constexpr int k_fan_out = 256;         // objects/00 .. objects/ff
constexpr int k_files_per_dir = 3905;  // 256 * 3905 + 256 = 999,936
constexpr int k_top_level_files = 64;  // ... + 64 = 1,000,000

using Clock = std::chrono::steady_clock;

// Entries are created relative to open directory descriptors with mkdirat and mknodat, so each
// name resolves against the root or its subdirectory rather than through a full path; mknodat with
// S_IFREG makes empty regular files. The first failure returns false and leaves a partial tree,
// which main removes.
bool make_tree(const std::string& root) {
    support::UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) return false;
    char name[64];
    for (int d = 0; d < k_fan_out; ++d) {
        std::snprintf(name, sizeof name, "%02x", d);
        if (::mkdirat(top.get(), name, 0755) != 0) return false;
        support::UniqueFd sub(::openat(top.get(), name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!sub) return false;
        for (int f = 0; f < k_files_per_dir; ++f) {
            // 38 zero-padded hex digits below a two-digit directory give the 40-digit shape of a
            // git loose object name.
            std::snprintf(name, sizeof name, "%038x", f);
            if (::mknodat(sub.get(), name, S_IFREG | 0444, 0) != 0) return false;
        }
    }
    for (int f = 0; f < k_top_level_files; ++f) {
        std::snprintf(name, sizeof name, "pack-%034x", f);
        if (::mknodat(top.get(), name, S_IFREG | 0444, 0) != 0) return false;
    }
    return true;
}

double milliseconds(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Sorts a copy; an even count averages the middle two, e.g. {3, 1, 4, 2} gives 2.5. runs is at
// least 1, so the vector is never empty.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 7;
    std::string parent = "/dev/shm";
    // Flags are read in pairs: unknown flags and a trailing flag without a value are ignored, and
    // a non-numeric --runs becomes 0 and then 1.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (flag == "--parent")
            parent = argv[i + 1];
    }

    std::string root = parent + "/quarro-bench-tree-XXXXXX";
    if (::mkdtemp(root.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    std::printf("generating 1,000,000 entries in %s ...\n", root.c_str());
    std::fflush(stdout);
    const bool made = make_tree(root);

    support::ProcessSpec rm;
    rm.program = "rm";
    // --one-file-system keeps rm from descending into other file systems mounted below the tree.
    rm.argv = {"rm", "-rf", "--one-file-system", root};
    if (!made) {
        std::perror("generating the tree");
        (void)support::run_process(rm);
        return 1;
    }

    support::ProcessSpec find;
    find.program = "find";
    find.argv = {"find", root, "-type", "l"};
    // Only find's exit status is checked; its output is discarded.
    find.stdout_mode = support::StreamMode::null;

    std::vector<double> ours;
    std::vector<double> theirs;
    // One unmeasured round of each warms the caches alike.
    for (int round = -1; round < runs; ++round) {
        const auto start = Clock::now();
        // Both timings share one loop so the two tools alternate; find's time includes starting
        // its process, while the scan runs in-process.
        const auto scanned = policy::scan_git_tree(root, "objects");
        const auto middle = Clock::now();
        const auto found = support::run_process(find);
        const auto end = Clock::now();
        if (!scanned.ok()) {
            std::fprintf(stderr, "scan_git_tree: %s\n", scanned.error().message.c_str());
            (void)support::run_process(rm);
            return 1;
        }
        if (!found.ok() || !found->success()) {
            std::fprintf(stderr, "find failed\n");
            (void)support::run_process(rm);
            return 1;
        }
        // Failures are checked before this, so an error even in the warm-up round aborts and
        // removes the tree.
        if (round < 0) continue;
        ours.push_back(milliseconds(middle - start));
        theirs.push_back(milliseconds(end - middle));
    }
    (void)support::run_process(rm);

    const double a = median(ours);
    const double b = median(theirs);
    std::printf("scan_git_tree (in-process)    median %8.1f ms over %d runs\n", a, runs);
    std::printf("find DIR -type l (process)    median %8.1f ms over %d runs\n", b, runs);
    // A ratio below 1 means scan_git_tree beat find.
    std::printf("ratio scan_git_tree / find    %.2fx\n", a / b);
    return 0;
}
