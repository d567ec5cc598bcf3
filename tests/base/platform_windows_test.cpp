// The Windows platform layer: the owner-only data folder, local time, the files' rules.
#include <winsock2.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/files.h"
#include "base/platform.h"
#include "base/wide_windows.h"

namespace tavlo {
namespace {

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
