// Run-record files are parsed and validated; a valid record must survive a
// write and a second read unchanged, and its text must be the canonical form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vm/record.hpp"
#include "vm/run_id.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto record = vm::parse_record(text);
    if (!record) return 0;
    if (!vm::validate_run_id(record->id) || record->port == 0) std::abort();
    const auto written = vm::record_file_text(*record);
    // Every string member came out of a JSON parser, so it is valid UTF-8 and
    // can always be written back.
    if (!written) std::abort();
    const auto again = vm::parse_record(*written);
    if (!again || !(*again == *record)) std::abort();
    const auto rewritten = vm::record_file_text(*again);
    if (!rewritten || *rewritten != *written) std::abort();
    return 0;
}
