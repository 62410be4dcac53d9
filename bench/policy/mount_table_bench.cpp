// Reading a large mount table and listing its live exports, against
// util-linux's own parser (libmount) on the same file as the anchor. The goal
// is BM_ours_read_and_list at most half of BM_libmount_parse_file.
//   cmake --preset bench && cmake --build build/bench --target bench_mount_table
//   build/bench/bench/policy/bench_mount_table --benchmark_repetitions=9
//       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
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

std::string g_table_path;  // written once in main

void BM_ours_read_and_list(benchmark::State& state) {
    std::size_t exports = 0;
    for (auto _ : state) {
        auto table = policy::read_mount_table(g_table_path);
        if (!table.ok()) {
            state.SkipWithError(table.error().message().c_str());
            return;
        }
        const auto live = policy::list_live_exports(*table, bench_policy::k_coding_root);
        exports = live.size();
        benchmark::DoNotOptimize(exports);
    }
    state.counters["exports"] = static_cast<double>(exports);
}
BENCHMARK(BM_ours_read_and_list)->Unit(benchmark::kMillisecond);

// The parse alone, to see where the time goes.
void BM_ours_read_only(benchmark::State& state) {
    std::size_t entries = 0;
    for (auto _ : state) {
        auto table = policy::read_mount_table(g_table_path);
        if (!table.ok()) {
            state.SkipWithError(table.error().message().c_str());
            return;
        }
        entries = table->size();
        benchmark::DoNotOptimize(entries);
    }
    state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_ours_read_only)->Unit(benchmark::kMillisecond);

void BM_libmount_parse_file(benchmark::State& state) {
    int entries = 0;
    for (auto _ : state) {
        libmnt_table* table = mnt_new_table();
        if (table == nullptr || mnt_table_parse_file(table, g_table_path.c_str()) != 0) {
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
BENCHMARK(BM_libmount_parse_file)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    std::string dir = (std::filesystem::temp_directory_path() / "quarro-bench-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    g_table_path = dir + "/mountinfo";
    {
        std::ofstream out(g_table_path, std::ios::binary);
        out << bench_policy::generate_mountinfo({});
        if (!out) {
            std::fprintf(stderr, "could not write %s\n", g_table_path.c_str());
            return 1;
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(dir);
    return 0;
}
