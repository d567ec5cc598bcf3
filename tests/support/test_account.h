// The account a hub signs into, as test peers: the Firebase Auth emulator and a project of the
// Cloud Firestore emulator, both pointed at through the environment for the object's life. Both
// use the document database's project, so the hub's TAVLO_FIREBASE_PROJECT_ID, the Auth
// emulator's project and the documents' project are one.
//
//   TestAccount account;
//   ASSERT_TRUE(account.Use());
//   std::string uid = account.Auth.CreateUser("a@example.com", "secret123");
//   account.Docs.Put("users/" + uid + "/printers/p1", {...});
#pragma once

#include <gtest/gtest.h>

#include "support/firebase_emulator.h"
#include "support/firestore_emulator.h"

namespace tavlo::test {

struct TestAccount {
  FirestoreEmulator Docs;  // first: the Auth emulator takes its project
  AuthEmulator Auth{0, Docs.Project()};

  // Both started, then exported; a failure says which one and carries its output.
  testing::AssertionResult Use() {
    if (auto r = Auth.Use(); !r) return r;
    return Docs.Use();
  }
};

}  // namespace tavlo::test
