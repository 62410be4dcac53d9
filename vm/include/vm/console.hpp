// Where `quarro-vm` writes its own lines. Every line the program writes starts
// with "quarro vm: "; progress goes to standard output, warnings and the final
// error to standard error. Output of child programs does not pass through here.
#pragma once

#include <string>
#include <string_view>

namespace vm {

inline constexpr std::string_view k_prefix = "quarro vm: ";

class Console {
public:
    virtual ~Console() = default;
    // Raw text, written at once (unbuffered, so it keeps its place among the
    // output of children that share the streams).
    virtual void out(std::string_view text) = 0;
    virtual void err(std::string_view text) = 0;
};

// "quarro vm: <line>\n" on standard output.
void say(Console& console, std::string_view line);

// "quarro vm: warning: <message>\n" on standard error.
void warn(Console& console, std::string_view message);

// The process's own standard output and error. Write failures (a closed
// pipe, say) are dropped: there is nowhere left to report them.
class StdConsole final : public Console {
public:
    void out(std::string_view text) override;
    void err(std::string_view text) override;
};

// Keeps everything written, for tests and tools that show it later.
class MemoryConsole final : public Console {
public:
    void out(std::string_view text) override { out_text += text; }
    void err(std::string_view text) override { err_text += text; }

    std::string out_text;
    std::string err_text;
};

}  // namespace vm
