// The account client: signs the hub into the user's account (identity service, e-mail and
// password or a custom token from pairing), keeps a short-lived ID token fresh through the token
// service, keeps the long-lived refresh token in the secret store (secrets.h), and carries the
// document database operations (their bodies live in documents.cpp; the value codec in
// firestore_codec.h).
//
// Errors: every sign-in failure is an "AuthError": Error::Code == kAuthError and Error::Message is
// the Turkish sentence to show the user. Document operations return the texts
// "Firestore yazma/okuma/silme/sorgu hatası %d" with Error::Code = the HTTP status, or the
// Token() error, or a transport error (Error::Code = libcurl error number).
//
// Thread-safety: every operation may be called from any task at once. mu_ guards uid_, email_,
// idToken_, expiresAt_ and generation_ and is never held during a network or secret-store call;
// secretMu_ orders writes of the secret store with sign-in and sign-out (never during a network
// call). All calls
// block (network, secret store): run them off the io threads (co_await blocking(...)).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/record.h"

namespace tavlo {

// Where the account lives. FromBuild() takes the build settings, then the environment:
//   TAVLO_FIREBASE_API_KEY, TAVLO_FIREBASE_PROJECT_ID  replace the built-in key and project id;
//   FIREBASE_AUTH_EMULATOR_HOST=host:port  identity and token calls go to that emulator (http);
//   FIRESTORE_EMULATOR_HOST=host:port      documents go to http://host:port/v1/projects/...
struct FirebaseConfig {
  std::string IdentityBase;   // e.g. "https://identitytoolkit.googleapis.com/v1" (no trailing "/")
  std::string TokenURL;       // e.g. "https://securetoken.googleapis.com/v1/token"
  std::string ApiKey;         // passed as "?key=" on every identity and token call
  std::string DocumentsBase;  // root + "/v1/projects/" + project + "/databases/(default)/documents"
  std::string ProjectID;
  std::chrono::milliseconds Timeout{30000};  // per request, connection included

  static FirebaseConfig FromBuild();
  // Without a key and a project id no sign-in can work: the service refuses an empty key.
  bool Configured() const { return !ApiKey.empty() && !ProjectID.empty(); }
};

// Shown on the panel and logged at start-up when the build and the environment name no account
// project: the user's words, since whoever reads it can only get another copy (the README tells
// a builder how to give one).
inline constexpr const char* kNoAccountProject =
    "Bu Varnitel Hub kopyası bir hesap hizmetine bağlı değil: Varnitel hesabıyla giriş yapılamaz ve telefonla "
    "bağlanılamaz.";

// The secret name of the refresh token in the secret store.
inline constexpr const char* kRefreshTokenSecret = "firebase_refresh_token";

class Firebase {
 public:
  // Error::Code of a create whose id already exists, and of work refused because the account it
  // was made for is no longer the signed-in one.
  static constexpr int kAlreadyExists = 409;
  static constexpr int kAccountChanged = -1002;

  // Answers are read up to these sizes; longer ones count as undecodable.
  static constexpr size_t kAuthAnswerMax = 1 << 20;      // sign-in, lookup, token answers
  static constexpr size_t kDocumentAnswerMax = 8 << 20;  // document, batch and query answers
  static constexpr int64_t kDefaultExpiresIn = 3600;     // when an answer gives none
  static constexpr int64_t kExpiryMargin = 120;          // a token is dropped this early

  explicit Firebase(FirebaseConfig cfg = FirebaseConfig::FromBuild());
  Firebase(const Firebase&) = delete;
  Firebase& operator=(const Firebase&) = delete;

  // ---- account ----

  // E-mail and password sign-in. Every failure is an AuthError ("İnternet bağlantısı yok." when
  // no answer came).
  Result<> SignIn(const std::string& email, const std::string& password);
  // Sign-in with a custom token from pairing, then a lookup for the user id and e-mail.
  Result<> SignInWithCustomToken(const std::string& token);
  // Resumes the stored sign-in (at start-up). False without a stored token (no network call), or
  // when the token service is unreachable (token kept) or rejects it (token deleted, logged).
  bool Restore();
  // Deletes the stored token and forgets the user.
  void SignOut();
  // A sign-in is stored (Restore may resume it once the account answers).
  bool HasStoredSignIn() const;

  bool SignedIn() const;
  std::string UID() const;
  std::string Email() const;  // may be empty after Restore

  // A usable ID token, refreshed through the token service when due. AuthError "Giriş gerekli."
  // when there is no stored refresh token.
  Result<std::string> Token();

  // A usable ID token together with the user it belongs to, taken at one moment, so that a
  // request built for one account is never sent with another account's token.
  struct Credentials {
    std::string IdToken;
    std::string Uid;
  };
  Result<Credentials> CurrentCredentials();

  // Hooks for tests: a token exchange, a session as a sign-in leaves it, its due time.
  Result<> RefreshForTest(const std::string& refreshToken) { return refresh(refreshToken); }
  void ApplyForTest(const std::string& idToken, const std::string& refreshToken, int64_t expiresIn,
                    const std::string& uid) {
    (void)apply(idToken, refreshToken, expiresIn, uid);
  }
  MonoTime ExpiresAtForTest() const;

  // ---- documents (documents.cpp) ----
  //
  // Paths are relative to the documents base, segments joined by "/" ("users/U/events").
  // Every segment is percent-escaped into the URL, so an id from outside names exactly one
  // segment; a path with an empty, "." or ".." segment is refused without a request
  // ("geçersiz belge yolu"). Ids that may contain "/" must be checked by the caller (see
  // account_docs.h, which does it for the hub's own paths).
  //
  // Records are written with encodeValue (firestore_codec.h): points in time go in as
  // timeValue(t), bytes as Record::binary(...). Read back, numbers are doubles and timestamps
  // RFC 3339 texts (read with num and parseTime).

  // Every request for a path under "users/U" is sent only with U's own token: when the signed-in
  // account is another one (it changed while the work waited), the call fails with
  // kAccountChanged and nothing is sent.
  //
  // POST into a collection. Without `id` the service picks one; with it the document gets that
  // id, and a document already there answers 409 (Error::Code 409, kAlreadyExists), which a
  // retry of a create whose answer was lost takes as done. Success: 200 or 201.
  Result<> CreateDocument(const std::string& collectionPath, const Record& fields, const std::string& id = "");
  // PATCH without a mask: replaces the whole document (or creates it). Success: 200 only.
  Result<> SetDocument(const std::string& docPath, const Record& fields);
  // The document's fields (no "_id"), or nullopt when it does not exist (404, no error).
  Result<std::optional<Record>> GetDocument(const std::string& docPath);
  // Existing documents among `docPaths`, each with "_id", in the service's answer order. No
  // request for an empty list.
  Result<std::vector<Record>> GetDocuments(const std::vector<std::string>& docPaths);
  // Success on 200 and on 404 (already gone).
  Result<> DeleteDocument(const std::string& docPath);
  // Documents of collection `collectionId` under `parentPath` whose fields equal the given
  // values (a JSON object: field name -> value; booleans compare as booleans, everything else as
  // text), at most `limit`, each with "_id". At least one equality.
  Result<std::vector<Record>> QueryWhere(const std::string& parentPath, const std::string& collectionId,
                                         const Record& equalities, int limit);
  // QueryWhere with text equalities and limit 20.
  Result<std::vector<Record>> QueryEqual(const std::string& parentPath, const std::string& collectionId,
                                         const std::map<std::string, std::string>& equalities);

  const FirebaseConfig& Config() const { return cfg_; }

 private:
  struct Answer {
    long Status = 0;
    std::string Body;
    bool Truncated = false;
  };
  Result<> refresh(const std::string& refreshToken);
  // Stores a token set: due at now + (expiresIn - 120) s (expiresIn <= 0 counts as 3600), and
  // the refresh token in the secret store (an empty one leaves the stored one alone). A sign-in
  // (no `onlyIfGeneration`) starts a new generation; a refresh applies only while the generation
  // it began in still holds, and false says it did not.
  bool apply(const std::string& idToken, const std::string& refreshToken, int64_t expiresIn,
             const std::string& uid, std::optional<uint64_t> onlyIfGeneration = std::nullopt);
  // Posts JSON to the identity service; a transport failure is AuthError "İnternet bağlantısı yok.".
  Result<Answer> identityPost(const std::string& path, const Record& body);
  // One authorized document request. `owner` (the U of a "users/U/..." path; "" for none) must be
  // the user whose token is sent.
  Result<Answer> docRequest(const std::string& method, const std::string& url, const Record* body,
                            const std::string& owner);

  const FirebaseConfig cfg_;

  // Orders the secret store's writes with the sign-in state; taken before mu_.
  Mutex secretMu_;
  mutable Mutex mu_;
  std::string uid_ GUARDED_BY(mu_);
  std::string email_ GUARDED_BY(mu_);
  std::string idToken_ GUARDED_BY(mu_);
  MonoTime expiresAt_ GUARDED_BY(mu_) = MonoTime{};  // monotonic: a clock step keeps no stale token
  uint64_t generation_ GUARDED_BY(mu_) = 0;           // counts sign-ins and sign-outs
};

}  // namespace tavlo
