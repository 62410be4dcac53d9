// The human-side refusal of a symbolic link where `quarro` expects one of the
// agent's directories: a clear message before any sudo step.
#pragma once

#include <string>

namespace cli {

enum class LinkCheck { refused, fine };

// A symbolic link at `path` is refused with "quarro: <path> must not be a
// symlink — refusing" on standard error; a failed lookup (such as "not
// found") is no refusal. Only a first check: the root steps that follow must
// still not follow links, since the agent can swap one in afterwards.
LinkCheck refuse_symlink(const std::string& path);

}  // namespace cli
