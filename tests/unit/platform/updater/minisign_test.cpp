/*
 * Checks the minisign reader and verifier against keys and signatures made by the real minisign
 * tool. The suite's setup signs one 3003-byte package in a temporary folder five ways: prehashed
 * with tab-separated fields, legacy with a version that has a v, with no version field, for
 * another version, and with a second key. Each table case reads the key, reads the signature,
 * verifies, then checks the signed version, in that order, and keeps the first error. Further
 * tests cover what a signature file may end with, the streamed hash, and the version rule on its
 * own.
 */
#include "platform/updater/minisign.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, since no bytes are inserted.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The functions under test take the base64 of a whole file's text, so every key and signature
// passes through here first. The glib buffer is copied out before it is freed.
std::string b64(std::string_view bytes) {
  gchar* s = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(s);
  g_free(s);
  return out;
}

// Keys and signatures made by the real minisign tool, once for the suite.
class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A char array, because mkdtemp writes the folder's name over the XXXXXX.
    char tmpl[] = "/tmp/obx-minisign-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const std::string d = dir_.string();
    // 3000 bytes and "end": 3003 bytes in all, so the streamed test's 1000-byte chunks end with a
    // short one of 3.
    std::ofstream(dir_ / "pkg", std::ios::binary) << std::string(3000, 'p') << "end";
    // set -e ends the script at the first failing command. printf turns \t into real tabs, so
    // those comments have tab-separated fields, while nover.sig's space leaves no version field.
    // -l makes the legacy, not prehashed, signature.
    const std::string script =
        "set -e; cd '" + d +
        "'; "
        "minisign -G -W -p a.pub -s a.key >/dev/null; "
        "minisign -G -W -p b.pub -s b.key >/dev/null; "
        "minisign -S -s a.key -m pkg -x pre.sig -t \"$(printf "
        "'timestamp:1\\tfile:pkg\\tversion:0.5.0')\" "
        ">/dev/null; "
        "minisign -S -l -s a.key -m pkg -x legacy.sig -t \"$(printf 'file:pkg\\tversion:v0.5.0')\" "
        ">/dev/null; "
        "minisign -S -s a.key -m pkg -x nover.sig -t 'timestamp:1 file:pkg' >/dev/null; "
        "minisign -S -s a.key -m pkg -x other.sig -t \"$(printf 'version:0.6.0')\" >/dev/null; "
        "minisign -S -s b.key -m pkg -x b.sig -t \"$(printf 'version:0.5.0')\" >/dev/null";
    ASSERT_EQ(std::system(script.c_str()), 0) << "the minisign tool is needed for these tests";
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static std::string file(const char* name) { return read_file(dir_ / name); }
  static inline fs::path dir_;
};

TEST_F(Minisign, VerifiesWhatTheToolSignedAndRefusesEveryAlteration) {
  const std::string pkg = file("pkg");
  const std::string key_a = b64(file("a.pub"));
  const std::string pre = b64(file("pre.sig"));
  std::string edited_comment = file("pre.sig");
  // "timestamp:1" is 11 characters; changing it in the trusted comment line breaks the signature
  // over that comment.
  edited_comment.replace(edited_comment.find("timestamp:1"), 11, "timestamp:2");
  std::string flipped_alg = file("legacy.sig");  // a legacy signature relabelled as prehashed
  {
    // The second line is decoded, one byte of its algorithm label is overwritten, and it is
    // encoded back in place, so the file keeps its shape and only the label changes.
    const size_t line2 = flipped_alg.find('\n') + 1;
    const size_t end = flipped_alg.find('\n', line2);
    gsize n = 0;
    guchar* raw = g_base64_decode(flipped_alg.substr(line2, end - line2).c_str(), &n);
    raw[1] = 'D';
    flipped_alg.replace(line2, end - line2, b64(std::string(reinterpret_cast<char*>(raw), n)));
    g_free(raw);
  }
  // Only the key's base64 line, without its comment line: the reader must refuse it, since it
  // expects the base64 of the whole file.
  const std::string bare_key_line = [&] {
    const std::string k = file("a.pub");
    const size_t line2 = k.find('\n') + 1;
    return k.substr(line2, k.find('\n', line2) - line2);
  }();

  struct Case {
    const char* name;
    std::string key, sig, data, offered;
    const char* error;  // a part of the failure's text; null: accepted
  };
  const std::vector<Case> cases = {
      {"prehashed", key_a, pre, pkg, "0.5.0", nullptr},
      {"legacy, signed version with a v", key_a, b64(file("legacy.sig")), pkg, "v0.5.0", nullptr},
      {"no version field binds nothing", key_a, b64(file("nover.sig")), pkg, "9.9.9", nullptr},
      {"another key", b64(file("b.pub")), pre, pkg, "0.5.0", "another key"},
      {"signed by another key", key_a, b64(file("b.sig")), pkg, "0.5.0", "another key"},
      {"tampered package", key_a, pre, pkg + "x", "0.5.0", "Signature verification failed"},
      {"tampered package, legacy", key_a, b64(file("legacy.sig")), "x" + pkg, "0.5.0",
       "Signature verification failed"},
      {"algorithm byte flipped", key_a, b64(flipped_alg), pkg, "0.5.0",
       "Signature verification failed"},
      {"truncated signature", key_a, pre.substr(0, pre.size() / 2), pkg, "0.5.0", "signature"},
      {"signature not base64", key_a, "not base64!", pkg, "0.5.0", "not valid base64"},
      {"signature with a line break", key_a, pre.substr(0, 20) + "\n" + pre.substr(20), pkg,
       "0.5.0", "not valid base64"},
      {"edited trusted comment", key_a, b64(edited_comment), pkg, "0.5.0", "tampered"},
      {"signed for another version", key_a, b64(file("other.sig")), pkg, "0.5.0",
       "The update was signed for version 0.6.0 but the update endpoint announced version 0.5.0. "
       "The endpoint response may have been tampered with to force installing a different "
       "release."},
      {"key given as the bare key line", bare_key_line, pre, pkg, "0.5.0", "public key"},
      {"key not base64", "RWT???", pre, pkg, "0.5.0", "public key is not valid base64"},
  };
  // Both reads run before either result is checked, but a key error is reported ahead of a
  // signature error. Expected errors are matched as parts of the text, so the full sentence in the
  // other-version case must appear as a whole.
  for (const auto& c : cases) {
    std::string error;
    auto key = read_minisign_key(c.key);
    auto sig = read_minisign_signature(c.sig);
    if (!key) {
      error = key.error();
    } else if (!sig) {
      error = sig.error();
    } else if (auto v = verify_minisign(*key, *sig, c.data); !v) {
      error = v.error();
    } else if (auto t = check_signed_version(sig->trusted_comment, c.offered); !t) {
      error = t.error();
    }
    if (c.error == nullptr)
      EXPECT_EQ(error, "") << c.name;
    else
      EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
  }
}

// What follows the four lines: blank lines, as a pipeline that appends a line feed leaves them,
// verify as they do with the tool; anything else, and a blank line among the four, is refused.
TEST_F(Minisign, BlankLinesAfterTheFourthAreIgnoredAsTheToolIgnoresThem) {
  const std::string pkg = file("pkg");
  const auto key = read_minisign_key(b64(file("a.pub")));
  ASSERT_TRUE(key);
  const std::string sig = file("pre.sig");
  ASSERT_TRUE(sig.ends_with("\n"));
  std::string crlf;
  // Each line feed becomes CR LF, including the last one.
  for (char c : sig) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const std::string no_final = sig.substr(0, sig.size() - 1);
  // The start of the second line, where an empty line is put in among the four.
  const size_t line2 = sig.find('\n') + 1;
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"as the tool wrote it", sig, true},
      {"without the final line feed", no_final, true},
      {"an extra empty last line", sig + "\n", true},
      {"CR LF lines and an extra empty one", crlf + "\r\n", true},
      {"several empty lines", sig + "\n\n\n\n", true},
      {"a last blank line without its line feed", sig + "\n\r", true},
      {"lines of spaces and tabs", sig + "   \n\t\n \t \r\n", true},
      {"text after the fourth line", sig + "more\n", false},
      {"text after a blank line", sig + "\n\nmore", false},
      {"a fifth line that repeats the fourth",
       sig + sig.substr(sig.rfind('\n', sig.size() - 2) + 1), false},
      {"a line of other white space", sig + "\v\f\n", false},
      {"a NUL on the line after", sig + std::string(1, '\0') + "\n", false},
      {"an empty line before the first", "\n" + sig, false},
      {"an empty line among the four", sig.substr(0, line2) + "\n" + sig.substr(line2), false},
  };
  for (const auto& c : cases) {
    // Each text goes in as base64, just as a file's contents would.
    auto read = read_minisign_signature(b64(c.text));
    if (!c.accepted) {
      ASSERT_FALSE(read) << c.name;
      // Every refused text gives the same message, whatever made it fail.
      EXPECT_EQ(read.error(), "the signature is not a minisign signature file") << c.name;
      continue;
    }
    ASSERT_TRUE(read) << c.name << ": " << read.error();
    EXPECT_EQ(read->trusted_comment, "timestamp:1\tfile:pkg\tversion:0.5.0") << c.name;
    EXPECT_TRUE(verify_minisign(*key, *read, pkg)) << c.name;
    // What this reader takes, the tool takes too.
    std::ofstream(dir_ / "case.sig", std::ios::binary) << c.text;
    const std::string tool = "minisign -V -q -p '" + (dir_ / "a.pub").string() + "' -m '" +
                             (dir_ / "pkg").string() + "' -x '" + (dir_ / "case.sig").string() +
                             "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(tool.c_str()), 0) << c.name << ": the tool refuses it";
  }
}

TEST_F(Minisign, PrehashedCheckTakesTheStreamedHash) {
  const std::string pkg = file("pkg");
  auto key = read_minisign_key(b64(file("a.pub")));
  auto sig = read_minisign_signature(b64(file("pre.sig")));
  ASSERT_TRUE(key && sig);
  EXPECT_TRUE(sig->prehashed);
  MinisignHasher h;
  // Offsets 0, 1000, 2000 and 3000; substr clamps the last chunk to the 3 bytes that remain. The
  // streamed hash must match what the signature was made over.
  for (size_t i = 0; i < pkg.size(); i += 1000) h.update(std::string_view(pkg).substr(i, 1000));
  EXPECT_TRUE(verify_minisign_prehashed(*key, *sig, h.finish()));
  MinisignHasher other;
  // Without its first byte the package hashes differently, so the check must fail.
  other.update(pkg.substr(1));
  EXPECT_FALSE(verify_minisign_prehashed(*key, *sig, other.finish()));
  auto legacy = read_minisign_signature(b64(file("legacy.sig")));
  ASSERT_TRUE(legacy);
  EXPECT_FALSE(legacy->prehashed);
}

TEST(CheckSignedVersion, ComparesTheVersionField) {
  struct Case {
    const char* comment;
    const char* offered;
    bool ok;
  };
  // A signature with no tab-separated version field accepts any offered version, and so does an
  // empty comment. Otherwise the signed value, with leading v's dropped, must match the offered
  // one exactly.
  const std::vector<Case> cases = {
      {"version:0.5.0", "0.5.0", true},
      {"timestamp:1\tversion:vv0.5.0\tfile:x", "v0.5.0", true},
      {"version:0.5.0+1", "0.5.0", false},  // build metadata is part of what was signed
      {"version:0.5.0-rc.1", "0.5.0", false},
      {"version:0.5", "0.5", true},  // neither parses: compared as text
      {"version:0.5", "0.5.0", false},
      {"timestamp:1 version:0.6.0", "0.5.0", true},  // not a tab-separated field: no version
      {"xversion:0.6.0", "0.5.0", true},
      {"", "0.5.0", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_signed_version(c.comment, c.offered).ok(), c.ok)
        << c.comment << " / " << c.offered;
}

}  // namespace
}  // namespace platform
