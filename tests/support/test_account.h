// The account a hub signs into, as test peers: the Firebase Auth emulator and the fake document
// database, both started and pointed at through the environment for the object's life.
//
//   TestAccount account;
//   ASSERT_TRUE(account.Use());
//   std::string uid = account.auth.CreateUser("a@example.com", "secret123");
//   account.docs.Put("users/" + uid + "/printers/p1", {...});
#pragma once

#include <gtest/gtest.h>

#include "support/fake_firestore.h"
#include "support/firebase_emulator.h"

namespace tavlo::test {

struct TestAccount {
  AuthEmulator Auth;
  FakeFirestore Docs;

  // Both started, then exported; a failure says which one and carries its output.
  testing::AssertionResult Use() {
    if (auto r = Auth.Use(); !r) return r;
    return Docs.Use();
  }
};

}  // namespace tavlo::test
