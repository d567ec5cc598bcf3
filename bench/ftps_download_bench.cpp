// FTPS download throughput of FtpsConn against a real server, for bench/ftps_download_bench.sh,
// which starts vsftpd, sets the variables below and compares with curl on the same file.
//   TAVLO_FTPS_HOST, TAVLO_FTPS_PORT, TAVLO_FTPS_CODE, TAVLO_FTPS_PATH
//   TAVLO_FTPS_STALL_BYTES=whole: every read waits for a full buffer and no stall is watched for,
//   as reads were before a transfer was cut for making no progress (for comparison).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <string>

#include "devices/jobfiles/ftps_conn.h"

namespace {

std::string env(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v && *v ? v : def;
}

std::unique_ptr<tavlo::FtpsConn> connect(benchmark::State& state) {
  tavlo::FtpsOptions o;
  o.Port = std::atoi(env("TAVLO_FTPS_PORT", "990").c_str());
  if (env("TAVLO_FTPS_STALL_BYTES", "") == "whole") {
    o.StallBytes = std::numeric_limits<size_t>::max();
    o.Stall = std::chrono::hours(24);
  }
  auto c = tavlo::ftpsDial(env("TAVLO_FTPS_HOST", "127.0.0.29"), o);
  if (!c) {
    state.SkipWithError(c.error().Message.c_str());
    return nullptr;
  }
  if (auto l = (*c)->Login(env("TAVLO_FTPS_CODE", "31415926")); !l) {
    state.SkipWithError(l.error().Message.c_str());
    return nullptr;
  }
  return std::move(*c);
}

// Into memory, as a 3MF archive is fetched (connection and login included, as curl does them).
void BM_FtpsTransfer(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto c = connect(state);
    if (!c) return;
    auto r = c->Transfer("RETR " + env("TAVLO_FTPS_PATH", "/big.bin"));
    if (!r) {
      state.SkipWithError(r.error().Message.c_str());
      return;
    }
    bytes += r->size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_FtpsTransfer)->Unit(benchmark::kMillisecond)->UseRealTime();

// Streamed and dropped, as a G-code is scanned.
void BM_FtpsStream(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto c = connect(state);
    if (!c) return;
    auto r = c->Stream("RETR " + env("TAVLO_FTPS_PATH", "/big.bin"),
                       [&](tavlo::ByteSource& in) -> tavlo::Result<void> {
                         static char buf[256 * 1024];
                         for (;;) {
                           auto n = in.Read(buf, sizeof buf);
                           if (!n) return std::unexpected(n.error());
                           if (*n == 0) return {};
                           bytes += *n;
                         }
                       });
    if (r.Failure) {
      state.SkipWithError(r.Failure->Message.c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_FtpsStream)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
