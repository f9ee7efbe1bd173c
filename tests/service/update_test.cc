#include "service/update.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "config/settings.h"
#include "service/update_integrity.h"
#include "support/command_recorder.h"
#include "support/fake_http_server.h"
#include "support/stdout_capture.h"
#include "support/temp_dir.h"
#include "util/file.h"
#include "util/run_flag.h"
#include "util/signature.h"
#include "util/text.h"

namespace larkspire {
namespace {

// Versions compare by value, then as text; a digest matches only in full, in either case.
TEST(UpdateTest, OfferedVersionsAndDigestsCompareExactly) {
  ASSERT_STREQ(kEdgeVersion, "1.0.1");
  const std::pair<const char*, int> versions[] = {
      {"1.0.2", 1},  {"1.0.1", 0},   {"1.0", -1},   {"2", 1},       {"beta", -1},
      {"1.0.10", 1}, {"0.9.99", -1}, {"v1.0.1", 1}, {"1.0.01", -1}, {"1.0.99999999999999999999", 1},
  };
  for (const auto& [offered, expected] : versions) {
    EXPECT_EQ(CompareVersionText(offered, kEdgeVersion), expected) << offered;
    EXPECT_EQ(CompareVersionText(kEdgeVersion, offered), -expected) << offered;
  }
  TempDir dir;
  WriteFileAtomic(dir / "package", "abc", 0644);
  const std::string digest = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::pair<std::string, bool> digests[] = {
      {" BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD\n", true},
      {"c" + digest.substr(1), false},
      {digest.substr(0, 63), false},
      {digest + "0", false}};
  for (const auto& [offered, matches] : digests) {
    EXPECT_EQ(PackageMatchesSha256(dir / "package", offered), matches) << offered;
  }
  EXPECT_FALSE(PackageMatchesSha256(dir / "missing", digest));
}

// The fake Hub answers the download with the offer itself, which nothing inside can match.
TEST(UpdateTest, AForcedUpdateThatFailsItsChecksRunsNothing) {
  TempDir dir;
  std::filesystem::create_directory(dir / "keys");
  const std::string key =
      "-----BEGIN PRIVATE KEY-----\n"
      "MC4CAQAwBQYDK2VwBCIEIC+w4nq3fh+5gi6m5q6xv4Nshvm/+FizIL5cYdq5SBRt\n"
      "-----END PRIVATE KEY-----\n";
  const std::string signature = R"(,"signature":")" + SignEd25519Base64(key, "other bytes") + "\"";
  const std::string zeros = R"(,"sha256":")" + std::string(64, '0') + "\"";
  const std::string forced = R"("version":"9.0","force":true)";
  const std::tuple<std::string, bool, std::string> cases[] = {
      // offer, key installed, log
      {R"("version":"9.0","force":false)" + signature, true, "Update check OK."},
      {R"("version":")" + std::string(kEdgeVersion) + R"(","force":true)", true,
       "Update check OK."},
      {forced + signature, false, "Forced update refused: no update key installed."},
      {forced, true, "Forced update refused: no valid signature."},
      {forced + zeros + signature, true, "Forced update checksum mismatch."},
      {forced + signature, true, "Forced update refused: no valid signature."},
  };
  for (const auto& [offer, keyInstalled, expected] : cases) {
    SCOPED_TRACE(offer);
    std::filesystem::remove(dir / "keys/update.pem");
    if (keyInstalled) {
      WriteFileAtomic(dir / "keys/update.pem", Ed25519PublicKeyPem(key), 0644);
    }
    const std::string body = R"({"success":true,"data":{"updateAvailable":true,)"
                             R"("downloadUrl":"/package.tar.gz",)" +
                             offer + "}}";
    testing::FakeHttpServer hub(
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    Settings settings;
    settings.serverUrl = hub.Url();
    SaveSettings(dir / "edge.json", settings);
    CommandRecorder commands;
    StdoutCapture console;
    RunUpdateCheck(dir / "edge.json", dir / "keys");
    const std::string log = console.Stop();
    EXPECT_NE(log.find(expected), std::string::npos) << log;
    EXPECT_EQ(commands.Commands(), std::vector<std::string>{});
    EXPECT_TRUE(g_running.load());
  }
}

// The install script for real, with a stand-in systemctl: a program failing --help stays out.
TEST(UpdateTest, InstallScriptReplacesTheExecutableOnlyWithAWorkingOne) {
  TempDir dir;
  const std::string exe = dir / "it's installed/larkspire-edge";  // a path that needs quoting
  for (const auto& [program, installed] :
       {std::pair{"#!/bin/sh\nexit 3\n", false}, std::pair{"#!/bin/sh\nexit 0\n", true}}) {
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_directories(dir / "package/pkg");
    WriteFileAtomic(dir / "bin/systemctl", "#!/bin/sh\necho \"$*\" >>" + dir / "restarts\n", 0755);
    WriteFileAtomic(exe, "old", 0755);
    WriteFileAtomic(dir / "package/pkg/larkspire-edge", program, 0644);
    const std::string install = "PATH=" + dir / "bin:$PATH sh -c " +
                                ShellQuote(BuildInstallScript(dir / "package", exe)) +
                                " 2>/dev/null";
    EXPECT_EQ(std::system(install.c_str()) == 0, installed);
    EXPECT_EQ(ReadFile(exe), installed ? program : "old");
    EXPECT_FALSE(FileExists(exe + ".new"));
  }
  for (int i = 0; i < 100 && ReadFile(dir / "restarts").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // it restarts in the background
  }
  EXPECT_EQ(ReadFile(dir / "restarts"), "restart larkspire-edge\n");
}

}  // namespace
}  // namespace larkspire
