/*
 * Parses one message text into a small struct without exceptions: text that is not JSON gives a
 * value that is no object, and a request is filled in only after the members it needs have passed
 * their type checks.
 */
#include "remote/relay_message.h"

#include "base/record.h"

namespace tavlo {

namespace {

// The pointer leads into `m` and lasts only as long as it does, so callers copy the string before
// returning.
const std::string* stringMember(const Record& m, std::string_view key) {
  const Record* v = member(m, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

}  // namespace

RelayRequest parseRelayRequest(std::string_view text) {
  RelayRequest r;
  Record m = Record::parse(text, nullptr, false);
  if (!m.is_object()) return r;
  const std::string* kind = stringMember(m, "t");
  if (!kind) return r;
  if (*kind == "cmd") {
    const std::string* id = stringMember(m, "id");
    const std::string* printer = stringMember(m, "printerId");
    const std::string* action = stringMember(m, "action");
    // What is still kNone here, so an incomplete command reads as no request.
    if (!id || !printer || !action) return r;
    r.What = RelayRequest::Kind::kCommand;
    r.Id = *id;
    r.PrinterId = *printer;
    r.Action = *action;
  } else if (*kind == "cam") {
    const std::string* printer = stringMember(m, "printerId");
    const Record* on = member(m, "on");
    if (!printer || !on || !on->is_boolean()) return r;
    r.What = RelayRequest::Kind::kCamera;
    r.PrinterId = *printer;
    r.On = on->get<bool>();
  } else if (*kind == "reload") {
    r.What = RelayRequest::Kind::kReload;
  }
  return r;
}

RelayAuthAnswer parseRelayAuthAnswer(std::string_view text) {
  Record m = Record::parse(text, nullptr, false);
  return {getString(m, "t") == "ready", getString(m, "code")};
}

}  // namespace tavlo
