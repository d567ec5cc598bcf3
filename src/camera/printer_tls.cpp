#include "camera/printer_tls.h"

namespace tavlo {

boost::asio::ssl::context& printerTlsContext() {
  namespace ssl = boost::asio::ssl;
  // Never destroyed: connections that end during exit may still hold it.
  static ssl::context* ctx = [] {
    auto* c = new ssl::context(ssl::context::tls_client);
    c->set_verify_mode(ssl::verify_none);
    return c;
  }();
  return *ctx;
}

}  // namespace tavlo
