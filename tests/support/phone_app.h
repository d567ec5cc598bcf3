// The phone app as a test peer: tools/phone_app.mjs (the Firebase JS SDK) signed in as a user of
// the test account through the Auth emulator, listening to the user's events and live jobs
// straight on the Cloud Firestore emulator (never through the hub's fault proxy), and writing
// pause, resume and stop requests as the app does.
//
//   PhoneApp phone(account, "a@example.com", "secret123");
//   ASSERT_TRUE(phone.Ready()) << phone.Output();
//   waitUntil([&] { return phone.Events().size() == 2; }, 30s);
//   std::string id = phone.Command("pause", "printer-1");
//
// What it saw is read from its output each time (one JSON line per change, with the wall-clock
// time it saw it in "at", Unix milliseconds). TAVLO_NODE names another Node.js to run it with.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "support/test_account.h"
#include "support/test_support.h"

namespace tavlo::test {

class PhoneApp {
 public:
  PhoneApp(const TestAccount& account, const std::string& email, const std::string& password);
  PhoneApp(const PhoneApp&) = delete;
  PhoneApp& operator=(const PhoneApp&) = delete;

  // Signed in and both listeners have their first snapshot; false when it failed or timed out.
  bool Ready(std::chrono::milliseconds timeout = std::chrono::seconds(90));
  std::string Uid() const;

  // Every line it printed, in order.
  std::vector<Record> Lines() const;
  // The event documents it was told of as added, in the order it saw them: {id, data, at, index}.
  std::vector<Record> Events() const;
  // Event changes other than "added": a phone should never see one (events are never changed).
  std::vector<Record> EventChanges() const;
  // The last live-job data it saw for the printer (an empty object when none).
  Record LiveJob(const std::string& printerID) const;
  // Every live-job state it saw for the printer, in order.
  std::vector<Record> LiveJobs(const std::string& printerID) const;
  // Listener and request failures it reported.
  std::vector<Record> Errors() const;

  // Opens the wake window and writes a request; its document id once written ("" on failure).
  std::string Command(const std::string& action, const std::string& printerID,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The completed request as the phone saw it ({status, error, data}), once the hub wrote it.
  std::optional<Record> CommandResult(const std::string& id) const;

  std::string Output() const { return proc_->Output(); }

 private:
  std::vector<Record> of(const std::string& kind) const;

  std::unique_ptr<ChildProcess> proc_;
};

}  // namespace tavlo::test
