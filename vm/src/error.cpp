/*
 * Errors carry a top message and a chain of causes: text joins them with ": ", e.g. "open x: No
 * such file". with_context nests an error under a new message while keeping the chain flat.
 */
#include "vm/error.hpp"

namespace vm {

std::string Error::text() const {
    std::string out = message;
    for (const std::string& cause : causes) {
        out += ": ";
        out += cause;
    }
    return out;
}

Error error(std::string message) {
    return Error{std::move(message), {}};
}

Error os_error(std::string message, const support::OsError& cause) {
    return Error{std::move(message), {cause.message()}};
}

// The inner message becomes the first cause, followed by the inner causes in order.
Error with_context(std::string message, Error inner) {
    Error outer{std::move(message), {}};
    outer.causes.reserve(inner.causes.size() + 1);
    outer.causes.push_back(std::move(inner.message));
    for (std::string& cause : inner.causes)
        outer.causes.push_back(std::move(cause));
    return outer;
}

}  // namespace vm
