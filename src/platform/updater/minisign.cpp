/*
 * Reads minisign public keys and signature files with libsodium, and checks Ed25519 signatures
 * over a file or over its BLAKE2b-512 hash. The whole key or signature text is first
 * base64-decoded. It is then split into lines, and the payload lines are base64 again.
 * Verification matches key ids first. It then checks the signature over the data, or over its hash
 * for the "ED" form. Last, it checks the global signature over the signature bytes followed by the
 * trusted comment. check_signed_version compares the trusted comment's version field with the
 * version a feed announced.
 */
#include "platform/updater/minisign.h"

#include <sodium.h>

#include <cstdio>
#include <optional>
#include <vector>

#include "platform/base/semver.h"

namespace platform {
namespace {

// Fails the build if libsodium's BLAKE2b state grows past 384 bytes. MinisignHasher keeps that
// state in its own byte storage and casts it back on each call.
static_assert(sizeof(crypto_generichash_blake2b_state) <= 384);

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Strict base64: the standard alphabet with padding, no white space, nothing after the end.
std::optional<std::string> decode_base64(std::string_view text) {
  // Room for the largest result with a margin. Example: 8 characters allow 9 bytes, and at most 6
  // are written.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  // No characters are skipped (the ignore set is null), and any text left after the decoded part
  // is rejected.
  if (end != text.data() + text.size()) return std::nullopt;
  out.resize(len);
  return out;
}

// Takes the next line off `s`: a line feed ends it, and a CR before the line feed belongs to the
// ending. A final line feed ends the last line.
std::string_view next_line(std::string_view& s) {
  const size_t nl = s.find('\n');
  std::string_view line = s.substr(0, nl);
  s.remove_prefix(nl == std::string_view::npos ? s.size() : nl + 1);
  // Only one CR directly before the line feed is dropped. A CR elsewhere stays in the line.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// At most the first `count` lines of a minisign file, taken off `s`: the rest is not split, so a
// file of countless lines takes no memory.
std::vector<std::string_view> take_lines(std::string_view& s, size_t count) {
  std::vector<std::string_view> lines;
  while (!s.empty() && lines.size() < count) lines.push_back(next_line(s));
  return lines;
}

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t") == std::string_view::npos;
}

std::string hex_id(const std::array<uint8_t, 8>& id) {
  // Minisign shows the id as a little-endian 64-bit number.
  std::string out;
  char buf[3];
  // The bytes are printed from last to first. Example: the id 01 02 03 04 05 06 07 08 shows as
  // 0807060504030201.
  for (size_t i = id.size(); i-- > 0;) {
    std::snprintf(buf, sizeof buf, "%02X", id[i]);
    out += buf;
  }
  return out;
}

std::string_view strip_v(std::string_view s) {
  while (!s.empty() && s.front() == 'v') s.remove_prefix(1);
  return s;
}

// Both checks must pass. The second binds the trusted comment to this exact signature, so a
// comment cannot be swapped onto another signature.
Result<void> check_rest(const MinisignKey& key, const MinisignSignature& sig,
                        const unsigned char* signed_data, size_t signed_len) {
  if (crypto_sign_verify_detached(sig.signature.data(), signed_data, signed_len,
                                  key.public_key.data()) != 0)
    return fail("Signature verification failed");
  // The globally signed message is the 64 signature bytes followed by the trusted comment's text.
  std::string global(sig.signature.begin(), sig.signature.end());
  global += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.public_key.data()) != 0)
    return fail("Signature verification failed: the trusted comment has been tampered with");
  return {};
}

}  // namespace

Result<MinisignKey> read_minisign_key(std::string_view text) {
  if (!sodium_ready()) return fail("the signature library could not be initialised");
  const auto file = decode_base64(text);
  if (!file) return fail("the public key is not valid base64");
  std::string_view rest = *file;
  const auto lines = take_lines(rest, 2);
  // `rest` must be empty, so nothing may follow the key line. One line feed after it is consumed
  // by next_line, but a second one fails.
  if (lines.size() != 2 || !rest.empty() || !lines[0].starts_with(kUntrusted))
    return fail("the public key is not a minisign public key file");
  const auto raw = decode_base64(lines[1]);
  // 42 bytes: the two-byte "Ed" tag, the 8-byte key id, then the 32-byte Ed25519 public key.
  if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed")
    return fail("the public key is not a valid minisign Ed25519 key");
  MinisignKey key;
  std::copy(raw->begin() + 2, raw->begin() + 10, key.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), key.public_key.begin());
  return key;
}

Result<MinisignSignature> read_minisign_signature(std::string_view text) {
  if (!sodium_ready()) return fail("the signature library could not be initialised");
  const auto file = decode_base64(text);
  if (!file) return fail("the signature is not valid base64");
  std::string_view rest = *file;
  const auto lines = take_lines(rest, 4);
  // The minisign tool reads four lines and nothing after them: a file that a release pipeline
  // ended with another line feed must still verify. Only blank lines (spaces and tabs at most)
  // may follow, so that a signature file carries nothing that is not checked.
  bool only_blank_after = true;
  while (only_blank_after && !rest.empty()) only_blank_after = is_blank(next_line(rest));
  if (lines.size() != 4 || !only_blank_after || !lines[0].starts_with(kUntrusted) ||
      !lines[2].starts_with(kTrusted))
    return fail("the signature is not a minisign signature file");
  const auto raw = decode_base64(lines[1]);
  // 74 bytes: the two-byte algorithm tag, the 8-byte key id, then the 64-byte signature.
  if (!raw || raw->size() != 74) return fail("the signature is not a valid minisign signature");
  MinisignSignature sig;
  const std::string_view alg = std::string_view(*raw).substr(0, 2);
  // "ED" marks a signature over the file's BLAKE2b-512 hash. "Ed" marks one over the raw bytes.
  if (alg == "ED")
    sig.prehashed = true;
  else if (alg != "Ed")
    return fail("the signature uses an unknown algorithm");
  std::copy(raw->begin() + 2, raw->begin() + 10, sig.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), sig.signature.begin());
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  const auto global = decode_base64(lines[3]);
  if (!global || global->size() != 64) return fail("the signature's global signature is not valid");
  std::copy(global->begin(), global->end(), sig.global_signature.begin());
  return sig;
}

Result<void> check_minisign_key_id(const MinisignKey& key, const MinisignSignature& sig) {
  if (!sodium_ready()) return fail("the signature library could not be initialised");
  if (key.key_id != sig.key_id)
    return fail("The signature was made with another key (key id " + hex_id(sig.key_id) +
                ", the public key's is " + hex_id(key.key_id) + ")");
  return {};
}

MinisignHasher::MinisignHasher() {
  (void)sodium_ready();
  // An unkeyed BLAKE2b with a 64-byte output. update may be called any number of times before
  // finish.
  crypto_generichash_blake2b_init(
      reinterpret_cast<crypto_generichash_blake2b_state*>(state_.data()), nullptr, 0, 64);
}

void MinisignHasher::update(std::string_view piece) {
  crypto_generichash_blake2b_update(
      reinterpret_cast<crypto_generichash_blake2b_state*>(state_.data()),
      reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
}

std::array<uint8_t, 64> MinisignHasher::finish() {
  std::array<uint8_t, 64> out{};
  crypto_generichash_blake2b_final(
      reinterpret_cast<crypto_generichash_blake2b_state*>(state_.data()), out.data(), out.size());
  return out;
}

Result<void> verify_minisign(const MinisignKey& key, const MinisignSignature& sig,
                             std::string_view file) {
  if (auto r = check_minisign_key_id(key, sig); !r) return r;
  // For the "ED" form the whole file is hashed in one piece here. verify_minisign_prehashed is for
  // callers that hashed it in pieces.
  if (sig.prehashed) {
    MinisignHasher h;
    h.update(file);
    const auto hash = h.finish();
    return check_rest(key, sig, hash.data(), hash.size());
  }
  return check_rest(key, sig, reinterpret_cast<const unsigned char*>(file.data()), file.size());
}

Result<void> verify_minisign_prehashed(const MinisignKey& key, const MinisignSignature& sig,
                                       const std::array<uint8_t, 64>& file_hash) {
  if (auto r = check_minisign_key_id(key, sig); !r) return r;
  // A hash cannot verify a signature made over raw bytes, so the "Ed" form is refused here.
  if (!sig.prehashed) return fail("the signature is not a prehashed one");
  return check_rest(key, sig, file_hash.data(), file_hash.size());
}

Result<void> check_signed_version(std::string_view trusted_comment, std::string_view offered) {
  std::string_view rest = trusted_comment;
  std::optional<std::string_view> signed_version;
  while (true) {
    // The trusted comment is split on tabs. The first field starting with "version:" is used and
    // later ones are ignored.
    const size_t tab = rest.find('\t');
    const std::string_view field = rest.substr(0, tab);
    if (field.starts_with("version:")) {
      signed_version = strip_v(field.substr(8));
      break;
    }
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  // A comment with no version field is accepted, so the version is then not checked here.
  if (!signed_version) return {};
  const std::string_view want = strip_v(offered);
  const auto a = parse_semver(*signed_version);
  const auto b = parse_semver(want);
  // When both sides parse as semantic versions, they are compared including build metadata.
  // Otherwise the texts must match exactly. Example: "version:v1.2.0" against an offered "1.2.0"
  // matches once the 'v' is stripped.
  const bool same = (a && b) ? compare_semver_with_build(*a, *b) == 0 : *signed_version == want;
  if (same) return {};
  return fail("The update was signed for version " + std::string(*signed_version) +
              " but the update endpoint announced version " + std::string(want) +
              ". The endpoint response may have been tampered with to force installing a "
              "different release.");
}

}  // namespace platform
