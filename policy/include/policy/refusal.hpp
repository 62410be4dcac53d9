// The outcome of a policy check that says no: one line shown to the agent as it
// is, and a kind that decides how the bridge reports it.
#pragma once

#include <string>
#include <string_view>

#include "support/result.hpp"

namespace policy {

enum class RefusalKind {
    error,         // reported as a tool result with isError set
    not_exported,  // the path is no live export of this bridge's human: another bridge may own it
};

struct Refusal {
    RefusalKind kind = RefusalKind::error;
    std::string message;

    bool operator==(const Refusal&) const = default;
};

// The result of a check: a value, or the refusal that stops the request.
template <class T>
using Checked = support::Result<T, Refusal>;

// "error" or "not-exported", the names the bridge uses for the two kinds.
std::string_view refusal_kind_name(RefusalKind kind);

// A refusal of kind `error`, ready to return from a function returning Checked.
support::Failure<Refusal> refuse(std::string message);

// A refusal of kind `not_exported`.
support::Failure<Refusal> refuse_not_exported(std::string message);

}  // namespace policy
