// Printer documents (from the account or the development list) to the watched printer list.
#pragma once

#include <string>
#include <vector>

#include "core/printer.h"
#include "base/record.h"

namespace tavlo {

// Which printers the hub watches, one per identity, sorted by lower-case name. Pure.
std::vector<PrinterInfo> buildPrinterList(const std::vector<Record>& printers, const std::vector<Record>& filamentTypes,
                                          const std::vector<Record>& spools);

// The identity that finds duplicate printer documents.
std::string identity(const Record& printer);

}  // namespace tavlo
