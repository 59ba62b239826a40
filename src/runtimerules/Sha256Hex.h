#pragma once

#include <string>
#include <string_view>

namespace kiv::front {

/// Lower-case hexadecimal SHA-256 of `bytes`. Self-contained: the front program hashes two short
/// paths per run, and loading libcrypto for them costs more than the rest of a shim's start.
std::string sha256Hex(std::string_view bytes);

} // namespace kiv::front
