// libcurl is opened at its first use instead of by the loader: with it come some twenty
// libraries (HTTP/2, SSH, LDAP, Kerberos, GnuTLS …) that cost a command such as `-h` or
// `analyze` more than a third of its start-up, and those never go on the network. The program
// defines the entry points it uses and forwards them; an executable does not export them, so
// the library's calls into itself still stay inside it. Without the library every call fails
// the way curl reports a failed start, and the reason is logged once.
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

#include "base/log.h"

namespace {

struct Curl {
  decltype(&::curl_global_init) GlobalInit;
  decltype(&::curl_easy_init) EasyInit;
  decltype(&::curl_easy_cleanup) EasyCleanup;
  decltype(&::curl_easy_setopt) EasySetopt;
  decltype(&::curl_easy_getinfo) EasyGetinfo;
  decltype(&::curl_easy_perform) EasyPerform;
  decltype(&::curl_easy_strerror) EasyStrerror;
  decltype(&::curl_multi_init) MultiInit;
  decltype(&::curl_multi_cleanup) MultiCleanup;
  decltype(&::curl_multi_add_handle) MultiAddHandle;
  decltype(&::curl_multi_remove_handle) MultiRemoveHandle;
  decltype(&::curl_multi_perform) MultiPerform;
  decltype(&::curl_multi_poll) MultiPoll;
  decltype(&::curl_multi_wakeup) MultiWakeup;
  decltype(&::curl_multi_info_read) MultiInfoRead;
  decltype(&::curl_slist_append) SlistAppend;
  decltype(&::curl_slist_free_all) SlistFreeAll;
};

template <typename Fn>
bool bind(void* lib, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(::dlsym(lib, name));
  return fn != nullptr;
}

const Curl* load() {
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    const char* why = ::dlerror();
    tavlo::logf("libcurl yüklenemedi, ağ istekleri çalışmaz: %s", why ? why : "");
    return nullptr;
  }
  static Curl c;
  bool ok = bind(lib, "curl_global_init", c.GlobalInit) && bind(lib, "curl_easy_init", c.EasyInit) &&
            bind(lib, "curl_easy_cleanup", c.EasyCleanup) && bind(lib, "curl_easy_setopt", c.EasySetopt) &&
            bind(lib, "curl_easy_getinfo", c.EasyGetinfo) && bind(lib, "curl_easy_perform", c.EasyPerform) &&
            bind(lib, "curl_easy_strerror", c.EasyStrerror) && bind(lib, "curl_multi_init", c.MultiInit) &&
            bind(lib, "curl_multi_cleanup", c.MultiCleanup) && bind(lib, "curl_multi_add_handle", c.MultiAddHandle) &&
            bind(lib, "curl_multi_remove_handle", c.MultiRemoveHandle) &&
            bind(lib, "curl_multi_perform", c.MultiPerform) && bind(lib, "curl_multi_poll", c.MultiPoll) &&
            bind(lib, "curl_multi_wakeup", c.MultiWakeup) && bind(lib, "curl_multi_info_read", c.MultiInfoRead) &&
            bind(lib, "curl_slist_append", c.SlistAppend) && bind(lib, "curl_slist_free_all", c.SlistFreeAll);
  if (!ok) {
    tavlo::logf("libcurl yüklenemedi, ağ istekleri çalışmaz: libcurl.so.4 çok eski");
    return nullptr;
  }
  return &c;
}

const Curl* curl() {
  static const Curl* c = load();  // once, thread-safe
  return c;
}

}  // namespace

// NOLINTBEGIN(readability-identifier-naming): libcurl's own names.
extern "C" {

CURLcode curl_global_init(long flags) {
  const Curl* c = curl();
  return c ? c->GlobalInit(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  const Curl* c = curl();
  return c ? c->EasyInit() : nullptr;
}

void curl_easy_cleanup(CURL* h) {
  if (const Curl* c = curl()) c->EasyCleanup(h);
}

// The option's number says the type of its one argument, as curl itself reads it.
CURLcode curl_easy_setopt(CURL* h, CURLoption option, ...) {
  const Curl* c = curl();
  if (!c) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = c->EasySetopt(h, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = c->EasySetopt(h, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = c->EasySetopt(h, option, va_arg(ap, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = c->EasySetopt(h, option, va_arg(ap, curl_off_t));
  } else {
    rc = c->EasySetopt(h, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

// Every piece of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* h, CURLINFO info, ...) {
  const Curl* c = curl();
  if (!c) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  CURLcode rc = c->EasyGetinfo(h, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

CURLcode curl_easy_perform(CURL* h) {
  const Curl* c = curl();
  return c ? c->EasyPerform(h) : CURLE_FAILED_INIT;
}

const char* curl_easy_strerror(CURLcode code) {
  const Curl* c = curl();
  return c ? c->EasyStrerror(code) : "libcurl yüklenemedi";
}

CURLM* curl_multi_init() {
  const Curl* c = curl();
  return c ? c->MultiInit() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* m) {
  const Curl* c = curl();
  return c ? c->MultiCleanup(m) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_add_handle(CURLM* m, CURL* h) {
  const Curl* c = curl();
  return c ? c->MultiAddHandle(m, h) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_remove_handle(CURLM* m, CURL* h) {
  const Curl* c = curl();
  return c ? c->MultiRemoveHandle(m, h) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_perform(CURLM* m, int* running) {
  const Curl* c = curl();
  return c ? c->MultiPerform(m, running) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_poll(CURLM* m, curl_waitfd* extra, unsigned int count, int timeoutMs, int* ready) {
  const Curl* c = curl();
  return c ? c->MultiPoll(m, extra, count, timeoutMs, ready) : CURLM_INTERNAL_ERROR;
}

CURLMcode curl_multi_wakeup(CURLM* m) {
  const Curl* c = curl();
  return c ? c->MultiWakeup(m) : CURLM_INTERNAL_ERROR;
}

CURLMsg* curl_multi_info_read(CURLM* m, int* left) {
  const Curl* c = curl();
  return c ? c->MultiInfoRead(m, left) : nullptr;
}

curl_slist* curl_slist_append(curl_slist* list, const char* text) {
  const Curl* c = curl();
  return c ? c->SlistAppend(list, text) : nullptr;
}

void curl_slist_free_all(curl_slist* list) {
  if (const Curl* c = curl()) c->SlistFreeAll(list);
}

}  // extern "C"
// NOLINTEND(readability-identifier-naming)
