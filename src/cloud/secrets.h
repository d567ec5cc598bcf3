// The secret store: small named secrets (the account's refresh token) kept outside the settings.
// On Windows: the credential store (secrets_windows.cpp), generic credentials "VarnitelTavlo/<name>".
// On Linux: the desktop's Secret Service (libsecret) when one answers on the session bus, under
// the attributes {"application": "VarnitelTavlo", "name": "VarnitelTavlo/<name>"}; otherwise a
// file "secret_<name>" in the data folder, readable by the current user only (0600).
// A deletion or a store the Secret Service could not take (no session bus in that run, or it did
// not answer) leaves "secret_<name>.keyring-stale": a keyring copy is then not believed until the
// keyring has confirmed it holds nothing or has taken a new value.
// Thread-safe; calls block for at most a few seconds (the Secret Service calls carry a deadline).
#pragma once

#include <string>

#include "base/error.h"

namespace tavlo {

// An empty value is refused with "boş" and changes nothing.
Result<> setSecret(const std::string& name, const std::string& value);
// The stored value, or "" when there is none.
std::string getSecret(const std::string& name);
// Removes the secret wherever it is kept; a missing secret is fine.
void deleteSecret(const std::string& name);

}  // namespace tavlo
