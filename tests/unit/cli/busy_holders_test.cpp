/*
 * Tests the busy-holders scan, which walks a proc-style directory and writes one line per process
 * whose cwd, root or open descriptor lies under a target path. Line formatting and command-line
 * escaping are checked on their own first. FakeProc then builds a miniature proc tree of
 * directories, files and dangling symlinks in a TempDir and passes its path as the proc root,
 * while StringSink collects the output or injects a write error. The last test scans the real
 * /proc for a file this process holds open.
 */
#include "cli/busy_holders.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness/temp_dir.hpp"
#include "text_file.hpp"

namespace {

using cli_test::write_text;
using harness::TempDir;

// fail_after counts down the writes that may still succeed. At 1, the first write passes and the
// second fails with EPIPE. The default -1 only moves further from zero, so no write fails.
class StringSink final : public cli::HolderSink {
public:
    support::Result<void, support::OsError> write(std::string_view text) override {
        if (fail_after-- == 0) return support::fail(support::OsError{EPIPE});
        out.append(text);
        return {};
    }
    std::string out;
    int fail_after = -1;
};

TEST(HolderLines, PadThePidAndTheKind) {
    // The pid is left-aligned in eight columns plus a space, so a nine-digit pid gets just the one
    // space. A directory kind is padded to four columns plus a space. An fd line puts two spaces
    // after fdN whatever its width.
    EXPECT_EQ(cli::directory_holder_line("42", "cwd", "bash "), "  pid 42       cwd  bash \n");
    EXPECT_EQ(cli::directory_holder_line("123456789", "root", "x"), "  pid 123456789 root x\n");
    EXPECT_EQ(cli::fd_holder_line("7", "10", "sleep 100 "), "  pid 7        fd10  sleep 100 \n");
}

// Each NUL separator, the last one included, becomes a space. An empty command line or a failed
// read (false) shows as ?, and the byte \xff is written out as the escape text \xff.
TEST(CommandLineText, NulsBecomeSpaces) {
    EXPECT_EQ(cli::command_line_text(std::string("sleep\0"
                                                 "100\0",
                                                 10),
                                     true),
              "sleep 100 ");
    EXPECT_EQ(cli::command_line_text("", true), "?");
    EXPECT_EQ(cli::command_line_text("x", false), "?");
    EXPECT_EQ(cli::command_line_text(std::string("a\xff\0", 3), true), "a\\xff ");
}

// ESC, BEL, line feed and carriage return all become \x escapes. A command line therefore cannot
// move the terminal cursor or pass off its own text as an extra pid line.
TEST(CommandLineText, EscapesAndForgedLinesAreWrittenOut) {
    const std::string raw(
        "\x1b]0;title\x07\x1b[2Jsleep\0"
        "1\n  pid 1        cwd  init\r\0",
        48);
    EXPECT_EQ(cli::command_line_text(raw, true),
              "\\x1b]0;title\\x07\\x1b[2Jsleep 1\\x0a  pid 1        cwd  init\\x0d ");
}

// A /proc in miniature: process directories with cmdline, cwd, root and fd/.
class FakeProc : public ::testing::Test {
protected:
    TempDir dir;

    // Symlink targets need not exist, since only the link text is read. cmdline is left out only
    // for an empty command under the name kthread. An empty cwd or root leaves that link out, and
    // with_fd_dir false leaves out fd/.
    void process(const std::string& pid, const std::string& cmdline, const std::string& cwd,
                 const std::string& root,
                 const std::vector<std::pair<std::string, std::string>>& fds,
                 bool with_fd_dir = true) {
        const std::string base = dir / pid;
        ASSERT_EQ(::mkdir(base.c_str(), 0755), 0);
        if (!cmdline.empty() || pid != "kthread") write_text(base + "/cmdline", cmdline);
        if (!cwd.empty()) {
            ASSERT_EQ(::symlink(cwd.c_str(), (base + "/cwd").c_str()), 0);
        }
        if (!root.empty()) {
            ASSERT_EQ(::symlink(root.c_str(), (base + "/root").c_str()), 0);
        }
        if (!with_fd_dir) return;
        ASSERT_EQ(::mkdir((base + "/fd").c_str(), 0755), 0);
        for (const auto& [name, target] : fds)
            ASSERT_EQ(::symlink(target.c_str(), (base + "/fd/" + name).c_str()), 0);
    }

    std::string scan(const std::string& target) {
        StringSink sink;
        const auto scanned = cli::scan_busy_holders(target, sink, dir.path());
        EXPECT_TRUE(scanned.ok());
        return sink.out;
    }
};

// Pids sort numerically (9, +12, 100), though +12 is printed as typed, and the names self and 1x
// are skipped. Fd names sort as bytes, so 10 precedes 2. /dev/null, the socket, /x/apple, /x/app-b
// and root / are not under /x/app, because only whole path components count.
TEST_F(FakeProc, ListsHoldersInPidOrderAndFdsInByteOrder) {
    process("100",
            std::string("sleep\0"
                        "100\0",
                        10),
            "/x/app/src", "/",
            {{"2", "/x/app/log"}, {"10", "/x/app/data"}, {"1", "/dev/null"}, {"3", "socket:[77]"}});
    process("9", std::string("bash\0", 5), "/x/app", "/x/app", {});
    process("+12", "plus", "/x/app", "/", {});  // "+12" parses as 12
    process("self", "not a pid", "/x/app", "/", {});
    process("1x", "not a pid", "/x/app", "/", {});
    process("55", "far", "/x/apple", "/x", {{"0", "/x/app-b/f"}});
    EXPECT_EQ(scan("/x/app"),
              "  pid 9        cwd  bash \n"
              "  pid 9        root bash \n"
              "  pid +12      cwd  plus\n"
              "  pid 100      cwd  sleep 100 \n"
              "  pid 100      fd10  sleep 100 \n"
              "  pid 100      fd2  sleep 100 \n");
}

TEST_F(FakeProc, TheTargetIsComparedComponentWiseAndAsTyped) {
    process("5", "p", "/x/app", "/", {{"4", "/x/app/./f"}});
    // A trailing slash, a doubled slash and a . component in the link are all normalised away
    // before comparing.
    EXPECT_EQ(scan("/x/app/"),
              "  pid 5        cwd  p\n"
              "  pid 5        fd4  p\n");
    EXPECT_EQ(scan("/x//app"),
              "  pid 5        cwd  p\n"
              "  pid 5        fd4  p\n");
    EXPECT_EQ(scan("x/app"), "");  // a relative target never holds an absolute link
}

TEST_F(FakeProc, UnreadablePartsAreSkippedAndAMissingCommandLineIsAQuestionMark) {
    // The kthread directory has no cmdline file and is renamed to 2, so its command is missing.
    // Pid 3 has no links and no fd directory, so it writes nothing.
    process("kthread", "", "/x/app", "", {});
    ASSERT_EQ(::rename((dir / "kthread").c_str(), (dir / "2").c_str()), 0);
    process("3", "", "", "", {}, false);
    process("4", "", "/x/app", "/", {});  // empty cmdline
    EXPECT_EQ(scan("/x/app"),
              "  pid 2        cwd  ?\n"
              "  pid 4        cwd  ?\n");
}

TEST_F(FakeProc, NothingHeldWritesNothing) {
    process("1", "init", "/", "/", {{"0", "/dev/null"}});
    EXPECT_EQ(scan("/x/app"), "");
}

TEST_F(FakeProc, AWriteErrorEndsTheScan) {
    process("1", "a", "/x/app", "/x/app", {});
    StringSink sink;
    // The first line passes and the second (pid 1's root line) fails, so the scan stops there and
    // returns the sink's error.
    sink.fail_after = 1;
    const auto scanned = cli::scan_busy_holders("/x/app", sink, dir.path());
    ASSERT_FALSE(scanned.ok());
    EXPECT_EQ(scanned.error().code, EPIPE);
    EXPECT_EQ(sink.out, "  pid 1        cwd  a\n");
}

TEST(ScanBusyHolders, AMissingProcIsAnError) {
    StringSink sink;
    const auto scanned = cli::scan_busy_holders("/x", sink, "/nonexistent-proc-quarro");
    ASSERT_FALSE(scanned.ok());
    EXPECT_EQ(scanned.error().code, ENOENT);
}

TEST(ScanBusyHolders, FindsThisProcessOnTheRealProc) {
    TempDir dir;
    const std::string file = dir / "held";
    write_text(file, "x");
    // The descriptor stays open until the scan has finished, so this process's fd line must
    // appear. The two-argument call scans the real /proc.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    StringSink sink;
    ASSERT_TRUE(cli::scan_busy_holders(dir.path(), sink).ok());
    ::close(fd);
    EXPECT_NE(sink.out.find("  pid " + std::to_string(::getpid())), std::string::npos) << sink.out;
    EXPECT_NE(sink.out.find(" fd" + std::to_string(fd) + "  "), std::string::npos) << sink.out;
}

}  // namespace
