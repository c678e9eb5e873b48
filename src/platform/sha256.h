#pragma once
// SHA-256 of a file, read in blocks (never whole), as lower-case hex.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>

#include "platform/expected.h"

namespace qm::platform {

Expected<std::string, std::error_code> sha256_file_hex(const std::filesystem::path& path);
// Lower-case hexadecimal, two digits per byte, high nibble first.
std::string hex_encode(std::span<const std::uint8_t> bytes);

}  // namespace qm::platform
