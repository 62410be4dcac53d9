/*
 * Builds refusals as failures of two kinds and gives each kind a name for output. refuse produces
 * the general error kind, and refuse_not_exported the kind for paths that are no export.
 */
#include "policy/refusal.hpp"

#include <utility>

namespace policy {

std::string_view refusal_kind_name(RefusalKind kind) {
    switch (kind) {
        case RefusalKind::error:
            return "error";
        case RefusalKind::not_exported:
            return "not-exported";
    }
    // Only a value outside the listed enumerators gets here, and it is named "error".
    return "error";
}

support::Failure<Refusal> refuse(std::string message) {
    return support::fail(Refusal{RefusalKind::error, std::move(message)});
}

support::Failure<Refusal> refuse_not_exported(std::string message) {
    return support::fail(Refusal{RefusalKind::not_exported, std::move(message)});
}

}  // namespace policy
