/*
 * Runs a real vsftpd for a test, from a configuration, certificate and key generated in a
 * temporary folder. The constructor takes a lock for its address and port, prepares the shared
 * system user, writes the files, starts the process and waits until the port accepts connections.
 * A step that fails stores its reason in error_ and does not throw, so callers check that before
 * use. Two file locks are involved: a short one around the user setup, and one per address and
 * port held until the destructor has stopped the server.
 */
#include "support/vsftpd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace tavlo::test {
namespace {

namespace fs = std::filesystem;

// Runs a shell command, returns its exit status and standard output.
int sh(const std::string& command, std::string* out = nullptr) {
  std::FILE* p = ::popen(command.c_str(), "r");
  // -1 stands for a command that could not be started or was ended by a signal; otherwise the
  // shell's exit status is returned. Standard error is not captured.
  if (!p) return -1;
  char buf[4096];
  size_t n;
  std::string o;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) o.append(buf, n);
  int st = ::pclose(p);
  if (out) *out = o;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Only digits and letters reach a shell line.
bool plain(const std::string& s) {
  // The cast matters: isalnum is undefined for negative char values.
  for (char c : s) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  // Empty text is refused too, so in ensureUser a missing salt leads to setting the password anew.
  return !s.empty();
}

// Writes `text` to `path` unless it already holds it (atomically, for parallel test programs).
void ensureFile(const std::string& path, const std::string& text) {
  if (readFile(path) == text) return;
  // The temporary file lies beside the target, so rename stays on one file system and readers see
  // either the old text or the new. The pid keeps processes from sharing a temporary file.
  std::string tmp = path + ".tmp." + std::to_string(::getpid());
  writeFile(tmp, text);
  fs::rename(tmp, path);
}

// Local user "bblp" with `code` as password and a PAM service that checks only that.
std::string ensureUser(const std::string& code) {
  if (!plain(code)) return "access code must be letters and digits";
  // One lock for the whole machine, whatever the address, because the user and its password are
  // shared. flock waits until the holder closes its descriptor.
  int lock = ::open("/tmp/tavlo-vsftpd-user.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lock >= 0) ::flock(lock, LOCK_EX);
  std::string err;
  ensureFile("/etc/pam.d/tavlo-ftps",
             "auth required pam_unix.so\naccount required pam_unix.so\n"
             "session required pam_permit.so\n");
  if (sh("getent passwd bblp >/dev/null") != 0 &&
      sh("useradd -M -d / -s /usr/sbin/nologin bblp") != 0) {
    err = "useradd bblp failed";
  }
  if (err.empty()) {
    std::string hash;
    sh("getent shadow bblp | cut -d: -f2", &hash);
    while (!hash.empty() && hash.back() == '\n') hash.pop_back();
    std::string salt;  // "$6$salt$..."
    // For "$6$abc$xyz" the next '$' is at index 6, so substr(3, 3) gives "abc". Another hash
    // scheme leaves the salt empty.
    if (hash.rfind("$6$", 0) == 0) salt = hash.substr(3, hash.find('$', 3) - 3);
    std::string again;
    // Hashing the code with the stored salt gives the stored hash only if the password is already
    // right; then the account is left untouched. A salt with characters other than letters and
    // digits can't go into the shell line, so it also takes the path that sets the password again.
    if (!plain(salt) || sh("openssl passwd -6 -salt " + salt + " " + code, &again) != 0 ||
        again.substr(0, again.find('\n')) != hash) {
      std::string fresh;
      sh("openssl passwd -6 " + code, &fresh);
      fresh = fresh.substr(0, fresh.find('\n'));
      // The single quotes keep the shell from expanding the '$' signs in the hash.
      if (fresh.empty() || sh("usermod -p '" + fresh + "' bblp") != 0) err = "usermod failed";
    }
  }
  if (lock >= 0) ::close(lock);
  return err;
}

}  // namespace

VsftpdServer::VsftpdServer(std::string address, std::string root, int port, std::string accessCode)
    : address_(std::move(address)), port_(port) {
  // The early returns leave proc_ null, which the destructor and Log both allow for.
  if (::geteuid() != 0) {
    error_ = "vsftpd tests need root";
    return;
  }
  // O_CLOEXEC keeps vsftpd from inheriting the descriptor, which would keep the lock held beyond
  // this object's close.
  lockFd_ = ::open(("/tmp/tavlo-vsftpd-" + address_ + "-" + std::to_string(port_) + ".lock").c_str(),
                   O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lockFd_ >= 0) ::flock(lockFd_, LOCK_EX);
  if (auto e = ensureUser(accessCode); !e.empty()) {
    error_ = e;
    return;
  }
  std::error_code ec;
  // Sets the root to exactly 0755, while the walk below only adds bits to what each entry has.
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec, ec);
  // vsftpd serves as the user "bblp": everything below the root must be readable by others.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    fs::permissions(it->path(), fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add, ec);
  }
  ec.clear();
  // Mode 0701: other users can pass through the folder to a known path but can't list it.
  fs::permissions(dir_.Path(), fs::perms::owner_all | fs::perms::others_exec, ec);
  const std::string cert = dir_ / "cert.pem", key = dir_ / "key.pem";
  // -nodes leaves the key without a passphrase, so vsftpd can load it unattended.
  if (sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
         "-subj /CN=printer -keyout " + key + " -out " + cert + " >/dev/null 2>&1") != 0) {
    error_ = "openssl req failed";
    return;
  }
  fs::create_directories(dir_ / "empty");
  fs::permissions(dir_ / "empty", fs::perms::owner_read | fs::perms::owner_exec, ec);
  // Printers speak TLS 1.2 at most; pin the server there too.
  writeFile(dir_ / "openssl.cnf",
            "openssl_conf = default_conf\n[default_conf]\nssl_conf = ssl_sect\n"
            "[ssl_sect]\nsystem_default = system_default_sect\n"
            "[system_default_sect]\nMaxProtocol = TLSv1.2\n");
  // background=NO keeps vsftpd in the foreground, so the process that proc_ holds is the server
  // itself and stopping it ends the service.
  std::ostringstream conf;
  conf << "listen=YES\nlisten_ipv6=NO\nbackground=NO\n"
       << "listen_address=" << address_ << "\nlisten_port=" << port_ << "\n"
       << "anonymous_enable=NO\nlocal_enable=YES\nwrite_enable=NO\n"
       << "pam_service_name=tavlo-ftps\n"
       << "local_root=" << root << "\nchroot_local_user=YES\nallow_writeable_chroot=YES\n"
       << "secure_chroot_dir=" << (dir_ / "empty") << "\n"
       << "ssl_enable=YES\nimplicit_ssl=YES\nrequire_ssl_reuse=YES\n"
       << "force_local_logins_ssl=YES\nforce_local_data_ssl=YES\n"
       << "ssl_tlsv1=YES\nssl_sslv2=NO\nssl_sslv3=NO\nssl_ciphers=HIGH\n"
       << "rsa_cert_file=" << cert << "\nrsa_private_key_file=" << key << "\n"
       << "pasv_enable=YES\npasv_address=" << address_ << "\n"
       << "pasv_min_port=40000\npasv_max_port=40999\n"
       << "seccomp_sandbox=NO\nisolate=NO\nisolate_network=NO\n"
       << "xferlog_enable=YES\nlog_ftp_protocol=YES\nvsftpd_log_file=" << (dir_ / "vsftpd.log")
       << "\ndual_log_enable=NO\nsyslog_enable=NO\n";
  writeFile(dir_ / "vsftpd.conf", conf.str());
  proc_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/sbin/vsftpd", dir_ / "vsftpd.conf"},
      std::map<std::string, std::string>{{"OPENSSL_CONF", dir_ / "openssl.cnf"}});
  // The probe makes only a TCP connection, with no TLS handshake, so success means the server
  // listens, not that a login works.
  if (!waitForPort(address_, port_, std::chrono::seconds(10))) {
    error_ = "vsftpd did not start: " + proc_->Output();
  }
}

VsftpdServer::~VsftpdServer() {
  // Stopped before the lock is released, so the next server waiting for this address and port does
  // not meet the old one still listening. Left to the member destructors, the stop would come
  // after the close.
  if (proc_) proc_->Stop();
  if (lockFd_ >= 0) ::close(lockFd_);
}

std::string VsftpdServer::Log() const {
  // A log not yet written reads as empty, so this also works after a failed start.
  return readFile(dir_.Path() + "/vsftpd.log") + (proc_ ? proc_->Output() : "");
}

}  // namespace tavlo::test
