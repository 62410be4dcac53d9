// The GitHub service that origins, pull-request URLs and gh's host selection
// are held to. The host name is fixed when the library is built (CMake cache
// variable QUARRO_GITHUB_HOST); nothing at run time can change it.
#pragma once

#include <string_view>

#ifndef QUARRO_GITHUB_HOST
#error "QUARRO_GITHUB_HOST must be defined by the build"
#endif

namespace policy {

// Host name of the public GitHub service.
inline constexpr std::string_view GITHUB_HOST = QUARRO_GITHUB_HOST;

// The first dot-separated label of GITHUB_HOST: the bare SSH host alias people
// define in their SSH client configuration.
inline constexpr std::string_view GITHUB_ALIAS = GITHUB_HOST.substr(0, GITHUB_HOST.find('.'));

static_assert(!GITHUB_HOST.empty() && !GITHUB_ALIAS.empty(),
              "QUARRO_GITHUB_HOST must be a host name");

}  // namespace policy
