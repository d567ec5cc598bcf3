// The TLS client context of the hub's connections to the printers' cameras (RTSPS, the chamber
// camera). Made at first use and kept for the process; safe from any thread.
#pragma once

#include <boost/asio/ssl/context.hpp>

namespace tavlo {

// Checks no certificate: printers present their own, with nothing to check them against.
boost::asio::ssl::context& printerTlsContext();

}  // namespace tavlo
