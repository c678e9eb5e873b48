#pragma once
// minisign signatures (Ed25519 through libsodium): the public key of the update signer
// and the detached signature of a downloaded file.
//
// Both are accepted in the two written forms in use: the text of the minisign file
// itself, or that text encoded once more in base64 (how update manifests carry them).
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/expected.h"

namespace qm::shell {

struct MinisignError {
  std::string message;
};
template <class T>
using MinisignResult = platform::Expected<T, MinisignError>;

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the file's BLAKE2b-512 is signed, "Ed": the file itself
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  std::array<unsigned char, 64> global_signature{};
};

MinisignResult<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
MinisignResult<MinisignSignature> parse_minisign_signature(std::string_view text);

// Checks the signature of `file` and of its trusted comment against `key`.
MinisignResult<void> minisign_verify_file(const MinisignPublicKey& key,
                                          const MinisignSignature& sig,
                                          const std::filesystem::path& file);

// Base64 (standard alphabet, padding optional, white space around ignored).
MinisignResult<std::string> base64_decode(std::string_view text);

}  // namespace qm::shell
