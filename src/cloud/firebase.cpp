#include "cloud/firebase.h"

#include <cstdlib>

#include "base/http_client.h"
#include "base/log.h"
#include "cloud/secrets.h"

#ifndef TAVLO_IDENTITY_URL
#define TAVLO_IDENTITY_URL "https://identitytoolkit.googleapis.com/v1"
#endif
#ifndef TAVLO_TOKEN_URL
#define TAVLO_TOKEN_URL "https://securetoken.googleapis.com/v1/token"
#endif
#ifndef TAVLO_FIREBASE_API_KEY
#define TAVLO_FIREBASE_API_KEY ""
#endif
#ifndef TAVLO_FIRESTORE_ROOT
#define TAVLO_FIRESTORE_ROOT "https://firestore.googleapis.com"
#endif
#ifndef TAVLO_FIREBASE_PROJECT_ID
#define TAVLO_FIREBASE_PROJECT_ID ""
#endif

namespace tavlo {
namespace {

constexpr const char* kNoInternet = "İnternet bağlantısı yok.";
constexpr const char* kSignInFailed = "Giriş yapılamadı.";
constexpr const char* kSignInNeeded = "Giriş gerekli.";

// A variable that is set but empty counts as unset, so an empty entry in the environment cannot
// blank out a built-in value.
std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

std::unexpected<Error> authError(std::string msg) { return fail(std::move(msg), kAuthError); }

// Maps a service error code to the sentence shown to the user. Codes outside the table get the
// general sign-in sentence, so a raw code does not reach the screen.
std::string friendly(const std::string& code) {
  static const std::map<std::string, std::string> kTable = {
      {"EMAIL_NOT_FOUND", "Bu e-posta ile kayıtlı hesap yok."},
      {"INVALID_PASSWORD", "Şifre hatalı."},
      {"INVALID_LOGIN_CREDENTIALS", "E-posta veya şifre hatalı."},
      {"USER_DISABLED", "Bu hesap devre dışı."},
      {"TOO_MANY_ATTEMPTS_TRY_LATER", "Çok fazla deneme. Biraz sonra tekrar deneyin."},
      {"TOKEN_EXPIRED", "Oturumun süresi doldu, tekrar giriş yapın."},
      {"INVALID_REFRESH_TOKEN", "Oturum geçersiz, tekrar giriş yapın."},
  };
  auto it = kTable.find(code);
  return it == kTable.end() ? kSignInFailed : it->second;
}

// Never throws: a cut-off body gives null, and malformed text gives the parser's discarded value.
// Neither is an object, so callers test the type or the fields they need afterwards.
Record parseJson(const std::string& body, bool truncated) {
  if (truncated) return Record();
  return Record::parse(body, nullptr, false);
}

// The user message of an identity or token service error body.
std::string firebaseErr(const std::string& body, bool truncated) {
  Record j = parseJson(body, truncated);
  std::string msg = getString(j.is_object() ? j.value("error", Record()) : Record(), "message");
  // The message may carry detail after the code, so only its first word is looked up:
  // "INVALID_PASSWORD : detail" becomes "INVALID_PASSWORD". A missing or blank message has no
  // first word and gives the general sentence.
  auto start = msg.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return kSignInFailed;
  auto end = msg.find_first_of(" \t\r\n", start);
  return friendly(msg.substr(start, end == std::string::npos ? std::string::npos : end - start));
}

// "expiresIn" / "expires_in": a decimal text of seconds; anything unreadable is 0.
int64_t parseExpiry(const Record& answer, const char* key) {
  const Record* v = member(answer, key);
  if (!v) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (!v->is_string()) return 0;
  const std::string& s = v->get_ref<const std::string&>();
  // Eighteen digits fit in int64_t whatever they are, so the multiplication below cannot overflow;
  // longer texts count as unreadable.
  if (s.empty() || s.size() > 18) return 0;
  int64_t n = 0;
  // A leading sign is skipped here and applied at the end, so "-5" gives -5, while a sign alone
  // gives 0. apply replaces zero and negative results with the default lifetime.
  size_t i = s[0] == '-' || s[0] == '+' ? 1 : 0;
  if (i == s.size()) return 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    n = n * 10 + (s[i] - '0');
  }
  return s[0] == '-' ? -n : n;
}

// Keeps full user ids out of the log; an id of four characters or fewer is returned whole.
std::string lastFour(const std::string& uid) { return uid.size() <= 4 ? uid : uid.substr(uid.size() - 4); }

std::string formEscape(const std::string& s) { return urlEscape(s); }

}  // namespace

FirebaseConfig FirebaseConfig::FromBuild() {
  FirebaseConfig c;
  c.IdentityBase = TAVLO_IDENTITY_URL;
  c.TokenURL = TAVLO_TOKEN_URL;
  c.ApiKey = envOr("TAVLO_FIREBASE_API_KEY", TAVLO_FIREBASE_API_KEY);
  std::string project = envOr("TAVLO_FIREBASE_PROJECT_ID", TAVLO_FIREBASE_PROJECT_ID);
  std::string root = TAVLO_FIRESTORE_ROOT;
  // The emulator takes over both account addresses together, since a token issued by one service
  // would mean nothing to the other. The real host name stays as the first part of the path, which
  // is how the emulator tells the services apart.
  if (std::string host = envOr("FIREBASE_AUTH_EMULATOR_HOST", ""); !host.empty()) {
    c.IdentityBase = "http://" + host + "/identitytoolkit.googleapis.com/v1";
    c.TokenURL = "http://" + host + "/securetoken.googleapis.com/v1/token";
  }
  // Independent of the account emulator: only the root changes, and the project path is appended
  // to it either way.
  if (std::string host = envOr("FIRESTORE_EMULATOR_HOST", ""); !host.empty()) root = "http://" + host;
  c.DocumentsBase = root + "/v1/projects/" + project + "/databases/(default)/documents";
  c.ProjectID = project;
  return c;
}

Firebase::Firebase(FirebaseConfig cfg) : cfg_(std::move(cfg)) {}

// The user id marks a session, not the ID token, so this stays true after the token has passed its
// due time.
bool Firebase::SignedIn() const {
  MutexLock lock(mu_);
  return !uid_.empty();
}

std::string Firebase::UID() const {
  MutexLock lock(mu_);
  return uid_;
}

std::string Firebase::Email() const {
  MutexLock lock(mu_);
  return email_;
}

MonoTime Firebase::ExpiresAtForTest() const {
  MutexLock lock(mu_);
  return expiresAt_;
}

bool Firebase::apply(const std::string& idToken, const std::string& refreshToken, int64_t expiresIn,
                     const std::string& uid, std::optional<uint64_t> onlyIfGeneration) {
  if (expiresIn <= 0) expiresIn = kDefaultExpiresIn;
  // Held across the secret store too: a sign-out between our check and our write must not find
  // the old account's token stored again after it.
  MutexLock secretLock(secretMu_);
  {
    MutexLock lock(mu_);
    // A refresh that began before a sign-in or sign-out must not bring the old account back.
    if (onlyIfGeneration && *onlyIfGeneration != generation_) return false;
    if (!onlyIfGeneration) ++generation_;
    idToken_ = idToken;
    uid_ = uid;
    expiresAt_ = monoNow() + std::chrono::seconds(expiresIn - kExpiryMargin);
  }
  // Outside mu_: the secret store may talk to the session bus. An empty token is refused there
  // and leaves the stored one in place; a failed write keeps the hub signed in until it ends.
  (void)setSecret(kRefreshTokenSecret, refreshToken);
  return true;
}

Result<Firebase::Answer> Firebase::identityPost(const std::string& path, const Record& body) {
  HttpRequest req;
  req.Method = "POST";
  req.URL = cfg_.IdentityBase + path + "?key=" + urlEscape(cfg_.ApiKey);
  req.Headers = {{"Content-Type", "application/json"}};
  // The replace handler swaps invalid UTF-8 for the replacement character; the default handler
  // would throw on an e-mail or password holding such bytes.
  req.Body = body.dump(-1, ' ', false, Record::error_handler_t::replace);
  req.Timeout = cfg_.Timeout;
  req.MaxBody = kAuthAnswerMax;
  auto resp = httpDo(req);
  // The transport error is dropped for a sentence the user can read. refresh sends its own request
  // and keeps that error, because Restore must tell an unreachable service from a rejected token.
  if (!resp) return authError(kNoInternet);
  return Answer{resp->Status, std::move(resp->Body), resp->Truncated};
}

Result<> Firebase::SignIn(const std::string& email, const std::string& password) {
  auto ans = identityPost("/accounts:signInWithPassword",
                          Record{{"email", email}, {"password", password}, {"returnSecureToken", true}});
  if (!ans) return std::unexpected(ans.error());
  if (ans->Status != 200) return authError(firebaseErr(ans->Body, ans->Truncated));
  Record j = parseJson(ans->Body, ans->Truncated);
  std::string uid = getString(j, "localId");
  std::string idToken = getString(j, "idToken");
  // A success answer without a token or user would leave the hub signed out while reporting
  // success.
  if (uid.empty() || idToken.empty()) return authError(kSignInFailed);
  apply(idToken, getString(j, "refreshToken"), parseExpiry(j, "expiresIn"), uid);
  {
    MutexLock lock(mu_);
    email_ = getString(j, "email");
  }
  logf("Giriş yapıldı (uid …%s)", lastFour(uid).c_str());
  return {};
}

// Takes two calls: the first gives the tokens, the second the user they belong to. Nothing is
// stored until both have succeeded, so a failed lookup leaves an earlier session as it was.
Result<> Firebase::SignInWithCustomToken(const std::string& token) {
  auto ans = identityPost("/accounts:signInWithCustomToken", Record{{"token", token}, {"returnSecureToken", true}});
  if (!ans) return std::unexpected(ans.error());
  if (ans->Status != 200) return authError(firebaseErr(ans->Body, ans->Truncated));
  Record j = parseJson(ans->Body, ans->Truncated);
  std::string idToken = getString(j, "idToken");
  std::string refreshToken = getString(j, "refreshToken");
  int64_t expiresIn = parseExpiry(j, "expiresIn");

  auto look = identityPost("/accounts:lookup", Record{{"idToken", idToken}});
  if (!look) return std::unexpected(look.error());
  // The status is not judged: an error answer simply has no users.
  Record lj = parseJson(look->Body, look->Truncated);
  const Record* users = member(lj, "users");
  // Also catches an unreadable or cut-off lookup answer, which has no users member either.
  if (!users || !users->is_array() || users->empty()) return authError(kSignInFailed);
  const Record& first = (*users)[0];
  std::string uid = getString(first, "localId");
  if (uid.empty()) return authError(kSignInFailed);
  apply(idToken, refreshToken, expiresIn, uid);
  {
    MutexLock lock(mu_);
    email_ = getString(first, "email");
  }
  logf("Telefonla eşlenerek giriş yapıldı (uid …%s)", lastFour(uid).c_str());
  return {};
}

Result<> Firebase::refresh(const std::string& refreshToken) {
  uint64_t generation = 0;
  {
    MutexLock lock(mu_);
    generation = generation_;
  }
  HttpRequest req;
  req.Method = "POST";
  req.URL = cfg_.TokenURL + "?key=" + urlEscape(cfg_.ApiKey);
  req.Headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.Body = "grant_type=refresh_token&refresh_token=" + formEscape(refreshToken);
  req.Timeout = cfg_.Timeout;
  req.MaxBody = kAuthAnswerMax;
  auto resp = httpDo(req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->Status != 200) return authError(firebaseErr(resp->Body, resp->Truncated));
  Record j = parseJson(resp->Body, resp->Truncated);
  std::string idToken = getString(j, "id_token");
  std::string uid = getString(j, "user_id");
  // An unreadable success answer (a proxy's page, say) is not the service rejecting the token:
  // not an AuthError, so Restore keeps the stored token.
  if (idToken.empty() || uid.empty()) return fail(kSignInFailed);
  if (!apply(idToken, getString(j, "refresh_token"), parseExpiry(j, "expires_in"), uid, generation)) {
    return fail("hesap değişti", kAccountChanged);
  }
  return {};
}

Result<std::string> Firebase::Token() {
  auto c = CurrentCredentials();
  if (!c) return std::unexpected(c.error());
  return std::move(c->IdToken);
}

Result<Firebase::Credentials> Firebase::CurrentCredentials() {
  {
    MutexLock lock(mu_);
    if (!idToken_.empty() && monoNow() < expiresAt_) return Credentials{idToken_, uid_};
  }
  std::string stored = getSecret(kRefreshTokenSecret);
  if (stored.empty()) return authError(kSignInNeeded);
  if (auto r = refresh(stored); !r) return std::unexpected(r.error());
  MutexLock lock(mu_);
  return Credentials{idToken_, uid_};
}

bool Firebase::Restore() {
  std::string stored = getSecret(kRefreshTokenSecret);
  if (stored.empty()) return false;
  auto r = refresh(stored);
  if (r) return true;
  if (r.error().Code == kAuthError) {
    logf("Oturum geri yüklenemedi: %s", r.error().Message.c_str());
    deleteSecret(kRefreshTokenSecret);
  }
  return false;
}

bool Firebase::HasStoredSignIn() const { return !getSecret(kRefreshTokenSecret).empty(); }

void Firebase::SignOut() {
  MutexLock secretLock(secretMu_);
  {
    MutexLock lock(mu_);
    ++generation_;
    uid_.clear();
    email_.clear();
    idToken_.clear();
  }
  deleteSecret(kRefreshTokenSecret);
}

}  // namespace tavlo
