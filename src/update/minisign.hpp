#pragma once

#include "util/fs.hpp"
#include "util/result.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::update {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id {};
    std::array<std::uint8_t, 32> key {};
};

struct Signature {
    bool prehashed { false }; // "ED": the signature covers the BLAKE2b-512 digest of the file; "Ed": the file
    KeyId key_id {};
    std::array<std::uint8_t, 64> signature {};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature {}; // over `signature` followed by the trusted comment
};

// Standard Base64 (padding required); none for any other text.
std::optional<std::string> base64_decode(std::string_view text);

// The configured key: the Base64 of a minisign public-key file (an "untrusted comment:" line, then the key line).
Result<PublicKey> parse_public_key(std::string_view configured);

// The text of a .minisig file: untrusted comment, signature, "trusted comment: ..." and the global signature.
Result<Signature> parse_signature(std::string_view text);

// Checks that `file` was signed by `key`: the key id must match, the signature must verify over the file (or its
// BLAKE2b-512 digest) and the global signature over the signature and the trusted comment. Blocking: reads the
// whole file.
Status verify_file(PublicKey const& key, Signature const& signature, fs::path const& file);

} // namespace tarnwick::update
