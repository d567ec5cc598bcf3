// Secret store on Linux: the Secret Service (libsecret) when one answers on the session bus,
// else a 0600 file in the data folder.
#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cctype>
#include <optional>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "base/mutex.h"
#include "base/runtime.h"
#include "base/platform.h"
#include "cloud/secrets.h"

namespace tavlo {
namespace {

constexpr const char* kApp = "VarnitelTavlo";
// A Secret Service that does not answer in this time (a locked keyring waiting for a prompt
// nobody sees, a stuck bus) is given up for the rest of the process.
constexpr auto kServiceDeadline = std::chrono::seconds(5);
constexpr size_t kMaxSecretBytes = 64 * 1024;

const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "VarnitelTavlo.Secret",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"name", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SecretSchemaAttributeType(0)}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

std::atomic<bool> g_serviceGivenUp{false};

bool serviceWorthTrying() {
  if (g_serviceGivenUp.load()) return false;
  // Without a session bus address GLib would try to launch a bus of its own.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return bus && *bus;
}

// Cancels a libsecret call that runs past the deadline: a timer on the io_context, which holds a
// reference of its own to the cancellable, so ending early needs no waiting.
class Deadline {
 public:
  Deadline()
      : cancel_(g_cancellable_new()),
        timer_(std::make_shared<asio::steady_timer>(Runtime::Instance().Io(), kServiceDeadline)) {
    GCancellable* c = G_CANCELLABLE(g_object_ref(cancel_));
    timer_->async_wait([c](const boost::system::error_code& ec) {
      if (!ec) g_cancellable_cancel(c);
      g_object_unref(c);
    });
  }
  ~Deadline() {
    asio::post(Runtime::Instance().Io(), [t = timer_] { t->cancel(); });
    g_object_unref(cancel_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  GCancellable* Get() { return cancel_; }

 private:
  GCancellable* cancel_;
  std::shared_ptr<asio::steady_timer> timer_;
};

// A failure that is the service not answering at all (or our deadline) switches it off.
void noteFailure(GError* err) {
  if (!err) return;
  if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED) || g_error_matches(err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
    g_serviceGivenUp = true;
  }
  g_error_free(err);
}

std::string fullName(const std::string& name) { return std::string(kApp) + "/" + name; }

bool serviceStore(const std::string& name, const std::string& value) {
  Deadline d;
  GError* err = nullptr;
  std::string full = fullName(name);
  gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, full.c_str(), value.c_str(), d.Get(),
                                           &err, "application", kApp, "name", full.c_str(), nullptr);
  noteFailure(err);
  return ok;
}

// nullopt: the service did not answer; "" : nothing stored there.
std::optional<std::string> serviceLookup(const std::string& name) {
  Deadline d;
  GError* err = nullptr;
  std::string full = fullName(name);
  gchar* pw = secret_password_lookup_sync(schema(), d.Get(), &err, "application", kApp, "name", full.c_str(), nullptr);
  if (err) {
    noteFailure(err);
    return std::nullopt;
  }
  std::string out = pw ? std::string(pw) : std::string();
  if (pw) secret_password_free(pw);
  return out;
}

// True when the service answered (whether or not it held the secret).
bool serviceClear(const std::string& name) {
  Deadline d;
  GError* err = nullptr;
  std::string full = fullName(name);
  secret_password_clear_sync(schema(), d.Get(), &err, "application", kApp, "name", full.c_str(), nullptr);
  bool answered = err == nullptr;
  noteFailure(err);
  return answered;
}

// ---- file fallback ----

Mutex g_fileMu;
bool g_fileLogged GUARDED_BY(g_fileMu) = false;

std::string filePath(const std::string& name) {
  std::string safe;
  for (char c : name) safe += (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-') ? c : '_';
  return dataDir() + "/secret_" + safe;
}

Result<> fileWrite(const std::string& name, const std::string& value) {
  MutexLock lock(g_fileMu);
  std::string path = filePath(name);
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("gizli bilgi dosyası yazılamadı");
  bool ok = ::fchmod(fd, 0600) == 0;
  size_t off = 0;
  while (ok && off < value.size()) {
    ssize_t n = ::write(fd, value.data() + off, value.size() - off);
    if (n <= 0) ok = false;
    else off += size_t(n);
  }
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return fail("gizli bilgi dosyası yazılamadı");
  }
  if (!g_fileLogged) {
    g_fileLogged = true;
    logf("Oturum bilgisi dosyada saklanıyor (yalnız bu kullanıcı okuyabilir): %s", path.c_str());
  }
  return {};
}

std::string fileRead(const std::string& name) {
  MutexLock lock(g_fileMu);
  int fd = ::open(filePath(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st{};
  std::string out;
  // Only a file of our own is believed; one that others could read is tightened first.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::getuid()) {
    if (st.st_mode & 077) (void)::fchmod(fd, 0600);
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, size_t(n));
      if (out.size() > kMaxSecretBytes) {
        out.clear();
        break;
      }
    }
  }
  ::close(fd);
  return out;
}

void fileRemove(const std::string& name) {
  MutexLock lock(g_fileMu);
  ::unlink(filePath(name).c_str());
}

// A deletion the Secret Service did not confirm (it timed out, or there was no session bus in
// that run), or a value kept in the file instead, leaves this mark: a keyring copy from earlier is
// then never believed (it would sign in again after a sign-out, maybe as another account). The
// mark goes once the keyring has confirmed it holds nothing, or has taken a new value.
std::string deletedMarkPath(const std::string& name) { return filePath(name) + ".keyring-stale"; }

bool deletedMarked(const std::string& name) {
  struct stat st{};
  return ::lstat(deletedMarkPath(name).c_str(), &st) == 0;
}

void markDeleted(const std::string& name) {
  int fd = ::open(deletedMarkPath(name).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

void unmarkDeleted(const std::string& name) { ::unlink(deletedMarkPath(name).c_str()); }

}  // namespace

Result<> setSecret(const std::string& name, const std::string& value) {
  if (value.empty()) return fail("boş");
  if (serviceWorthTrying() && serviceStore(name, value)) {
    fileRemove(name);  // no stale copy left in the clear
    unmarkDeleted(name);
    return {};
  }
  // A keyring copy (if any) is older than this value.
  markDeleted(name);
  return fileWrite(name, value);
}

std::string getSecret(const std::string& name) {
  if (deletedMarked(name)) {
    // Whatever the keyring still holds was deleted (or replaced) while it did not answer.
    std::string v = fileRead(name);
    if (v.empty() && serviceWorthTrying() && serviceClear(name)) unmarkDeleted(name);
    return v;
  }
  if (serviceWorthTrying()) {
    if (auto v = serviceLookup(name); v && !v->empty()) return *v;
  }
  return fileRead(name);
}

void deleteSecret(const std::string& name) {
  bool cleared = serviceWorthTrying() && serviceClear(name);
  fileRemove(name);
  if (cleared) unmarkDeleted(name);
  else markDeleted(name);
}

}  // namespace tavlo
