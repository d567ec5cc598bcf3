// The Windows secret store: generic credentials in the user's credential store.
#include <winsock2.h>
#include <windows.h>
#include <wincred.h>

#include <gtest/gtest.h>

#include "cloud/secrets.h"

namespace tavlo {
namespace {

const std::string kName = "test_secret_windows";
// The store puts "VarnitelTavlo/" before the secret's name to form the credential's target, so
// this must stay in step with kName or the direct read finds nothing.
const std::wstring kTarget = L"VarnitelTavlo/test_secret_windows";

// The credentials live in the user's store and outlast the process, so each case clears its name
// before and after it runs. SetUp relies on deleteSecret accepting a name that isn't there.
class CredentialStore : public ::testing::Test {
 protected:
  void SetUp() override { deleteSecret(kName); }
  void TearDown() override { deleteSecret(kName); }
};

TEST_F(CredentialStore, StoresAGenericLocalCredentialUnderTheHubsName) {
  ASSERT_TRUE(setSecret(kName, "AMf-token-1"));
  PCREDENTIALW c = nullptr;
  ASSERT_TRUE(CredReadW(kTarget.c_str(), CRED_TYPE_GENERIC, 0, &c));
  EXPECT_EQ(c->Type, DWORD(CRED_TYPE_GENERIC));
  EXPECT_EQ(c->Persist, DWORD(CRED_PERSIST_LOCAL_MACHINE));
  EXPECT_STREQ(c->UserName, L"Varnitel");
  // The blob is a byte count and a pointer with no promised terminator, so the length has to be
  // passed. Eleven bytes come back for this token, which also rules out UTF-16 storage.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(c->CredentialBlob), c->CredentialBlobSize), "AMf-token-1");
  CredFree(c);
  EXPECT_EQ(getSecret(kName), "AMf-token-1");
}

TEST_F(CredentialStore, ReplaceDeleteAndEmptyValues) {
  ASSERT_TRUE(setSecret(kName, "first"));
  ASSERT_TRUE(setSecret(kName, "second"));
  EXPECT_EQ(getSecret(kName), "second");
  // An empty value is refused and leaves the stored one.
  auto empty = setSecret(kName, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message, "boş");
  EXPECT_EQ(getSecret(kName), "second");
  deleteSecret(kName);
  EXPECT_EQ(getSecret(kName), "");
  deleteSecret(kName);  // a missing one is fine
  EXPECT_EQ(getSecret("never_stored"), "");
}

TEST_F(CredentialStore, AValueTooLargeForTheStoreIsRefusedNotCut) {
  // One byte over the limit is the smallest value that must fail. The empty read afterwards shows
  // that no shortened copy was kept.
  std::string big(CRED_MAX_CREDENTIAL_BLOB_SIZE + 1, 'x');
  EXPECT_FALSE(setSecret(kName, big));
  EXPECT_EQ(getSecret(kName), "");
}

}  // namespace
}  // namespace tavlo
