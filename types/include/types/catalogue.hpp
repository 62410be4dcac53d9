#pragma once

namespace types {}  // namespace types
