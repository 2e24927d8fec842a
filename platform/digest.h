// SHA-256 digests and random UUIDs.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

using Sha256Digest = std::array<uint8_t, 32>;

// The SHA-256 digest of `bytes`.
Sha256Digest sha256(std::string_view bytes);

// A new random UUID in its upper-case text form, 8-4-4-4-12 hex digits.
std::string newUuidString();

}  // namespace platform
