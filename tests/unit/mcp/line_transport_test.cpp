/*
 * Covers LineReader, which splits a descriptor's bytes into lines of at most max_line bytes, and
 * write_line, which writes one line. next() yields either a line, marked too_long when over the
 * limit, or no value at end of input; read failures come back as errors, not as an end.
 */
#include "mcp/line_transport.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "support/file.hpp"
#include "support/unique_fd.hpp"

namespace mcp {
namespace {

// A descriptor positioned at the start of `content`.
support::UniqueFd input_of(const std::string& content) {
    // A memory-backed file feeds exact bytes without a pipe; rewinding is needed because writing
    // leaves the offset at the end.
    support::UniqueFd fd(::memfd_create("input", MFD_CLOEXEC));
    EXPECT_TRUE(fd.valid());
    EXPECT_TRUE(support::write_all(fd.get(), content).ok());
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_SET), 0);
    return fd;
}

// Every line until the end of input; an over-long line shows as "<too long>".
std::vector<std::string> read_lines(const std::string& content, std::size_t max_line) {
    const support::UniqueFd fd = input_of(content);
    LineReader reader(fd.get(), max_line);
    std::vector<std::string> lines;
    for (;;) {
        auto line = reader.next();
        EXPECT_TRUE(line.ok());
        // Stops on end of input or on an error, so a failing reader cannot loop forever.
        if (!line.ok() || !line->has_value()) return lines;
        lines.push_back((*line)->status == LineStatus::too_long ? "<too long>" : (*line)->text);
    }
}

using Lines = std::vector<std::string>;

TEST(LineReader, SplitsAtLineFeeds) {
    const struct {
        std::string input;
        Lines lines;
    } rows[] = {
        {"", {}},
        {"a\nb\n", {"a", "b"}},
        {"a\nb", {"a", "b"}},
        {"\n\n", {"", ""}},
        {"a\r\n", {"a\r"}},
        {"12345678\n", {"12345678"}},
        {"123456789\nok\n", {"<too long>", "ok"}},
        {"123456789", {"<too long>"}},
        {"123456789\n", {"<too long>"}},
        {"12345678", {"12345678"}},
        {std::string(100, 'x') + "\nnext\n" + std::string(9, 'y'),
         {"<too long>", "next", "<too long>"}},
        {"a\n" + std::string(20, 'x') + "\n\nb", {"a", "<too long>", "", "b"}},
    };
    // With a limit of 8, eight bytes fit and nine are too long. A too-long line is reported once
    // and the rest of it, up to the next line feed, is skipped so the following line comes out
    // intact. Only a line feed splits, so a CR stays in the text, and a last line without a line
    // feed is still returned.
    for (const auto& row : rows)
        EXPECT_EQ(read_lines(row.input, 8), row.lines) << row.input;
}

TEST(LineReader, TheRealLimitIsOneMebibyte) {
    const std::string exact(k_max_line_bytes, 'a');
    EXPECT_EQ(read_lines(exact + "\nb\n", k_max_line_bytes), (Lines{exact, "b"}));
    // One byte past the limit is enough, and a line five times the limit is still reported only
    // once.
    EXPECT_EQ(read_lines(exact + "a\nb\n", k_max_line_bytes), (Lines{"<too long>", "b"}));
    EXPECT_EQ(read_lines(std::string(5 * k_max_line_bytes, 'a') + "\nb", k_max_line_bytes),
              (Lines{"<too long>", "b"}));
}

TEST(LineReader, ReportsReadErrors) {
    // Reading a directory fails with EISDIR, which next() reports with the OS error text and
    // number.
    const support::UniqueFd dir(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    LineReader reader(dir.get());
    const auto line = reader.next();
    ASSERT_FALSE(line.ok());
    EXPECT_EQ(line.error().message(), "Is a directory (os error 21)");
}

TEST(WriteLine, AppendsOneLineFeed) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    support::UniqueFd read_end(fds[0]), write_end(fds[1]);
    ASSERT_TRUE(write_line(write_end.get(), "{\"a\":1}").ok());
    // Closing the write end lets read_all see end of file.
    write_end.reset();
    EXPECT_EQ(*support::read_all(read_end.get()), "{\"a\":1}\n");
}

TEST(WriteLine, ABrokenPipeIsAnError) {
    // Without ignoring SIGPIPE, writing to a pipe whose read end is closed would kill the test
    // process instead of returning EPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    support::UniqueFd read_end(fds[0]), write_end(fds[1]);
    read_end.reset();
    const auto written = write_line(write_end.get(), "x");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().message(), "Broken pipe (os error 32)");
}

}  // namespace
}  // namespace mcp
