// The request line as the bridge receives it from a connection: size check,
// JSON parse, dispatch and the response, with a stand-in for the open_pr
// procedure so that every path of the protocol (including the audit record of
// each outcome kind) is reached without running git.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/json_text.hpp"
#include "bridge/protocol.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view received(reinterpret_cast<const char*>(data), size);
    bridge::ProtocolHooks hooks;
    hooks.open_pr = [](const bridge::Json& arguments) {
        // The outcome kind follows from the arguments, so the fuzzer can steer it.
        const std::string repo =
            bridge::describe_argument(arguments.contains("repo") ? &arguments["repo"] : nullptr);
        switch (repo.size() % 4) {
            case 0:
                return bridge::OpenPrOutcome::succeeded("https://github.com/o/r/pull/1" + repo);
            case 1:
                return bridge::OpenPrOutcome::refused(repo);
            case 2:
                return bridge::OpenPrOutcome::not_exported("not a live quarro export: " + repo);
            default:
                return bridge::OpenPrOutcome::internal("OSError", repo);
        }
    };
    std::size_t audited = 0;
    hooks.audit = [&audited](const bridge::Json& record) {
        audited += bridge::audit_line(record, 0).size();
    };
    hooks.log = [](std::string_view) {};
    const auto response = bridge::respond_to_request(received, hooks);
    if (response && (response->empty() || response->back() != '\n' ||
                     response->find('\n') != response->size() - 1))
        __builtin_trap();  // one line, always
    return 0;
}
