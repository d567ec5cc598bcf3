// Phone pairing: the hub asks the maker's pairing service for a short code, shows it (and a QR
// code of the pairing web page) in the panel, and polls the service every 2 s until the phone
// approves, denies or the code expires. On approval it signs in with the custom token it got.
//
// Thread-safety: Start and Status may be called from any task. mu_ (inside the shared core)
// guards every field; no network call is made with it held. Each code has its own poll task,
// which only changes the state while its generation is current, so a superseded task never
// overwrites a newer pairing. The poll tasks run on the process Runtime and hold the core by
// shared pointer; destroying the Pairing ends them at their next step.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/record.h"

namespace tavlo {

// The panel's view of the pairing.
struct PairStatus {
  std::string Code;       // only while "pending"
  std::string Qr;         // SVG text, only while "pending"
  std::string State;      // "", "pending", "approved", "denied", "expired", "error", "unavailable"
  std::string Error;      // user message
  int64_t ExpiresIn = 0;  // whole seconds left, only while "pending"

  // {"state"} always; "code", "qr", "error" left out when empty, "expiresIn" when 0.
  Record ToRecord() const;
};

struct PairingOptions {
  std::string BaseURL;  // "" = VARNITEL_PAIR_URL when set, else the built-in service base
  std::string PageURL;  // "" = the built-in pairing web page
  std::chrono::milliseconds PollEvery{2000};
  std::chrono::milliseconds RequestTimeout{15000};
};

class Pairing {
 public:
  using SignedInFn = std::function<bool()>;
  using SignInFn = std::function<Result<>(const std::string& customToken)>;
  // deviceId and host name go into the start request. signedIn tells whether the hub is signed
  // in already (the poll then stops); signIn signs in with the custom token on approval
  // (the Supervisor's SignInWithCustomToken).
  Pairing(std::string deviceId, std::string hostName, SignedInFn signedIn, SignInFn signIn,
          PairingOptions opt = {});
  ~Pairing();
  Pairing(const Pairing&) = delete;
  Pairing& operator=(const Pairing&) = delete;

  // Reuses a pending code with more than 60 s left, else asks the service for a new one.
  PairStatus Start();
  PairStatus Status();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// What the service's answers say. A body that is not a JSON object reads as an empty object.
Record pairAnswer(const std::string& body);
// The code, poll token and lifetime of a start answer; none when the code or the token is missing.
// A lifetime that is not a positive number of seconds below 1e9 reads as the default (600 s).
struct PairOffer {
  std::string Code;
  std::string PollToken;
  std::chrono::seconds Life{0};
};
std::optional<PairOffer> readPairStart(const Record& answer);
// The verdict of a poll answer: "approved" only with a custom token (returned in `customToken`),
// "denied", or "" (keep polling).
std::string readPairPoll(const Record& answer, std::string& customToken);

// The pairing service base: VARNITEL_PAIR_URL when not empty, else the build setting.
std::string pairServiceURL();
// The pairing web page the QR code points at (the code follows as "?c=").
std::string pairPageURL();

}  // namespace tavlo
