// Minisign signatures, as release packages are signed: an Ed25519 signature
// over the package (or, for the pre-hashed kind, over its BLAKE2b-512 digest),
// plus a global signature that binds the trusted comment to it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace zorva::shell {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers BLAKE2b-512 of the data
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The key as configured: the Base64 text of a public key file (comment line and
// key line), the file's text itself, or its key line alone.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// A signature as a release manifest carries it: the Base64 text of a signature
// file, or the file's text itself. All four lines are required.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Checks the signature of `data` and the trusted comment's global signature.
Result<void> verify_minisign(std::span<const std::uint8_t> data, const MinisignSignature& sig,
                             const MinisignPublicKey& key);

// Parses both and verifies; the error says which step failed.
Result<void> verify_minisign(std::span<const std::uint8_t> data, std::string_view signature_text,
                             std::string_view public_key_text);

}  // namespace zorva::shell
