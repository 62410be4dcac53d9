// Reading a large mount table and listing its live exports, against
// util-linux's own parser (libmount) on the same file as the anchor, for
// tables of 1,000, 10,000 and 100,000 lines in two shapes: a busy host's mixed
// mounts, and binds of the directories that hold the exported projects (every
// one of them a way to each export of its user). The goal is ours_read_and_list
// at most half of libmount_parse_file at 10,000 and 100,000 lines in both.
//   cmake --preset bench && cmake --build build/bench --target bench_mount_table
//   build/bench/bench/policy/bench_mount_table --benchmark_repetitions=9
//       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
// In the binds shape the bind mount points are symbolic links to a directory
// tree made for the run, so that each export's host source is found as on a
// real host.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <libmount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "mountinfo_generator.hpp"
#include "policy/exports.hpp"
#include "policy/mount_table.hpp"

namespace {

namespace fs = std::filesystem;

void ours_read_and_list(benchmark::State& state, const std::string& path) {
    std::size_t exports = 0;
    std::size_t found = 0;
    for (auto _ : state) {
        auto table = policy::read_mount_table(path);
        if (!table.ok()) {
            state.SkipWithError(table.error().message().c_str());
            return;
        }
        const auto live = policy::list_live_exports(*table, bench_policy::k_coding_root);
        exports = live.size();
        found = 0;
        for (const auto& e : live)
            found += e.host_source ? 1 : 0;
        benchmark::DoNotOptimize(exports);
    }
    state.counters["exports"] = static_cast<double>(exports);
    state.counters["resolved"] = static_cast<double>(found);
}

// The parse alone, to see where the time goes.
void ours_read_only(benchmark::State& state, const std::string& path) {
    std::size_t entries = 0;
    for (auto _ : state) {
        auto table = policy::read_mount_table(path);
        if (!table.ok()) {
            state.SkipWithError(table.error().message().c_str());
            return;
        }
        entries = table->size();
        benchmark::DoNotOptimize(entries);
    }
    state.counters["entries"] = static_cast<double>(entries);
}

void libmount_parse_file(benchmark::State& state, const std::string& path) {
    int entries = 0;
    for (auto _ : state) {
        libmnt_table* table = mnt_new_table();
        if (table == nullptr || mnt_table_parse_file(table, path.c_str()) != 0) {
            mnt_unref_table(table);
            state.SkipWithError("libmount could not parse the table");
            return;
        }
        entries = mnt_table_get_nents(table);
        benchmark::DoNotOptimize(entries);
        mnt_unref_table(table);
    }
    state.counters["entries"] = entries;
}

// Makes the host side of a binds_of_projects_parent table below `tree`: each
// export's directory, and each bind's mount point as a link to the directory
// it shows.
bool make_host_tree(const std::string& table_path, const fs::path& tree) {
    auto table = policy::read_mount_table(table_path);
    if (!table.ok()) return false;
    std::error_code error;
    for (const policy::MountEntry& e : *table) {
        const fs::path shown = tree / e.root.substr(1);
        if (policy::is_idmapped(e)) {
            fs::create_directories(shown, error);
        } else if (e.mount_point.rfind(tree.string(), 0) == 0) {
            fs::create_directories(shown, error);
            fs::create_directories(fs::path(e.mount_point).parent_path(), error);
            fs::create_directory_symlink(shown, e.mount_point, error);
        }
        if (error) return false;
    }
    return true;
}

bool write_table(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    std::string dir = (fs::temp_directory_path() / "quarro-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    struct Shape {
        const char* name;
        bench_policy::OtherMounts others;
    };
    for (const Shape shape :
         {Shape{"mixed", bench_policy::OtherMounts::mixed},
          Shape{"binds", bench_policy::OtherMounts::binds_of_projects_parent}}) {
        for (const std::size_t lines : {1000, 10000, 100000}) {
            const std::string name = fmt::format("{}/{}", shape.name, lines);
            const fs::path tree = fs::path(dir) / fmt::format("{}-{}", shape.name, lines);
            bench_policy::MountinfoShape wanted;
            wanted.lines = lines;
            wanted.others = shape.others;
            wanted.binds_dir = (tree / "binds").string();
            const std::string path = tree.string() + ".mountinfo";
            if (!write_table(path, bench_policy::generate_mountinfo(wanted)) ||
                (shape.others == bench_policy::OtherMounts::binds_of_projects_parent &&
                 !make_host_tree(path, tree))) {
                std::fprintf(stderr, "could not write %s\n", path.c_str());
                return 1;
            }
            benchmark::RegisterBenchmark(("ours_read_and_list/" + name).c_str(), ours_read_and_list,
                                         path)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("ours_read_only/" + name).c_str(), ours_read_only, path)
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark(("libmount_parse_file/" + name).c_str(),
                                         libmount_parse_file, path)
                ->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(dir);
    return 0;
}
