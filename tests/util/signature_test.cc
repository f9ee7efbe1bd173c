#include "util/signature.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/stdout_capture.h"
#include "support/temp_dir.h"
#include "util/file.h"

namespace larkspire {
namespace {

// Two throw-away Ed25519 keys, as `openssl genpkey -algorithm ed25519` writes them.
const std::string kTrustedKey =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIC+w4nq3fh+5gi6m5q6xv4Nshvm/+FizIL5cYdq5SBRt\n"
    "-----END PRIVATE KEY-----\n";
const std::string kOtherKey =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIGD9NN8ey6Ol3uYZ0re4qKu+4TSHbAsFuHS4NTgCGZIi\n"
    "-----END PRIVATE KEY-----\n";

TEST(TrustedKeysTest, OnlyASignatureOfTheExactBytesByAnInstalledKeyVerifies) {
  TempDir dir;
  const std::string keys = dir / "keys";
  std::filesystem::create_directory(keys);
  StdoutCapture console;
  EXPECT_TRUE(TrustedKeys::Load(keys).empty());
  EXPECT_TRUE(TrustedKeys::Load(dir / "absent").empty());
  EXPECT_FALSE(TrustedKeys::Load(keys).VerifiesFile(dir / "package", ""));

  // Beside the key: a private key, a non-key and a file that is not "*.pem" at all.
  WriteFileAtomic(keys + "/a-trusted.pem", Ed25519PublicKeyPem(kTrustedKey), 0644);
  WriteFileAtomic(keys + "/b-private.pem", kOtherKey, 0600);
  WriteFileAtomic(keys + "/c-junk.pem", "not a key", 0644);
  WriteFileAtomic(keys + "/d-writable.pem", Ed25519PublicKeyPem(kOtherKey), 0666);
  WriteFileAtomic(keys + "/other.pub", Ed25519PublicKeyPem(kOtherKey), 0644);
  const TrustedKeys trusted = TrustedKeys::Load(keys);
  EXPECT_EQ(trusted.size(), 1u);
  const std::string printed = console.Stop();
  EXPECT_NE(printed.find("WARN Update key ignored (not an Ed25519 public key): " + keys +
                         "/b-private.pem"),
            std::string::npos);
  EXPECT_NE(printed.find(keys + "/c-junk.pem"), std::string::npos);
  EXPECT_NE(printed.find("writable by others): " + keys + "/d-writable.pem"), std::string::npos);

  const std::string package("\x1f\x8b package \0 bytes", 19);
  WriteFileAtomic(dir / "package", package, 0600);
  const std::string good = SignEd25519Base64(kTrustedKey, package);
  std::string flipped = good;
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string signature;
    bool verifies;
  } cases[] = {
      {"signed by the trusted key", good, true},
      {"wrapped like `openssl base64`", good.substr(0, 64) + "\n" + good.substr(64) + "\n", true},
      {"signed by another key, even one in a writable file", SignEd25519Base64(kOtherKey, package),
       false},
      {"signature of other bytes", SignEd25519Base64(kTrustedKey, package + "x"), false},
      {"one byte changed", flipped, false},
      {"cut short", good.substr(0, 84) + "==", false},
      {"not base64", std::string(86, '*') + "==", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trusted.VerifiesFile(dir / "package", c.signature), c.verifies);
  }
  EXPECT_FALSE(trusted.VerifiesFile(dir / "absent", good));
  EXPECT_THROW(SignEd25519Base64("not a key", package), std::runtime_error);
}

}  // namespace
}  // namespace larkspire
