/*
 * Tests the command-line parser for the VM tool through a small `parse` helper that prepends the
 * program name and hands a C-style argv to `vm::parse_command_line`. Successful parses yield a
 * `Cli` whose `command` variant holds `UpArgs`, `DownArgs` or `ListArgs`. Help, version and usage
 * errors all come back on the error side as a `ParserExit` carrying a status and the exact stdout
 * and stderr text. The `VM_*` fallback variables are cleared once per process before any parse, so
 * defaults are not taken from the caller's shell; `ScopedEnvironment` sets and restores variables
 * around single cases.
 */
#include "vm/cli.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using vm::Cli;
using vm::DownArgs;
using vm::ListArgs;
using vm::UpArgs;

// Sets (or unsets) environment variables for one scope.
using EnvValues = std::vector<std::pair<std::string, std::optional<std::string>>>;

// RAII guard for environment variables. Each listed variable is set to a value or unset for the
// guard's lifetime, and the value it had before is put back when the guard is destroyed.
class ScopedEnvironment {
public:
    // The old value is copied into a `std::string` before `apply` runs, because the pointer from
    // `getenv` can be invalidated once `setenv` or `unsetenv` changes the same variable.
    explicit ScopedEnvironment(EnvValues values) {
        for (auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            apply(name, value);
        }
    }
    // Copying is deleted because two guards holding the same saved list would each restore it when
    // destroyed.
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    // Restores the saved values in the order they were recorded. A variable that was unset
    // beforehand is unset again rather than set to empty.
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_)
            apply(name, value);
    }

private:
    // A `nullopt` value removes the variable. Any other value overwrites it, since the third
    // argument to `setenv` is 1.
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
    EnvValues saved_;
};

// The function-local static is built on the first call only, so the four fallback variables are
// cleared once per process and restored at exit. The returned pointer exists only so callers can
// force that construction.
const ScopedEnvironment* no_fallbacks() {
    static const ScopedEnvironment clean(EnvValues{{"VM_MEM", std::nullopt},
                                                   {"VM_VCPUS", std::nullopt},
                                                   {"VM_DISK", std::nullopt},
                                                   {"VM_BOOT_TIMEOUT", std::nullopt}});
    return &clean;
}

// `argv` points into `args`, which outlives the call. The count is passed explicitly, so no
// terminating null entry is pushed.
support::Result<Cli, vm::ParserExit> parse(std::vector<std::string> args) {
    no_fallbacks();
    args.insert(args.begin(), "quarro-vm");
    std::vector<const char*> argv;
    for (const auto& a : args)
        argv.push_back(a.c_str());
    return vm::parse_command_line(static_cast<int>(argv.size()), argv.data());
}

// On a failed parse or a non-`up` command, the test is marked failed and a default `UpArgs` is
// returned so the checks that follow still run. The ternary keeps `error()` from being called on a
// successful result.
UpArgs up(std::vector<std::string> args) {
    args.insert(args.begin(), "up");
    auto cli = parse(args);
    EXPECT_TRUE(cli.ok()) << (cli.ok() ? "" : cli.error().err_text);
    if (!cli.ok() || !std::holds_alternative<UpArgs>(cli->command)) return {};
    return std::get<UpArgs>(cli->command);
}

TEST(Cli, UpDefaults) {
    const UpArgs a = up({});
    EXPECT_EQ(a.id, std::nullopt);
    EXPECT_EQ(a.port, std::nullopt);
    EXPECT_EQ(a.mem, "4G");
    EXPECT_EQ(a.cpus, "4");
    EXPECT_EQ(a.disk, "40G");
    // 300 is the timeout default when neither `--timeout` nor `VM_BOOT_TIMEOUT` is given.
    EXPECT_EQ(a.timeout, 300u);
    EXPECT_FALSE(a.dry_run);
}

// Mixes the separate-value form (`--id ABC-1`) with the `=` form (`--port=4200`). A leading plus
// sign is accepted, so `+60` parses as 60.
TEST(Cli, UpOptionsInBothForms) {
    const UpArgs a = up({"--id", "ABC-1", "--port=4200", "--mem", "8G", "--cpus=two", "--disk",
                         "10G", "--timeout=+60", "--dry-run"});
    EXPECT_EQ(a.id, "ABC-1");
    EXPECT_EQ(a.port, 4200);
    EXPECT_EQ(a.mem, "8G");
    EXPECT_EQ(a.cpus, "two") << "used verbatim";
    EXPECT_EQ(a.disk, "10G");
    EXPECT_EQ(a.timeout, 60u);
    EXPECT_TRUE(a.dry_run);

    EXPECT_EQ(up({"--port", "0"}).port, 0) << "0 is refused when a port is picked, not here";
    EXPECT_EQ(up({"--port", "65535"}).port, 65535);
    EXPECT_EQ(up({"--id", "bad_id"}).id, "bad_id") << "ids are checked by up";
    // 18446744073709551615 is the largest 64-bit unsigned value, which is the top of the accepted
    // timeout range.
    EXPECT_EQ(up({"--timeout", "18446744073709551615"}).timeout, 18446744073709551615u);
}

TEST(Cli, UpEnvironmentFallbacks) {
    // Ensures the variables start unset, so each scoped guard below restores them to unset when
    // its block closes.
    no_fallbacks();
    {
        ScopedEnvironment env(EnvValues{{"VM_MEM", "2G"},
                                        {"VM_VCPUS", "8"},
                                        {"VM_DISK", "80G"},
                                        {"VM_BOOT_TIMEOUT", "900"},
                                        {"VM_SSH_PORT", "5000"},
                                        {"DRY_RUN", "1"}});
        const UpArgs a = up({});
        EXPECT_EQ(a.mem, "2G");
        EXPECT_EQ(a.cpus, "8");
        EXPECT_EQ(a.disk, "80G");
        EXPECT_EQ(a.timeout, 900u);
        EXPECT_EQ(a.port, std::nullopt) << "VM_SSH_PORT is a setting, not --port";
        EXPECT_FALSE(a.dry_run) << "the parser does not read DRY_RUN";

        const UpArgs given = up({"--mem", "1G", "--timeout", "5"});
        EXPECT_EQ(given.mem, "1G") << "the option beats the variable";
        EXPECT_EQ(given.timeout, 5u);
    }
    {
        // An empty variable counts as unset, so the built-in defaults 4G and 300 apply.
        ScopedEnvironment empty(EnvValues{{"VM_MEM", ""}, {"VM_BOOT_TIMEOUT", ""}});
        const UpArgs a = up({});
        EXPECT_EQ(a.mem, "4G") << "an empty variable is unset";
        EXPECT_EQ(a.timeout, 300u);
    }
    {
        // A malformed fallback variable is reported under the option's name (`--timeout`) with
        // usage status 2, the same as a bad command-line value.
        ScopedEnvironment bad(EnvValues{{"VM_BOOT_TIMEOUT", "abc"}});
        const auto cli = parse({"up"});
        ASSERT_FALSE(cli.ok());
        EXPECT_EQ(cli.error().status, 2);
        EXPECT_EQ(cli.error().err_text,
                  "quarro vm: error: --timeout: 'abc' is not a whole number in "
                  "0..=18446744073709551615\nquarro vm: see 'quarro vm up --help'\n");
    }
}

TEST(Cli, DownAndList) {
    const auto plain = parse({"down"});
    ASSERT_TRUE(plain.ok());
    const auto& d = std::get<DownArgs>(plain->command);
    EXPECT_EQ(d.id, std::nullopt);
    EXPECT_FALSE(d.all || d.keep || d.force || d.dry_run);

    // Flags may come before and after the positional id; `abc` is taken as the id even though it
    // sits between flags.
    const auto full = parse({"down", "--keep", "abc", "--force", "--all", "--dry-run"});
    ASSERT_TRUE(full.ok());
    const auto& f = std::get<DownArgs>(full->command);
    EXPECT_EQ(f.id, "abc");
    EXPECT_TRUE(f.all && f.keep && f.force && f.dry_run);

    const auto list = parse({"list", "--json"});
    ASSERT_TRUE(list.ok());
    EXPECT_TRUE(std::get<ListArgs>(list->command).json);
    const auto table = parse({"list"});
    ASSERT_TRUE(table.ok());
    EXPECT_FALSE(std::get<ListArgs>(table->command).json);
}

// Help and version are returned on the error side with status 0, their text on stdout and nothing
// on stderr.
TEST(Cli, HelpAndVersionEndWithStatusZero) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--help"}, {"-h"}, {"up", "--help"}, {"down", "-h"}, {"list", "--help"}}) {
        const auto cli = parse(args);
        ASSERT_FALSE(cli.ok());
        EXPECT_EQ(cli.error().status, 0) << args.back();
        EXPECT_NE(cli.error().out_text.find("Usage: quarro vm"), std::string::npos);
        EXPECT_EQ(cli.error().err_text, "");
    }
    for (const char* flag : {"--version", "-V"}) {
        const auto cli = parse({flag});
        ASSERT_FALSE(cli.ok());
        EXPECT_EQ(cli.error().status, 0);
        EXPECT_EQ(cli.error().out_text, "quarro vm 0.2.0\n");
    }
}

// A bare invocation prints help to stderr rather than stdout, and exits with status 2 as a usage
// error.
TEST(Cli, NoSubcommandPrintsHelpAndStatusTwo) {
    const auto cli = parse({});
    ASSERT_FALSE(cli.ok());
    EXPECT_EQ(cli.error().status, 2);
    EXPECT_EQ(cli.error().out_text, "");
    EXPECT_NE(
        cli.error().err_text.find("Disposable libvirt guests the OpenCode agent can ssh into"),
        std::string::npos);
    EXPECT_NE(cli.error().err_text.find("Usage: quarro vm"), std::string::npos);
}

struct UsageCase {
    std::vector<std::string> args;
    std::string err;
};

// Each case expects an exact two-line message: the error, then a pointer to the relevant help.
// Errors inside a subcommand point to that subcommand's help.
TEST(Cli, UsageErrors) {
    const std::vector<UsageCase> cases = {
        {{"up", "--port", "70000"},
         "quarro vm: error: --port: '70000' is not a whole number in 0..=65535\n"
         "quarro vm: see 'quarro vm up --help'\n"},
        {{"up", "--port=-1"},
         "quarro vm: error: --port: '-1' is not a whole number in 0..=65535\n"
         "quarro vm: see 'quarro vm up --help'\n"},
        {{"up", "--timeout", "abc"},
         "quarro vm: error: --timeout: 'abc' is not a whole number in 0..=18446744073709551615\n"
         "quarro vm: see 'quarro vm up --help'\n"},
        {{"up", "--timeout", "18446744073709551616"},
         "quarro vm: error: --timeout: '18446744073709551616' is not a whole number in "
         "0..=18446744073709551615\nquarro vm: see 'quarro vm up --help'\n"},
        {{"frob"},
         "quarro vm: error: unexpected argument 'frob'\nquarro vm: see 'quarro vm --help'\n"},
        {{"--bogus"},
         "quarro vm: error: unexpected argument '--bogus'\nquarro vm: see 'quarro vm --help'\n"},
        {{"-v"}, "quarro vm: error: unexpected argument '-v'\nquarro vm: see 'quarro vm --help'\n"},
    };
    for (const auto& c : cases) {
        const auto cli = parse(c.args);
        ASSERT_FALSE(cli.ok()) << c.args.back();
        EXPECT_EQ(cli.error().status, 2) << c.args.back();
        EXPECT_EQ(cli.error().out_text, "") << c.args.back();
        EXPECT_EQ(cli.error().err_text, c.err);
    }
    // The parser's own wording for the rest; the status and the prefix are ours.
    for (const auto& args :
         std::vector<std::vector<std::string>>{{"down", "a", "b"},
                                               {"up", "extra"},
                                               {"up", "--id"},
                                               {"up", "--version"},
                                               {"up", "-V"},
                                               {"list", "--json=x"},
                                               {"up", "--port", "1", "--port", "2"},
                                               {"up", "-p", "1"},
                                               {"down", "-a"}}) {
        const auto cli = parse(args);
        ASSERT_FALSE(cli.ok()) << args.back();
        EXPECT_EQ(cli.error().status, 2) << args.back();
        // `rfind` with start position 0 can only match at the beginning, so it returns 0 exactly
        // when `err_text` starts with the prefix.
        EXPECT_EQ(cli.error().err_text.rfind("quarro vm: error: ", 0), 0u) << cli.error().err_text;
    }
}

}  // namespace
