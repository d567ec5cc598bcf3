#include <winsock2.h>
#include <windows.h>
#include <objbase.h>
#include <sddl.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "base/log.h"
#include "base/platform.h"
#include "base/wide_windows.h"

namespace tavlo {
namespace {

// "D:P(A;OICI;FA;;;<user>)": a protected access list (nothing inherited from the parent) that
// gives the current user, alone, full access to the folder and everything made in it later.
std::wstring ownerOnlyDescriptor() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD len = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &len);
  std::wstring out;
  auto buf = std::make_unique<unsigned char[]>(len ? len : 1);
  if (len && GetTokenInformation(token, TokenUser, buf.get(), len, &len)) {
    wchar_t* sid = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.get())->User.Sid, &sid)) {
      out = std::wstring(L"D:P(A;OICI;FA;;;") + sid + L")";
      LocalFree(sid);
    }
  }
  CloseHandle(token);
  return out;
}

std::string shellOpen(const std::string& url) {
  // The shell's verbs need COM on the calling thread, apartment-threaded, without OLE1 DDE.
  HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  std::wstring w = widen(url);
  auto rc = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  std::string err;
  if (rc <= 32) err = windowsErrorText(GetLastError() ? GetLastError() : static_cast<DWORD>(rc));
  if (SUCCEEDED(init)) CoUninitialize();
  return err;
}

// rundll32 url.dll,FileProtocolHandler <url>, hidden, not waited for.
void rundllOpen(const std::string& url) {
  std::wstring cmd = L"rundll32.exe url.dll,FileProtocolHandler \"";
  for (wchar_t c : widen(url)) {
    // A quote would end the argument: it never belongs in a URL unescaped.
    if (c == L'"') cmd += L"%22";
    else cmd += c;
  }
  cmd += L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESHOWWINDOW;
  si.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}

}  // namespace

std::string localAppDataDir() {
  const wchar_t* v = _wgetenv(L"LOCALAPPDATA");
  return v ? narrow(v) : std::string();
}

void makeOwnerOnlyFolders(const std::string& dir) {
  std::error_code ec;
  std::filesystem::path p(widen(dir));
  if (std::filesystem::is_directory(p, ec)) return;
  std::filesystem::path parent = p.parent_path();
  if (!parent.empty() && parent != p && parent != p.root_path()) makeOwnerOnlyFolders(narrow(parent.wstring()));
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::wstring sddl = ownerOnlyDescriptor();
  if (!sddl.empty() &&
      ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    sa.lpSecurityDescriptor = sd;
  }
  // Without a descriptor (the user's identity could not be read) the folder is made anyway,
  // with what it inherits: the user's own profile folders are private already.
  CreateDirectoryW(p.c_str(), sa.lpSecurityDescriptor ? &sa : nullptr);
  if (sd) LocalFree(sd);
}

void openBrowser(const std::string& url) {
  // On a thread of its own, with its own COM set-up: callable from any task, the tray's too.
  std::packaged_task<std::string()> task([url] { return shellOpen(url); });
  std::future<std::string> result = task.get_future();
  std::thread(std::move(task)).join();
  std::string err = result.get();
  if (err.empty()) return;
  logf("Tarayıcı açılamadı (%s), rundll32 deneniyor", err.c_str());
  rundllOpen(url);
}

std::string hostName() {
  wchar_t buf[256];
  DWORD n = 256;
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &n)) return "";
  return narrow(std::wstring_view(buf, n));
}

std::tm localTime(std::time_t t, long* utcOffset) {
  std::tm tm{};
  localtime_s(&tm, &t);
  if (utcOffset) {
    std::tm copy = tm;
    // The local fields read as if they were UTC, less the real instant: the zone's offset then.
    *utcOffset = static_cast<long>(_mkgmtime(&copy) - t);
  }
  return tm;
}

// The service edition (and its folder) exists only on Linux.
bool runningAsAdministrator() { return false; }

namespace {
std::wstring instanceName(int port) { return L"Local\\VarnitelTavlo-" + std::to_wstring(port); }
}  // namespace

std::optional<bool> claimInstance(int port) {
  // Owned by the calling (main) thread, which lives as long as the process: the mutex is let go
  // when the process ends however it ends, and a waiter then gets it (waitInstanceGone).
  HANDLE h = CreateMutexW(nullptr, TRUE, instanceName(port).c_str());
  if (!h) return std::nullopt;
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(h);
    return false;
  }
  return true;  // the handle stays open until the process ends
}

std::optional<bool> waitInstanceGone(int port, std::chrono::milliseconds limit) {
  HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, instanceName(port).c_str());
  if (!h) return GetLastError() == ERROR_FILE_NOT_FOUND ? std::optional<bool>(true) : std::nullopt;
  DWORD r = WaitForSingleObject(h, static_cast<DWORD>(limit.count()));
  bool gone = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
  if (gone) ReleaseMutex(h);  // the wait made it ours: let it go at once for the next copy
  CloseHandle(h);
  return gone;
}

void connectStandardStreams() {
  // Handles given by whoever started us (a pipe, a file) are kept as they are.
  if (GetStdHandle(STD_OUTPUT_HANDLE) || GetStdHandle(STD_ERROR_HANDLE)) return;
  if (!AttachConsole(ATTACH_PARENT_PROCESS)) return;
  (void)std::freopen("CONOUT$", "w", stdout);
  (void)std::freopen("CONOUT$", "w", stderr);
}

// Windows does not count sockets against a per-process descriptor limit.
void raiseOpenFileLimit() {}

}  // namespace tavlo
