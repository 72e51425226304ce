#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kalmora::update {

// A minisign public key: its key id and its Ed25519 key.
struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// `text` is the base64 of a minisign public key file (an untrusted comment line, then the key).
Result<PublicKey> read_public_key(std::string_view text);

// Checks the file open at `fd` (read from its start) against `signature`, the base64 of a
// minisign signature file: the key id must be `key`'s, the Ed25519 signature must hold over the
// file (prehashed with BLAKE2b-512, or the whole file for the legacy form), and the global
// signature over the signature and the trusted comment. The answer is the trusted comment, now
// known to be the key holder's; the error says which check failed.
Result<std::string> verify_file(const PublicKey& key, std::string_view signature, int fd);

}  // namespace kalmora::update
