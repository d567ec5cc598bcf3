// The secret store: the file in the data folder (always), and the desktop's Secret Service
// (gnome-keyring on a private session bus, where it can run here).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"
#include "cloud/secrets.h"
#include "support/test_support.h"

namespace tavlo {
namespace {

using test::ChildProcess;
using test::ScopedEnv;
using test::TempDir;

class FileSecrets : public ::testing::Test {
 protected:
  void SetUp() override { setupLogAt(data_ / "tavlo.log"); }
  std::string file() const { return data_ / "secret_firebase_refresh_token"; }

  TempDir data_;
  ScopedEnv dataEnv_{"TAVLO_DATA_DIR", data_.Path()};
  ScopedEnv noBus_{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
};

TEST_F(FileSecrets, StoreReadReplaceDelete) {
  EXPECT_EQ(getSecret("firebase_refresh_token"), "");  // nothing stored reads as empty

  ASSERT_TRUE(setSecret("firebase_refresh_token", "AMf-first-token"));
  EXPECT_EQ(getSecret("firebase_refresh_token"), "AMf-first-token");
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An empty value is refused and leaves the stored one in place.
  auto r = setSecret("firebase_refresh_token", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "boş");
  EXPECT_EQ(getSecret("firebase_refresh_token"), "AMf-first-token");

  ASSERT_TRUE(setSecret("firebase_refresh_token", "second"));
  EXPECT_EQ(getSecret("firebase_refresh_token"), "second");
  EXPECT_EQ(getSecret("other"), "");

  deleteSecret("firebase_refresh_token");
  EXPECT_EQ(getSecret("firebase_refresh_token"), "");
  deleteSecret("firebase_refresh_token");  // a missing secret is fine

  // One log line at the first write says where the token is kept; the token never appears.
  ASSERT_TRUE(setSecret("firebase_refresh_token", "third"));
  std::string log = test::readFile(data_ / "tavlo.log");
  size_t first = log.find("Oturum bilgisi dosyada saklanıyor");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_NE(log.find(file()), std::string::npos);
  EXPECT_EQ(log.find("Oturum bilgisi dosyada saklanıyor", first + 1), std::string::npos) << log;
  for (const char* s : {"AMf-first-token", "second", "third"}) EXPECT_EQ(log.find(s), std::string::npos) << s;
}

TEST_F(FileSecrets, LooseOrForeignFilesAreNotTrusted) {
  // A copy that others could read is tightened when read.
  test::writeFile(file(), "loose");
  ::chmod(file().c_str(), 0644);
  EXPECT_EQ(getSecret("firebase_refresh_token"), "loose");
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A symbolic link planted in its place is neither read nor written through.
  ::unlink(file().c_str());
  test::writeFile(data_ / "elsewhere", "planted");
  ASSERT_EQ(::symlink((data_ / "elsewhere").c_str(), file().c_str()), 0);
  EXPECT_EQ(getSecret("firebase_refresh_token"), "");
  ASSERT_TRUE(setSecret("firebase_refresh_token", "mine"));
  EXPECT_EQ(test::readFile(data_ / "elsewhere"), "planted");
  EXPECT_EQ(getSecret("firebase_refresh_token"), "mine");

  // A secret in a read-only folder cannot be written: an error, not a crash.
  TempDir ro;
  ::chmod(ro.Path().c_str(), 0500);
  ScopedEnv roEnv("TAVLO_DATA_DIR", ro.Path());
  if (::geteuid() != 0) {  // root writes anyway
    EXPECT_FALSE(setSecret("firebase_refresh_token", "x"));
  }
}

TEST_F(FileSecrets, DeadSessionBusFallsBackToTheFile) {
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (data_ / "no-such-bus"));
  ASSERT_TRUE(setSecret("firebase_refresh_token", "via-file"));
  EXPECT_EQ(getSecret("firebase_refresh_token"), "via-file");
  EXPECT_EQ(test::readFile(file()), "via-file");
  deleteSecret("firebase_refresh_token");
  EXPECT_EQ(getSecret("firebase_refresh_token"), "");
}

// gnome-keyring on a bus of our own, with a keyring in a temporary home.
class KeyringSecrets : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/dbus-daemon", "/usr/bin/gnome-keyring-daemon", "/usr/bin/secret-tool"}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    }
    ::mkdir((home_ / "run").c_str(), 0700);
    ::mkdir((home_ / "data").c_str(), 0700);
    bus_ = "unix:path=" + (home_ / "bus");
    env_ = {{"DBUS_SESSION_BUS_ADDRESS", bus_},
            {"HOME", home_.Path()},
            {"XDG_DATA_HOME", home_ / "data"},
            {"XDG_RUNTIME_DIR", home_ / "run"}};
    daemon_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "/usr/bin/dbus-daemon", "--config-file=/usr/share/dbus-1/session.conf", "--address=" + bus_, "--nofork"},
        env_);
    if (!test::waitUntil([&] { return ::access((home_ / "bus").c_str(), F_OK) == 0; }, std::chrono::seconds(10))) {
      GTEST_SKIP() << "no session bus: " << daemon_->Output();
    }
    // --unlock reads the new login keyring's password from standard input.
    keyring_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "printf test-pass | exec /usr/bin/gnome-keyring-daemon --foreground --components=secrets --unlock"},
        env_);
    // Wait for our daemon to own the name; asking libsecret earlier would let the bus start
    // another keyring by activation.
    bool up = test::waitUntil(
        [&] {
          ChildProcess probe({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                              "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
                             env_);
          probe.Wait(std::chrono::seconds(5));
          return probe.Output().find("boolean true") != std::string::npos;
        },
        std::chrono::seconds(20));
    if (!up || !keyring_->Running()) GTEST_SKIP() << "gnome-keyring did not start: " << keyring_->Output();
  }

  std::string toolLookup(const std::string& name) {
    ChildProcess look({"/usr/bin/secret-tool", "lookup", "application", "VarnitelTavlo", "name", "VarnitelTavlo/" + name},
                      env_);
    look.Wait(std::chrono::seconds(10));
    return look.Output();
  }

  TempDir data_;
  TempDir home_;
  ScopedEnv dataEnv_{"TAVLO_DATA_DIR", data_.Path()};
  std::string bus_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<ChildProcess> daemon_;
  std::unique_ptr<ChildProcess> keyring_;
};

TEST_F(KeyringSecrets, KeptInTheSecretServiceNotInAFile) {
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", bus_);
  // A copy left in a file from an earlier run without a keyring goes once the keyring has it.
  test::writeFile(data_ / "secret_firebase_refresh_token", "old-file-copy");
  ::chmod((data_ / "secret_firebase_refresh_token").c_str(), 0600);

  ASSERT_TRUE(setSecret("firebase_refresh_token", "AMf-in-the-keyring"));
  EXPECT_EQ(getSecret("firebase_refresh_token"), "AMf-in-the-keyring");
  EXPECT_EQ(toolLookup("firebase_refresh_token"), "AMf-in-the-keyring");
  EXPECT_NE(::access((data_ / "secret_firebase_refresh_token").c_str(), F_OK), 0);

  auto r = setSecret("firebase_refresh_token", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message, "boş");
  EXPECT_EQ(getSecret("firebase_refresh_token"), "AMf-in-the-keyring");

  ASSERT_TRUE(setSecret("firebase_refresh_token", "replaced"));
  EXPECT_EQ(toolLookup("firebase_refresh_token"), "replaced");

  deleteSecret("firebase_refresh_token");
  EXPECT_EQ(getSecret("firebase_refresh_token"), "");
  EXPECT_EQ(toolLookup("firebase_refresh_token"), "");
}

// A run without the keyring (no session bus, or it timed out) must not leave a sign-out or a
// newer value undone when the keyring answers again in a later run.
TEST_F(KeyringSecrets, KeyringCopyFromAnEarlierRunIsNotBelievedAfterwards) {
  const std::string name = "firebase_refresh_token";
  {
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", bus_);
    ASSERT_TRUE(setSecret(name, "AMf-earlier-account"));
  }
  {
    ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    deleteSecret(name);  // sign-out in a run without the keyring
    EXPECT_EQ(getSecret(name), "");
  }
  {
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", bus_);
    EXPECT_EQ(getSecret(name), "") << "signed in again from the keyring after a sign-out";
    EXPECT_EQ(toolLookup(name), "") << "the keyring copy goes once the keyring answers";
    ASSERT_TRUE(setSecret(name, "AMf-in-the-keyring-again"));
  }
  {
    ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ASSERT_TRUE(setSecret(name, "AMf-newer-in-the-file"));
  }
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", bus_);
  EXPECT_EQ(getSecret(name), "AMf-newer-in-the-file");
  deleteSecret(name);
  EXPECT_EQ(getSecret(name), "");
  EXPECT_EQ(toolLookup(name), "");
}

}  // namespace
}  // namespace tavlo
