// Secret store on Windows: generic credentials of the user's credential store, named
// "VarnitelTavlo/<name>", kept on this computer (not roamed to others).
#include <winsock2.h>
#include <windows.h>
#include <wincred.h>

#include "base/wide_windows.h"
#include "cloud/secrets.h"

namespace tavlo {
namespace {

std::wstring targetName(const std::string& name) { return widen("VarnitelTavlo/" + name); }

}  // namespace

Result<> setSecret(const std::string& name, const std::string& value) {
  if (value.empty()) return fail("boş");
  // The limit is 2560 bytes; a longer value is refused before the store is touched, so an earlier
  // secret stays.
  if (value.size() > CRED_MAX_CREDENTIAL_BLOB_SIZE) return fail("gizli bilgi kimlik bilgisi deposuna sığmıyor");
  std::wstring target = targetName(name);
  std::wstring user = L"Varnitel";
  // The structure only borrows pointers into target, user and value, so all three must outlive
  // CredWriteW. An existing credential of the same name and type is replaced.
  CREDENTIALW c{};
  c.Flags = 0;
  c.Type = CRED_TYPE_GENERIC;
  c.TargetName = target.data();
  c.CredentialBlobSize = static_cast<DWORD>(value.size());
  c.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(value.data()));
  c.Persist = CRED_PERSIST_LOCAL_MACHINE;
  c.UserName = user.data();
  if (!CredWriteW(&c, 0)) return fail("kimlik bilgisi yazılamadı: " + windowsErrorText(GetLastError()));
  return {};
}

std::string getSecret(const std::string& name) {
  PCREDENTIALW c = nullptr;
  // Any read failure, not just a missing credential, comes back as "".
  if (!CredReadW(targetName(name).c_str(), CRED_TYPE_GENERIC, 0, &c)) return {};
  std::string out;
  if (c->CredentialBlob && c->CredentialBlobSize > 0) {
    // Copied by length, since the blob is stored without a terminator, and before CredFree
    // releases the memory it lies in.
    out.assign(reinterpret_cast<const char*>(c->CredentialBlob), c->CredentialBlobSize);
  }
  CredFree(c);
  return out;
}

void deleteSecret(const std::string& name) { CredDeleteW(targetName(name).c_str(), CRED_TYPE_GENERIC, 0); }

}  // namespace tavlo
