// Canonical paths: absolute, every symbolic link resolved.
#pragma once

#include <string>

#include "support/os_error.hpp"
#include "support/result.hpp"

namespace policy {

// The canonical form of an existing path.
support::Result<std::string, support::OsError> canonicalize(const std::string& path);

// Like canonicalize, but a path whose tail does not exist yet resolves to the
// path it would have: the deepest existing ancestor is canonicalised and the
// missing components are appended. Any failure other than "not found" is
// returned as it is; so is "not found" when no ancestor exists.
support::Result<std::string, support::OsError> canonicalize_lenient(const std::string& path);

// The canonical form, or the lexical normal form when the path cannot be
// resolved.
std::string canonicalize_or_normalize(const std::string& path);

}  // namespace policy
