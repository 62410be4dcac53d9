// The error of `quarro-vm`: a message and the chain of causes below it. The
// top of the program prints them joined by ": "; a few callers show a message
// without its causes, which is why the chain is kept apart.
#pragma once

#include <string>
#include <vector>

#include "support/os_error.hpp"
#include "support/result.hpp"

namespace vm {

struct Error {
    std::string message;
    // Innermost last: "create <dir>" caused by "Permission denied (os error 13)".
    std::vector<std::string> causes;

    // The message and every cause, joined by ": ".
    std::string text() const;
};

template <class T>
using VmResult = support::Result<T, Error>;

// An error with no cause.
Error error(std::string message);

// `message` caused by an operating-system error.
Error os_error(std::string message, const support::OsError& cause);

// `message` caused by `inner`, whose own message and causes move below it.
Error with_context(std::string message, Error inner);

// Shorthands for `return fail_with(...)` in functions returning VmResult.
inline support::Failure<Error> fail_with(std::string message) {
    return support::fail(error(std::move(message)));
}
inline support::Failure<Error> fail_with(std::string message, const support::OsError& cause) {
    return support::fail(os_error(std::move(message), cause));
}

}  // namespace vm
