// The panel HTTP server on Boost.Beast (kept out of this header: only web.cpp includes Beast).
// One coroutine per connection on its own strand, so one read and one write at most are in
// flight per connection. GETs are answered on the io threads; POSTs run on the blocking pool
// because they may sign in or save settings, except the panel password and setup-code checks,
// which wait their turn at the handler's gate and are hashed on a thread of its own.
//
// Limits: headers within 10 s and at most 32 KiB; a whole request within 30 s; an answer
// written within 30 s; bodies over 64 KiB read as empty and close the connection afterwards.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "panel/panel_handler.h"

namespace tavlo {

// One request read from `bytes` as a connection's first request is read (the same header and
// body limits; an over-limit body reads as BodyTooLarge); none when the bytes hold no whole
// request or break the header limit. For checks of the request reading without a socket.
std::optional<PanelRequest> parsePanelRequest(std::string_view bytes, const std::string& client);

class PanelServer {
 public:
  PanelServer(PanelBackend& backend, PanelOptions opt = {});
  ~PanelServer();  // Stop()
  PanelServer(const PanelServer&) = delete;
  PanelServer& operator=(const PanelServer&) = delete;

  // Binds PanelHost:PanelPort ("::1" listens on both the IPv6 loopback and 127.0.0.1, so the
  // panel URL reaches it) and starts accepting.
  Result<> Listen();
  // Blocks until a listener fails (that error) or Stop (no error).
  Result<> Wait();
  // Closes the listeners and every open connection.
  void Stop();

  PanelHandler& Handler();
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavlo
