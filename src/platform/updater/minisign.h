// Minisign signatures (Ed25519, plain or over the BLAKE2b-512 of the file), read from the
// base64 text of whole minisign files as the update feed and shell.json carry them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/result.h"

namespace platform {

struct MinisignKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> public_key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 of the file
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// `text` is the base64 (standard alphabet, padded, nothing else) of a public-key file: an
// untrusted comment line, then the key line.
Result<MinisignKey> read_minisign_key(std::string_view text);
// `text` is the base64 of a signature file: untrusted comment, signature, trusted comment and
// global signature, one a line.
Result<MinisignSignature> read_minisign_signature(std::string_view text);

// The BLAKE2b-512 of a file, fed piece by piece, for prehashed signatures.
class MinisignHasher {
 public:
  MinisignHasher();
  void update(std::string_view piece);
  std::array<uint8_t, 64> finish();

 private:
  alignas(64) std::array<unsigned char, 384> state_{};
};

// Whether the signature was made with this key: its key id is the key's. Needs no file, so it
// can be known before the file is fetched.
Result<void> check_minisign_key_id(const MinisignKey& key, const MinisignSignature& sig);

// Checks the key id, the signature over the file and the global signature over signature and
// trusted comment. `file` is the whole file; for a prehashed signature `file_hash` may be given
// in its place (the BLAKE2b-512 of the file), so the file need not be in memory.
Result<void> verify_minisign(const MinisignKey& key, const MinisignSignature& sig,
                             std::string_view file);
Result<void> verify_minisign_prehashed(const MinisignKey& key, const MinisignSignature& sig,
                                       const std::array<uint8_t, 64>& file_hash);

// A trusted comment's `version:` field (tab-separated fields), leading "v"s removed, must name
// the offered version: equal as semantic versions when both parse, else as text. No such field
// binds nothing and passes.
Result<void> check_signed_version(std::string_view trusted_comment, std::string_view offered);

}  // namespace platform
