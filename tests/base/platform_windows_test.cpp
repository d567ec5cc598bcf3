// The Windows platform layer: the owner-only data folder, local time, the files' rules (a file
// another program holds), the single-instance claim and the system's error texts.
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/platform.h"
#include "base/wide_windows.h"
#include "support/test_support.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;

// Returns a path such as ...\Temp\tavlo-test-1234 without creating it; GetTempPathW already ends
// its result with a backslash. The name is the same for every test in this process, so leftovers
// of a test that stopped early are removed first.
std::string tempRoot() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetTempPathW(MAX_PATH, buf);
  std::string dir = narrow(std::wstring_view(buf, n)) + "tavlo-test-" + std::to_string(GetCurrentProcessId());
  std::filesystem::remove_all(widen(dir));
  return dir;
}

std::wstring currentUserSid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD len = 0;
  // The first call has no buffer and only reports the length needed; the second fills it.
  GetTokenInformation(token, TokenUser, nullptr, 0, &len);
  auto buf = std::make_unique<unsigned char[]>(len);
  GetTokenInformation(token, TokenUser, buf.get(), len, &len);
  CloseHandle(token);
  wchar_t* s = nullptr;
  // The SID lies inside buf, so buf must outlive this call. The text is allocated by Windows and
  // goes back through LocalFree.
  ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.get())->User.Sid, &s);
  std::wstring out = s;
  LocalFree(s);
  return out;
}

// The folder's access list as SDDL ("D:P(A;OICI;FA;;;S-1-...)").
std::wstring folderAccess(const std::string& dir) {
  // dacl points into sd, so only sd is freed. An empty result means the list could not be read.
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  if (GetNamedSecurityInfoW(widen(dir).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                            nullptr, &sd) != ERROR_SUCCESS) {
    return L"";
  }
  wchar_t* text = nullptr;
  ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr);
  std::wstring out = text ? text : L"";
  if (text) LocalFree(text);
  LocalFree(sd);
  return out;
}

// Wine keeps no access list on files: it reports one made from the Unix mode bits, whatever was set.
bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

TEST(DataFolder, FoldersItMakesAreForTheUserAloneAndExistingOnesStayAsTheyAre) {
  if (underWine()) GTEST_SKIP() << "Wine keeps no access list on files; this runs on Windows only";
  std::string root = tempRoot();
  ASSERT_TRUE(CreateDirectoryW(widen(root).c_str(), nullptr));
  std::wstring before = folderAccess(root);
  std::string dir = root + "\\a\\VarnitelTavlo";
  makeOwnerOnlyFolders(dir);
  ASSERT_TRUE(std::filesystem::is_directory(widen(dir)));
  // P cuts the folder off from its parent's entries, and OICI hands the single full-access entry
  // on to files and folders made inside. Any extra entry would change the text and fail the
  // comparison.
  std::wstring want = L"D:P(A;OICI;FA;;;" + currentUserSid() + L")";
  EXPECT_EQ(folderAccess(dir), want);
  EXPECT_EQ(folderAccess(root + "\\a"), want);
  EXPECT_EQ(folderAccess(root), before);

  // Files made inside take the folder's list: the settings and the log are private too.
  ASSERT_TRUE(writeFileAtomic(dir + "\\settings.json", "{}", true));
  EXPECT_EQ(readFileBounded(dir + "\\settings.json", 100), std::optional<std::string>("{}"));
  std::filesystem::remove_all(widen(root));
}

TEST(DataFolder, UnderLocalAppDataUnlessTheHubsVariableSaysOtherwise) {
  std::string root = tempRoot();
  // The C runtime keeps its own copy of the environment, which SetEnvironmentVariableW does not
  // update, so the variable is cleared in both places.
  SetEnvironmentVariableW(L"TAVLO_DATA_DIR", nullptr);
  _wputenv_s(L"TAVLO_DATA_DIR", L"");
  _wputenv_s(L"LOCALAPPDATA", widen(root).c_str());
  // The root does not exist yet, so dataDir has to make it as well as the folder inside. The last
  // part is joined with a forward slash, and the comparison is by text.
  EXPECT_EQ(dataDir(), root + "/VarnitelTavlo");
  EXPECT_TRUE(std::filesystem::is_directory(widen(root + "/VarnitelTavlo")));
  std::filesystem::remove_all(widen(root));
}

TEST(Files, AppendingKeepsTheSizeAndFoldersAreNotFiles) {
  std::string root = tempRoot();
  makeOwnerOnlyFolders(root);
  int64_t size = -1;
  std::FILE* f = openAppendOwnerOnly(root + "\\tavlo.log", &size);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(size, 0);
  std::fputs("line\n", f);
  std::fclose(f);
  f = openAppendOwnerOnly(root + "\\tavlo.log", &size);
  ASSERT_NE(f, nullptr);
  // Five bytes also show that the newline was not widened to "\r\n", which would give 6.
  EXPECT_EQ(size, 5);
  std::fclose(f);
  EXPECT_EQ(readFileBounded(root, 100), std::nullopt);
  EXPECT_FALSE(openRegularFile(root));
  auto fd = openRegularFile(root + "\\tavlo.log");
  ASSERT_TRUE(fd);
  // Windows can refuse to delete a file that is still open, so the handle is closed before the
  // folder is removed.
  closeFile(*fd);
  std::filesystem::remove_all(widen(root));
}

// Holds `path` open as a scanner does: others may go on reading and writing it, never replace or
// delete it.
class Holder {
 public:
  Holder(const std::string& path, std::chrono::milliseconds release)
      : h_(CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                       nullptr)),
        thread_([this, release] {
          std::this_thread::sleep_for(release);
          CloseHandle(h_);
        }) {}
  ~Holder() { thread_.join(); }
  bool Holds() const { return h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
  std::thread thread_;
};

// The settings, the seen keys and the job memory are replaced whole; a scanner holding the old
// file for a moment only delays that, and one that holds it too long leaves the old file whole,
// with a line in the log that says why.
TEST(Files, AReplacementWaitsForAProgramHoldingTheFileAndLogsWhenItGivesUp) {
  test::TempDir dir;
  std::string path = dir.Path() + "\\settings.json", log = dir.Path() + "\\tavlo.log";
  setupLogAt(log);
  ASSERT_TRUE(writeFileAtomic(path, "old", true));
  {
    Holder scanner(path, 400ms);
    ASSERT_TRUE(scanner.Holds());
    auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(writeFileAtomic(path, "new", true));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms) << "replaced while it was held";
  }
  EXPECT_EQ(readFileBounded(path, 100), std::optional<std::string>("new"));
  {
    Holder scanner(path, kReplaceRetryFor + 1500ms);
    EXPECT_FALSE(writeFileAtomic(path, "newer", true));
  }
  EXPECT_EQ(readFileBounded(path, 100), std::optional<std::string>("new"));
  EXPECT_FALSE(std::filesystem::exists(widen(path + ".tmp")));
  std::string logged = test::readFile(log);
  EXPECT_NE(logged.find(path + " yerine yazılamadı, eski hâli kaldı: "), std::string::npos) << logged;
  EXPECT_EQ(logged.find("Windows hatası"), std::string::npos) << "the system's own words: " << logged;
  setupLogAt(dir.Path() + "\\other.log");  // lets go of this folder's log before it is removed
}

// The log's rotation waits for a moment's hold of its older copy too; a long one leaves the log
// growing in place, with one line about it, and every line still written.
TEST(Files, TheLogRotatesPastAShortHoldAndSaysOnceWhenItCannot) {
  test::TempDir dir;
  std::string path = dir.Path() + "\\tavlo.log", older = path + ".1";
  const std::string line(1000, 'x');
  auto fill = [&](RotatingWriter& w) {
    for (int64_t n = 0; n <= RotatingWriter::kRotateBytes; n += 1001) w.Write(line + "\n");
  };
  test::writeFile(older, "an older copy\n");
  {
    RotatingWriter w(path);
    fill(w);
    Holder scanner(older, 300ms);
    ASSERT_TRUE(scanner.Holds());
    w.Write("after a short hold\n");
  }
  EXPECT_GT(std::filesystem::file_size(widen(older)), uintmax_t(RotatingWriter::kRotateBytes));
  EXPECT_EQ(test::readFile(path), "after a short hold\n");

  std::filesystem::remove(widen(path));  // the same count of lines then fills it again
  {
    RotatingWriter w(path);
    fill(w);
    Holder scanner(older, kReplaceRetryFor + 1500ms);
    w.Write("held\n");
    w.Write("still held\n");
  }
  std::string text = test::readFile(path);
  EXPECT_GT(text.size(), size_t(RotatingWriter::kRotateBytes)) << "not rotated";
  size_t note = text.find("Günlük dosyası döndürülemedi: ");
  EXPECT_NE(note, std::string::npos) << text.substr(text.size() - 300);
  EXPECT_EQ(text.find("Günlük dosyası döndürülemedi", note + 1), std::string::npos) << "said once";
  EXPECT_TRUE(text.ends_with("held\nstill held\n")) << text.substr(text.size() - 300);
}

// Two copies of the hub for the same panel port: the first to claim it holds the claim until it
// ends, whatever the other does meanwhile.
TEST(Instance, TheFirstClaimHoldsUntilItsOwnerEnds) {
  int port = test::freePort();
  EXPECT_EQ(waitInstanceGone(port, 0ms), std::optional<bool>(true)) << "nobody holds it yet";
  std::optional<bool> first, second;
  std::thread owner([&] {
    first = claimInstance(port);
    second = claimInstance(port);
    std::this_thread::sleep_for(400ms);
  });  // the owner thread ends: so does its hold, as when the process ends
  auto started = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(waitInstanceGone(port, 50ms), std::optional<bool>(false)) << "held";
  EXPECT_EQ(waitInstanceGone(port, 10s), std::optional<bool>(true));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
  owner.join();
  EXPECT_EQ(first, std::optional<bool>(true));
  EXPECT_EQ(second, std::optional<bool>(false)) << "a second claim for the same port";
  EXPECT_EQ(claimInstance(test::freePort()), std::optional<bool>(true)) << "another port is another hub";
}

TEST(ErrorText, OneLineInTheUsersLanguageOrTheCode) {
  for (DWORD code : {DWORD(ERROR_FILE_NOT_FOUND), DWORD(ERROR_PATH_NOT_FOUND), DWORD(ERROR_SHARING_VIOLATION),
                     DWORD(ERROR_ACCESS_DENIED)}) {
    std::string text = windowsErrorText(code);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_NE(text.back(), '.') << text;
    EXPECT_NE(text, "Windows hatası " + std::to_string(code));
  }
  EXPECT_EQ(windowsErrorText(0x20001234), "Windows hatası 536875572") << "no such message";
  // The user's display language decides, not the thread's locale (which may be another one).
  if (PRIMARYLANGID(GetUserDefaultUILanguage()) != LANG_TURKISH) {
    GTEST_SKIP() << "the user's language here is " << GetUserDefaultUILanguage() << ", not Turkish";
  }
  SetThreadLocale(MAKELCID(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), SORT_DEFAULT));
  SetThreadUILanguage(MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  EXPECT_EQ(windowsErrorText(ERROR_FILE_NOT_FOUND), "Dosya bulunamadı");
}

TEST(LocalTime, OffsetMatchesTheZone) {
  std::time_t now = std::time(nullptr);
  long off = 12345;
  std::tm tm = localTime(now, &off);
  TIME_ZONE_INFORMATION tz{};
  DWORD kind = GetTimeZoneInformation(&tz);
  // Windows counts minutes to add to local time to reach UTC, while off is seconds east of UTC,
  // hence the sign change. Three hours east, Bias is -180 and off is 10800. Zones without daylight
  // saving report neither kind and add 0.
  long bias = tz.Bias + (kind == TIME_ZONE_ID_DAYLIGHT   ? tz.DaylightBias
                         : kind == TIME_ZONE_ID_STANDARD ? tz.StandardBias
                                                         : 0);
  EXPECT_EQ(off, -bias * 60);
  // tm_year counts from 1900, so 120 is the year 2020.
  EXPECT_GE(tm.tm_year, 120);
}

}  // namespace
}  // namespace tavlo
