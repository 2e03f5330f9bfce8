/*
 * Checks strict base64 and minisign verification against real temporary files. The fixture makes a
 * key pair and a small installer file for each test; the tests sign that file, read the signature
 * text written beside it, and hand the file, signature and key to the verifier. Refusals are
 * compared by their exact text, so each test also fixes which check fails first.
 */
#include "core/minisign.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/base64.h"
#include "support/minisign_keys.h"
#include "support/test_support.h"

namespace kestrova {
namespace {

using test::MinisignKeys;
using test::TempDir;

void write(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(Base64, StrictRoundTrip) {
  // The last string starts with a NUL, so its length of 3 has to be given or it would be cut to
  // nothing.
  for (std::string s : std::initializer_list<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)})
    EXPECT_EQ(base64_decode(base64_encode(s)), s);
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  // Decoding accepts one spelling per value. "Zg==" is "f", but in "Zh==" the h is 33, binary
  // 100001, and its four unused low bits are not zero, so it is refused.
  for (const char* bad : {"Zm9", "Zm9v\n", "Zm=v", "Zg==Zg==", "Zh==", "Zm9=", "Z!9v", "===="})
    EXPECT_FALSE(base64_decode(bad)) << bad;
}

class Minisign : public ::testing::Test {
 protected:
  TempDir dir;
  MinisignKeys keys{dir.path / "keys"};
  std::filesystem::path file = dir.path / "installer.bin";
  void SetUp() override { write(file, "#!/bin/sh\necho installed\n"); }
  std::string signature() { return MinisignKeys::read(file.string() + ".minisig"); }
};

// "" for a file that verifies, else the failure's text.
std::string failure(const Status& s) { return s ? "" : s.error; }

TEST_F(Minisign, AcceptsHashedAndLegacySignaturesWithEveryKeyForm) {
  for (bool legacy : {false, true}) {
    ASSERT_TRUE(keys.sign(file, legacy));
    std::string sig = signature();
    EXPECT_EQ(failure(minisign_verify_file(file, sig, keys.key_line())), "");
    EXPECT_EQ(failure(minisign_verify_file(file, sig, keys.public_file_text())), "");
    // The third key form is the whole public key file wrapped once more in base64.
    EXPECT_EQ(failure(minisign_verify_file(file, sig, base64_encode(keys.public_file_text()))), "");
    // minisign's own trusted comment names the file it signed.
    auto comment = minisign_trusted_comment(sig, keys.key_line());
    ASSERT_TRUE(comment);
    EXPECT_EQ(minisign_signed_file_name(*comment), "installer.bin");
  }
}

TEST_F(Minisign, RefusesTamperingAndOtherKeys) {
  ASSERT_TRUE(keys.sign(file, false, "release 1"));
  std::string sig = signature();

  write(file, "#!/bin/sh\necho evil\n");
  EXPECT_EQ(failure(minisign_verify_file(file, sig, keys.key_line())), "Signature verification failed");
  // The signed content is put back, so the refusals below come from the key, comment or signature
  // and not from the file.
  write(file, "#!/bin/sh\necho installed\n");

  MinisignKeys other(dir.path / "other");
  EXPECT_EQ(failure(minisign_verify_file(file, sig, other.key_line())), "Signature was made by another key");

  auto comment = minisign_trusted_comment(sig, keys.key_line());
  ASSERT_TRUE(comment);
  EXPECT_EQ(*comment, "release 1");
  // This comment verifies but names no file, which gives an empty name and not an error.
  EXPECT_EQ(minisign_signed_file_name(*comment), "");
  std::string edited = sig;
  edited.replace(edited.find("release 1"), 9, "release 2");
  EXPECT_EQ(failure(minisign_verify_file(file, edited, keys.key_line())),
            "Trusted comment signature verification failed");
  EXPECT_EQ(minisign_trusted_comment(edited, keys.key_line()).error, "Trusted comment signature verification failed");

  EXPECT_EQ(failure(minisign_verify_file(file, "", keys.key_line())), "Invalid signature file");
  EXPECT_EQ(failure(minisign_verify_file(file, sig, "not a key")), "Invalid public key");
  EXPECT_EQ(failure(minisign_verify_file(dir.path / "missing", sig, keys.key_line())), "Failed to read signed file");
}

}  // namespace
}  // namespace kestrova
