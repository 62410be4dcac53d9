// Cost of handling one input line inside quarro-mcp (no pipes): a ping, and a
// resources/read against a mount table with 100 live exports whose host
// directories exist, so that every export's host source is resolved for real.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "mcp/line_handler.hpp"
#include "names/shared_names.hpp"
#include "support/file.hpp"
#include "support/process.hpp"
#include "support/unique_fd.hpp"

namespace {

class NoBridge final : public mcp::BridgeCaller {
public:
    mcp::ToolOutcome call_tool(const mcp::Json&) override {
        return support::fail_message("no bridge");
    }
};

// A scratch directory with `count` host directories and a mount table that
// exports each of them below the coding root.
class ExportFixture {
public:
    explicit ExportFixture(int count) {
        char pattern[] = "/tmp/mcp-bench-XXXXXX";
        char resolved[PATH_MAX];
        if (::mkdtemp(pattern) == nullptr || ::realpath(pattern, resolved) == nullptr) std::abort();
        directory_ = resolved;
        std::string table = "1 0 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
        for (int i = 0; i < count; ++i) {
            const std::string host = directory_ + "/project-" + std::to_string(i);
            if (::mkdir(host.c_str(), 0755) != 0) std::abort();
            table += std::to_string(i + 2) + " 1 8:1 " + host + " " +
                     std::string(names::k_coding_root) + "/project-" + std::to_string(i) +
                     " rw,nosuid,nodev,relatime,idmapped shared:2 - ext4 /dev/sda1 rw\n";
        }
        table_path_ = directory_ + "/mountinfo";
        support::UniqueFd fd(::open(table_path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        if (!support::write_all(fd.get(), table).ok()) std::abort();
    }
    ~ExportFixture() {
        support::ProcessSpec spec;
        spec.program = "rm";
        spec.argv = {"rm", "-rf", "--", directory_};
        (void)support::run_process(spec);
    }
    const std::string& table_path() const { return table_path_; }

private:
    std::string directory_;
    std::string table_path_;
};

void BM_PingLine(benchmark::State& state) {
    NoBridge bridge;
    mcp::ServerContext context{{std::string(names::k_coding_root), "/nonexistent"}, bridge};
    const std::string line = "{\"jsonrpc\":\"2.0\",\"id\":12345,\"method\":\"ping\"}";
    for (auto _ : state)
        benchmark::DoNotOptimize(mcp::handle_line(line, context));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PingLine);

void BM_ResourcesRead100Exports(benchmark::State& state) {
    const ExportFixture fixture(100);
    NoBridge bridge;
    mcp::ServerContext context{{std::string(names::k_coding_root), fixture.table_path()}, bridge};
    const std::string line =
        "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"resources/read\",\"params\":{\"uri\":"
        "\"quarro://exports\"}}";
    for (auto _ : state)
        benchmark::DoNotOptimize(mcp::handle_line(line, context));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ResourcesRead100Exports);

}  // namespace

BENCHMARK_MAIN();
