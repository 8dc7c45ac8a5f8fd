/*
 * Parses minisign public keys and signatures from text and verifies data against them with
 * libsodium. Either text may be the file itself or the Base64 of the whole file: unwrap_file_text
 * turns the second into the first, lines_of keeps the non-blank lines, and base64_decode accepts a
 * text only if all of it decodes. Verification first compares the 8-byte key ids, then checks the
 * Ed25519 signature over the data, or over its BLAKE2b digest when the signature is prehashed,
 * then checks the global signature over the signature and the trusted comment. Each public entry
 * calls ensure_sodium before any libsodium call.
 */
#include "shell/minisign.hpp"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

namespace zorva::shell {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
// Nothing a real key or signature file holds comes near this; past it the
// text is not one and is not decoded at all.
constexpr std::size_t kMaxText = 64 * 1024;

void ensure_sodium() {
  // A function-local static is initialised once, even with several threads, so sodium_init runs at
  // most once; if it fails, the process aborts because nothing here can work without it.
  static const bool ready = sodium_init() >= 0;
  if (!ready) {
    std::fprintf(stderr, "ZORVA app: internal fault: libsodium could not be initialised\n");
    std::abort();
  }
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Every 4 Base64 characters give at most 3 bytes, plus 3 bytes of slack; a 56-character key line
  // gets 45 bytes of room and writes 42.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

std::string_view trim_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ' ||
                           line.back() == '\t')) {
    line.remove_suffix(1);
  }
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // Blank lines are dropped, but the untrimmed line is kept; callers trim it or strip the '\r'
    // themselves.
    if (!trim_line(line).empty()) lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Configured and published texts are often the Base64 of the whole file, so a
// text that is not a file yet decodes into one is taken as that file.
std::optional<std::string> unwrap_file_text(std::string_view text) {
  text = trim_line(text);
  if (text.starts_with(kUntrusted)) return std::string(text);
  // A multi-line text that is not a file is never read as Base64.
  if (text.find('\n') != std::string_view::npos) return std::nullopt;
  auto decoded = base64_decode(text);
  if (!decoded) return std::nullopt;
  std::string file(decoded->begin(), decoded->end());
  if (!std::string_view(file).starts_with(kUntrusted)) return std::nullopt;
  return file;
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  ensure_sodium();
  if (text.size() > kMaxText) return make_error("the public key is not a minisign key");
  std::string owned;
  std::string_view key_line = trim_line(text);
  // In a file, the key is the second non-blank line, after the untrusted comment; otherwise the
  // trimmed text itself must be the Base64 key line.
  if (auto file = unwrap_file_text(text)) {
    owned = std::move(*file);
    auto lines = lines_of(owned);
    if (lines.size() != 2) return make_error("the public key is not a minisign key file");
    key_line = trim_line(lines[1]);
  }
  auto raw = base64_decode(key_line);
  // 42 bytes: a 2-byte algorithm tag, the 8-byte key id and the 32-byte Ed25519 key.
  if (!raw || raw->size() != 42) return make_error("the public key is not a minisign key");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return make_error("the public key is not an Ed25519 minisign key");
  }
  MinisignPublicKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.key.begin());
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  ensure_sodium();
  if (text.size() > kMaxText) return make_error("the signature is not a minisign signature");
  auto file = unwrap_file_text(text);
  if (!file) return make_error("the signature is not a minisign signature");
  auto lines = lines_of(*file);
  if (lines.size() != 4) return make_error("the signature is not a minisign signature");
  auto raw = base64_decode(trim_line(lines[1]));
  // 74 bytes: a 2-byte algorithm tag ("Ed" plain, "ED" prehashed), the 8-byte key id and the
  // 64-byte signature.
  if (!raw || raw->size() != 74) return make_error("the signature is not a minisign signature");
  MinisignSignature sig;
  if ((*raw)[0] == 'E' && (*raw)[1] == 'd') {
    sig.prehashed = false;
  } else if ((*raw)[0] == 'E' && (*raw)[1] == 'D') {
    sig.prehashed = true;
  } else {
    return make_error("the signature uses an unknown minisign algorithm");
  }
  std::copy(raw->begin() + 2, raw->begin() + 10, sig.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), sig.signature.begin());

  std::string_view trusted = lines[2];
  // Only the '\r' is removed, because the global signature covers the comment's exact bytes, and
  // trimming spaces would make it fail.
  if (!trusted.empty() && trusted.back() == '\r') trusted.remove_suffix(1);
  if (!trusted.starts_with(kTrusted)) {
    return make_error("the signature has no trusted comment");
  }
  sig.trusted_comment = std::string(trusted.substr(kTrusted.size()));
  auto global = base64_decode(trim_line(lines[3]));
  if (!global || global->size() != 64) {
    return make_error("the signature's global signature is malformed");
  }
  std::copy(global->begin(), global->end(), sig.global_signature.begin());
  return sig;
}

Result<void> verify_minisign(std::span<const std::uint8_t> data, const MinisignSignature& sig,
                             const MinisignPublicKey& key) {
  ensure_sodium();
  // The key ids are compared first, so a signature from another key gets its own error rather than
  // a bare mismatch.
  if (sig.key_id != key.key_id) {
    return make_error("the signature was made with another key than the configured one");
  }
  int bad;
  if (sig.prehashed) {
    // The digest is an unkeyed 64-byte BLAKE2b hash of the whole data, and that digest is what the
    // prehashed signature signs.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data.data(), data.size(), nullptr, 0);
    bad = crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(),
                                      key.key.data());
  } else {
    bad =
        crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(), key.key.data());
  }
  if (bad != 0) return make_error("the signature does not match the package");

  // The global message is the 64-byte signature followed by the trusted comment's bytes.
  std::vector<std::uint8_t> global_message(sig.signature.begin(), sig.signature.end());
  global_message.insert(global_message.end(), sig.trusted_comment.begin(),
                        sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), global_message.data(),
                                  global_message.size(), key.key.data()) != 0) {
    return make_error("the signature's trusted comment does not match its global signature");
  }
  return {};
}

Result<void> verify_minisign(std::span<const std::uint8_t> data, std::string_view signature_text,
                             std::string_view public_key_text) {
  // The key is parsed before the signature, so a bad key is reported even when the signature is
  // bad as well.
  auto key = parse_minisign_public_key(public_key_text);
  if (!key) return key.failure();
  auto sig = parse_minisign_signature(signature_text);
  if (!sig) return sig.failure();
  return verify_minisign(data, *sig, *key);
}

}  // namespace zorva::shell
