/*
 * Reads input lines until the input ends and writes each response as one line; a line over the
 * length limit gets a fixed too-large response and is never handled.
 */
#include "mcp/server_loop.hpp"

#include <cerrno>

#include "mcp/line_handler.hpp"
#include "mcp/line_transport.hpp"

namespace mcp {

support::Result<ServeEnd, support::OsError> serve(int input_fd, int output_fd,
                                                  ServerContext& context) {
    LineReader reader(input_fd);
    for (;;) {
        TRY_ASSIGN(std::optional<InputLine> line, reader.next());
        if (!line) return ServeEnd::end_of_input;
        std::optional<std::string> response = line->status == LineStatus::too_long
                                                  ? too_large_response_line()
                                                  : handle_line(line->text, context);
        if (!response) continue;
        auto written = write_line(output_fd, *response);
        if (!written.ok()) {
            // EPIPE means the reader closed its end, which ends serving normally rather than as an
            // error.
            if (written.error().code == EPIPE) return ServeEnd::reader_gone;
            return support::fail(written.error());
        }
    }
}

}  // namespace mcp
