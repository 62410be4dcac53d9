// The main loop: lines from one descriptor, responses to another.
#pragma once

#include "mcp/server_context.hpp"
#include "support/os_error.hpp"
#include "support/result.hpp"

namespace mcp {

enum class ServeEnd {
    end_of_input,  // the input ended
    reader_gone,   // writing a response failed with a broken pipe
};

// Handles every input line, one at a time, until the input ends. The error is
// that of reading the input or of writing a response (other than a broken pipe).
support::Result<ServeEnd, support::OsError> serve(int input_fd, int output_fd,
                                                  ServerContext& context);

}  // namespace mcp
