/*
 * Builds Command values: a plain program with arguments, optionally wrapped in sudo when
 * settings.use_sudo is set, and renders them as shell-quoted text for display.
 */
#include "vm/command.hpp"

#include "vm/values.hpp"

namespace vm {

Command plain(std::string program, std::vector<std::string> args) {
    Command command;
    command.program = std::move(program);
    command.args = std::move(args);
    return command;
}

Command privileged(const VmSettings& settings, std::string program, std::vector<std::string> args) {
    // Under sudo the program becomes sudo's first argument: "sudo install -m ...".
    if (!settings.use_sudo) return plain(std::move(program), std::move(args));
    args.insert(args.begin(), std::move(program));
    return plain("sudo", std::move(args));
}

Command as_user(const VmSettings& settings, std::string user, std::string program,
                std::vector<std::string> args) {
    if (!settings.use_sudo) return plain(std::move(program), std::move(args));
    // Gives "sudo -u <user> <program> args..."; without sudo the user is ignored and the command
    // runs as the current user.
    std::vector<std::string> full{"-u", std::move(user), std::move(program)};
    full.insert(full.end(), std::make_move_iterator(args.begin()),
                std::make_move_iterator(args.end()));
    return plain("sudo", std::move(full));
}

Command detached_as_user(const VmSettings& settings, std::string user, std::string program,
                         std::vector<std::string> args) {
    Command command = as_user(settings, std::move(user), std::move(program), std::move(args));
    // -n goes before -u, giving "sudo -n -u <user> ...", so that a detached command fails instead
    // of waiting at a password prompt.
    if (settings.use_sudo) command.args.insert(command.args.begin(), "-n");
    command.detached = true;
    return command;
}

Command virsh_command(const VmSettings& settings, std::vector<std::string> args) {
    // The -c URI comes first, and the C locale keeps virsh's output and messages unlocalised.
    args.insert(args.begin(), {"-c", settings.libvirt_uri});
    Command command = privileged(settings, "virsh", std::move(args));
    command.environment.emplace_back("LC_ALL", "C");
    return command;
}

namespace {

// Characters a POSIX shell takes literally, so words made only of them need no quotes.
bool is_bare(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '@':
        case '%':
        case '_':
        case '+':
        case '=':
        case ':':
        case ',':
        case '.':
        case '-':
        case '/':
            return true;
        default:
            return false;
    }
}

}  // namespace

std::string shell_quote(std::string_view text) {
    // An empty string is never bare, so it renders as ''.
    bool bare = !text.empty();
    for (const char c : text)
        bare = bare && is_bare(c);
    if (bare) return std::string(text);
    std::string out = "'";
    for (const char c : text) {
        // A quote closes the quoted run, adds an escaped quote and reopens it: it's becomes
        // 'it'\''s'.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

// Environment and the detached flag are not shown; each word passes through display before
// quoting.
std::string render_command(const Command& command) {
    std::string out = shell_quote(display(command.program));
    for (const std::string& arg : command.args) {
        out += ' ';
        out += shell_quote(display(arg));
    }
    return out;
}

}  // namespace vm
