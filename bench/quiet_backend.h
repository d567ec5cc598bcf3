// The panel's backend for the panel benchmarks: settings of its own and nothing behind it (signed
// in, no printers, no pairing, no update), so what they measure is the panel server alone.
// Status() is an empty hub's; a benchmark that needs a fuller record overrides it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "panel/web.h"

namespace tavlo::bench {

class QuietBackend : public PanelBackend {
 public:
  explicit QuietBackend(std::shared_ptr<Settings> s) : s_(std::move(s)) {}
  Settings& GetSettings() override { return *s_; }
  Record Status() override { return Record{{"version", "0.9.7"}, {"printers", Record::array()}}; }
  bool SignedIn() override { return true; }
  Result<> SignIn(const std::string&, const std::string&) override { return {}; }
  void SignOut() override {}
  void ReloadPrinters() override {}
  Record PairStart() override { return Record{{"state", ""}}; }
  Record PairStatus() override { return Record{{"state", ""}}; }
  std::optional<std::string> UpdateURL() override { return std::nullopt; }

 private:
  std::shared_ptr<Settings> s_;
};

}  // namespace tavlo::bench
