// QR codes for the panel: the pairing page and the phone app's store page.
#pragma once

#include <string>

namespace tavlo {

// The QR code (level M) of `text` as one line of SVG, each module one unit of the view box with
// a 4-module quiet zone; "" when the text cannot be encoded. Thread-safe.
std::string qrSVG(const std::string& text);

}  // namespace tavlo
