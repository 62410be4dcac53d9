// CLI11 throws for help, version and every usage error; this file is the
// only place those exceptions are caught.
#include "vm/cli.hpp"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <functional>
#include <limits>

#include "vm/values.hpp"

namespace vm {

namespace {

// Check for an option whose value must be an unsigned decimal within `max`.
std::function<std::string(const std::string&)> unsigned_check(std::uint64_t max) {
    // An empty string accepts the value; anything parse_u64 rejects or anything above max is
    // refused, e.g. "70000" against 65535.
    return [max](const std::string& text) -> std::string {
        const auto value = parse_u64(text);
        if (value && *value <= max) return {};
        return fmt::format("'{}' is not a whole number in 0..={}", display(text), max);
    };
}

// Raw option values as CLI11 fills them; converted once parsing succeeded.
struct RawUp {
    // Kept as text so that CLI11 does no conversion; the checks and the copy into UpArgs happen
    // after a successful parse.
    std::string id;
    std::string port;
    std::string timeout;
};

// mem, cpus and disk bind straight to UpArgs, so their current values become the shown defaults.
// Port and timeout go through RawUp.
void define_up(CLI::App& up, UpArgs& args, RawUp& raw) {
    up.add_option("--id", raw.id, "Run id, [A-Za-z0-9-] (default: <date>-<random>)")
        ->type_name("ID");
    // The 65535 bound makes the later parse_u16 conversion succeed for any accepted value.
    up.add_option("--port", raw.port,
                  "Host ssh forward (default: first free port from VM_SSH_PORT)")
        ->type_name("PORT")
        ->check(unsigned_check(65535));
    up.add_option("--mem", args.mem, "Guest memory, e.g. 4G")
        ->type_name("MEM")
        ->envname("VM_MEM")
        ->capture_default_str();
    up.add_option("--cpus", args.cpus, "Guest vcpus")
        ->type_name("CPUS")
        ->envname("VM_VCPUS")
        ->capture_default_str();
    up.add_option("--disk", args.disk, "Overlay size")
        ->type_name("DISK")
        ->envname("VM_DISK")
        ->capture_default_str();
    // raw.timeout starts empty, so default_str shows args.timeout in the help. The uint64 maximum
    // only rules out non-numbers and overflow.
    up.add_option("--timeout", raw.timeout, "Boot timeout in seconds")
        ->type_name("TIMEOUT")
        ->envname("VM_BOOT_TIMEOUT")
        ->default_str(std::to_string(args.timeout))
        ->check(unsigned_check(std::numeric_limits<std::uint64_t>::max()));
    up.add_flag("--dry-run", args.dry_run, "Print the commands instead of running them");
    up.footer(
        "VM_DOMAIN_TYPE=qemu runs the guest under plain emulation, for hosts without\n"
        "hardware virtualisation (no /dev/kvm needed; slower; no memory hard limit).\n"
        "Default: kvm.");
}

void define_down(CLI::App& down, DownArgs& args, std::string& id) {
    // The empty type name hides the placeholder after the positional.
    down.add_option("ID", id, "Run id (default: the only run, if there is exactly one)")
        ->type_name("");
    down.add_flag("--all", args.all, "Stop every recorded or discovered guest");
    down.add_flag("--keep", args.keep, "Keep the run directory and the human's copy of the key");
    down.add_flag("--force", args.force, "Do not try a clean poweroff first");
    down.add_flag("--dry-run", args.dry_run, "Print the commands instead of running them");
}

// The command line of the subcommand the parser had reached, for the hint
// after a usage error.
std::string reached(const CLI::App& app) {
    // Only the first parsed subcommand is named; with none, the hint is the bare program name.
    const auto subcommands = app.get_subcommands();
    if (subcommands.empty()) return k_display_name;
    return fmt::format("{} {}", k_display_name, subcommands.front()->get_name());
}

}  // namespace

// Help and version text go in the second ParserExit field with status 0. Usage errors go in the
// third field with status 2, and set-up faults with status 1. On success the Cli holds the args of
// the one parsed subcommand.
support::Result<Cli, ParserExit> parse_command_line(int argc, const char* const* argv) {
    UpArgs up_args;
    DownArgs down_args;
    ListArgs list_args;
    RawUp raw_up;
    std::string down_id;
    try {
        // Built inside the outer try so that exceptions from option set-up reach the last catch.
        CLI::App app{k_description, k_display_name};
        // Wide enough that no option with its default and variable wraps.
        app.get_formatter()->column_width(46);
        app.set_version_flag("-V,--version", fmt::format("{} {}", k_display_name, k_version));
        // Exactly one subcommand is required; none, or an unknown word, throws a ParseError.
        app.require_subcommand(1);
        CLI::App* up =
            app.add_subcommand("up", "Boot one disposable guest and give the agent `ssh vm-<id>`");
        CLI::App* down =
            app.add_subcommand("down", "Stop and destroy one guest, or every guest with --all");
        CLI::App* list = app.add_subcommand("list", "List recorded guests and their libvirt state");
        define_up(*up, up_args, raw_up);
        define_down(*down, down_args, down_id);
        list->add_flag("--json", list_args.json, "Print machine-readable JSON");

        try {
            app.parse(argc, argv);
        } catch (const CLI::CallForHelp&) {
            return support::fail(ParserExit{0, app.help(), {}});
        } catch (const CLI::CallForAllHelp&) {
            // The all-help form also expands the subcommands' options.
            return support::fail(ParserExit{0, app.help("", CLI::AppFormatMode::All), {}});
        } catch (const CLI::CallForVersion& e) {
            return support::fail(ParserExit{0, std::string(e.what()) + "\n", {}});
        } catch (const CLI::ParseError& e) {
            const bool no_subcommand = app.get_subcommands().empty();
            // A bare invocation with no arguments prints the help on the error side with status 2,
            // rather than an error line.
            if (no_subcommand && argc <= 1) return support::fail(ParserExit{2, {}, app.help()});
            std::string message = e.what();
            // CLI11 checks for the missing subcommand before it reports the
            // argument it could not place; that argument is the better news.
            const auto unplaced = app.remaining();
            // E.g. `vm frob` reports "unexpected argument 'frob'" instead of the
            // missing-subcommand message.
            if (no_subcommand && !unplaced.empty())
                message = fmt::format("unexpected argument '{}'", display(unplaced.front()));
            return support::fail(
                ParserExit{2,
                           {},
                           fmt::format("quarro vm: error: {}\nquarro vm: see '{} --help'\n",
                                       message, reached(app))});
        }

        if (up->parsed()) {
            // Copied only when given, so an omitted --id leaves up_args.id at its default.
            if (up->count("--id") != 0) up_args.id = raw_up.id;
            if (up->count("--port") != 0) up_args.port = parse_u16(raw_up.port);
            // value_or keeps the default if parsing ever fails, though the check has already
            // rejected such text.
            if (!raw_up.timeout.empty())
                up_args.timeout = parse_u64(raw_up.timeout).value_or(up_args.timeout);
            return Cli{up_args};
        }
        if (down->parsed()) {
            if (down->count("ID") != 0) down_args.id = down_id;
            return Cli{down_args};
        }
        // With one subcommand required and neither up nor down parsed, list is the only remaining
        // case.
        return Cli{list_args};
    } catch (const std::exception& e) {
        // Only a fault in the parser's own set-up lands here.
        return support::fail(ParserExit{1, {}, fmt::format("quarro vm: error: {}\n", e.what())});
    }
}

}  // namespace vm
