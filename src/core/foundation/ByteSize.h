#pragma once

#include <cstdint>

#include <QString>

namespace kiv {

/// A size of files or of a transfer in the desktop's file style: decimal units with one decimal
/// in the user's locale ("6.3 KB", "12.7 MB"), as file managers show them.
QString fileSizeText(std::int64_t bytes);

/// A size of memory in binary multiples (1 KB = 1,024 bytes), as memory is counted.
QString memorySizeText(std::int64_t bytes);

} // namespace kiv
