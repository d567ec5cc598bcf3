// The hub's one log: "tavlo.log" in the data folder, masked for tokens, e-mail addresses and
// passwords, rotated past 2,000,000 bytes with one ".1" copy, and echoed to standard error.
// Thread-safe: lines from any task never interleave.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"

namespace tavlo {

// Writes control characters (C0, DEL, C1, U+2028/9) as \n, \r, \xNN or \uNNNN and bytes that are
// not valid UTF-8 as \xNN; tabs and all other text stay as they are.
std::string escapeControls(std::string_view text);

// Applies the masking rules in order to a whole line.
std::string redact(std::string_view text);

class RotatingWriter {
 public:
  static constexpr int64_t kRotateBytes = 2'000'000;
  // After a rotation that failed (the file held by another program), the next try waits this long.
  static constexpr std::chrono::seconds kRotateRetryAfter{60};

  explicit RotatingWriter(std::string path);
  ~RotatingWriter();
  RotatingWriter(const RotatingWriter&) = delete;
  RotatingWriter& operator=(const RotatingWriter&) = delete;

  // Masks and writes `p`; always reports the full length, whatever happened to the file.
  size_t Write(std::string_view p);

 private:
  Mutex mu_;
  const std::string path_;
  std::FILE* f_ GUARDED_BY(mu_) = nullptr;
  int64_t size_ GUARDED_BY(mu_) = 0;
  std::chrono::steady_clock::time_point rotateAgain_ GUARDED_BY(mu_);
  bool rotateFailing_ GUARDED_BY(mu_) = false;
};

// Opens (lazily) the process log in the data folder. Called first thing by main.
void setupLog();
// Points the process log at another file; for tests and tools.
void setupLogAt(const std::string& path);

// Formats printf-style and writes one line with the local date and time in front.
// The format family logf is checked against: the C99 one, which MinGW names gnu_printf (its
// plain "printf" means the Microsoft runtime's); cmake/mingw-w64.cmake sets it there.
#ifndef TAVLO_PRINTF_FORMAT
#define TAVLO_PRINTF_FORMAT printf
#endif
void logf(const char* format, ...) __attribute__((format(TAVLO_PRINTF_FORMAT, 1, 2)));

}  // namespace tavlo
