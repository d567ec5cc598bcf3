// UTF-8 <-> UTF-16 for the Windows calls. The program runs with UTF-8 as its code page (its
// manifest), so the C library's narrow file and environment calls take the same UTF-8 text.
#pragma once

#include <winsock2.h>  // before windows.h, which would bring the older winsock.h
#include <windows.h>

#include <string>
#include <string_view>

namespace tavlo {

inline std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

inline std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// The system's message for a Windows error code, in one line, in the user's display language
// when the system has the message in it; else in the language the system picks (language 0:
// the thread's, the user's, the system's, then English); else "Windows hatası <code>".
inline std::string windowsErrorText(DWORD code) {
  std::string out;
  for (LANGID language : {GetUserDefaultUILanguage(), LANGID(0)}) {
    wchar_t* buf = nullptr;
    DWORD n =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, language, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    out = n ? narrow(std::wstring_view(buf, n)) : std::string();
    if (buf) LocalFree(buf);
    if (!out.empty()) break;
  }
  // One line: the system ends its messages with ".\r\n"; a few hold line breaks inside.
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  return out.empty() ? "Windows hatası " + std::to_string(code) : out;
}

}  // namespace tavlo
