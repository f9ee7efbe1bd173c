#include "util/signature.h"

#include <gtest/gtest.h>

#include <filesystem>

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
  const std::string package("\x1f\x8b package \0 bytes", 19);
  WriteFileAtomic(dir / "package", package, 0600);
  const std::string good = SignEd25519Base64(kTrustedKey, package);
  EXPECT_FALSE(TrustedKeys::Load(keys).VerifiesFile(dir / "package", good));  // no key at all

  // Beside the key: a non-key, a key others may rewrite and a non-"*.pem".
  WriteFileAtomic(keys + "/a-trusted.pem", Ed25519PublicKeyPem(kTrustedKey), 0644);
  WriteFileAtomic(keys + "/c-junk.pem", "not a key", 0644);
  WriteFileAtomic(keys + "/d-writable.pem", Ed25519PublicKeyPem(kOtherKey), 0664);
  WriteFileAtomic(keys + "/other.pub", Ed25519PublicKeyPem(kOtherKey), 0644);
  const TrustedKeys trusted = TrustedKeys::Load(keys);
  EXPECT_EQ(trusted.size(), 1u);

  std::string flipped = good;
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  const std::pair<std::string, bool> cases[] = {
      {good, true},
      {good.substr(0, 64) + "\r\n" + good.substr(64) + "\n", true},  // wrapped, as tools do
      {SignEd25519Base64(kOtherKey, package), false},
      {SignEd25519Base64(kTrustedKey, package + "x"), false},
      {flipped, false},
  };
  for (const auto& [signature, verifies] : cases) {
    SCOPED_TRACE(signature);
    EXPECT_EQ(trusted.VerifiesFile(dir / "package", signature), verifies);
  }
  EXPECT_FALSE(trusted.VerifiesFile(dir / "absent", good));
}

}  // namespace
}  // namespace larkspire
