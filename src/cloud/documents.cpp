// The document operations of Firebase (see firebase.h), over the document database's REST
// interface.
#include <cstdio>

#include "base/http_client.h"
#include "cloud/firebase.h"
#include "cloud/firestore_codec.h"

namespace tavlo {
namespace {

constexpr const char* kBadPath = "geçersiz belge yolu";
constexpr const char* kUnreadable = "Firestore yanıtı okunamadı";

std::unexpected<Error> statusError(const char* what, long status) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "Firestore %s hatası %ld", what, status);
  return fail(buf, static_cast<int>(status));
}

// Each segment escaped on its own, so a "?", "#", "%" or ":" inside an id stays inside that id.
// Empty, "." and ".." segments are refused: the HTTP client would fold "/../" into the path.
std::optional<std::string> escapePath(const std::string& path) {
  if (path.empty()) return std::nullopt;
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string seg = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += urlEscape(seg);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

// "projects/P/databases/(default)/documents", the base without its root and "/v1/".
std::string databaseName(const std::string& base) {
  auto at = base.find("/v1/");
  return at == std::string::npos ? base : base.substr(at + 4);
}

Record parseAnswer(const std::string& body, bool truncated) {
  if (truncated) return Record();
  return Record::parse(body, nullptr, false);
}

// The user a path under "users/U" belongs to; "" for other paths.
std::string ownerOf(const std::string& path) {
  constexpr std::string_view kPrefix = "users/";
  if (!path.starts_with(kPrefix)) return "";
  size_t end = path.find('/', kPrefix.size());
  return path.substr(kPrefix.size(), end == std::string::npos ? std::string::npos : end - kPrefix.size());
}

// A read answer is a JSON array of objects, each a result entry (a document, a "found" or
// "missing" entry, or only a read time). Anything else that came with a 200 (a proxy's page, a cut
// answer, an object, junk entries) is a failed read, never an empty result.
bool readableAnswer(const Record& answer) {
  if (!answer.is_array()) return false;
  for (const Record& entry : answer) {
    if (!entry.is_object()) return false;
    const Record* doc = member(entry, "document");
    if (!doc) doc = member(entry, "found");
    if (doc) {
      if (!doc->is_object() || getString(*doc, "name").empty()) return false;
    } else if (!member(entry, "readTime") && !member(entry, "missing")) {
      return false;
    }
  }
  return true;
}

Record filterValue(const Record& v) {
  if (v.is_boolean()) return Record{{"booleanValue", v.get<bool>()}};
  if (v.is_string()) return Record{{"stringValue", v}};
  return Record{{"stringValue", v.dump()}};
}

}  // namespace

Result<Firebase::Answer> Firebase::docRequest(const std::string& method, const std::string& url, const Record* body,
                                              const std::string& owner) {
  auto cred = CurrentCredentials();
  if (!cred) return std::unexpected(cred.error());
  if (!owner.empty() && owner != cred->Uid) return fail("hesap değişti", kAccountChanged);
  HttpRequest req;
  req.Method = method;
  req.URL = url;
  req.Headers = {{"Authorization", "Bearer " + cred->IdToken}, {"Content-Type", "application/json"}};
  // Texts from job files are not checked UTF-8: replace broken bytes rather than throw.
  if (body) req.Body = body->dump(-1, ' ', false, Record::error_handler_t::replace);
  req.Timeout = cfg_.Timeout;
  req.MaxBody = kDocumentAnswerMax;
  auto resp = httpDo(req);
  if (!resp) return std::unexpected(resp.error());
  return Answer{resp->Status, std::move(resp->Body), resp->Truncated};
}

Result<> Firebase::CreateDocument(const std::string& collectionPath, const Record& fields, const std::string& id) {
  auto path = escapePath(collectionPath);
  if (!path) return fail(kBadPath);
  if (!id.empty() && (id.find('/') != std::string::npos || !escapePath(id))) return fail(kBadPath);
  Record body = encodeFields(fields);
  std::string url = cfg_.DocumentsBase + "/" + *path;
  if (!id.empty()) url += "?documentId=" + urlEscape(id);
  auto ans = docRequest("POST", url, &body, ownerOf(collectionPath));
  if (!ans) return std::unexpected(ans.error());
  if (ans->Status != 200 && ans->Status != 201) return statusError("yazma", ans->Status);
  return {};
}

Result<> Firebase::SetDocument(const std::string& docPath, const Record& fields) {
  auto path = escapePath(docPath);
  if (!path) return fail(kBadPath);
  Record body = encodeFields(fields);
  auto ans = docRequest("PATCH", cfg_.DocumentsBase + "/" + *path, &body, ownerOf(docPath));
  if (!ans) return std::unexpected(ans.error());
  if (ans->Status != 200) return statusError("yazma", ans->Status);
  return {};
}

Result<std::optional<Record>> Firebase::GetDocument(const std::string& docPath) {
  auto path = escapePath(docPath);
  if (!path) return fail(kBadPath);
  auto ans = docRequest("GET", cfg_.DocumentsBase + "/" + *path, nullptr, ownerOf(docPath));
  if (!ans) return std::unexpected(ans.error());
  if (ans->Status == 404) return std::optional<Record>();
  if (ans->Status != 200) return statusError("okuma", ans->Status);
  Record doc = parseAnswer(ans->Body, ans->Truncated);
  if (!doc.is_object()) return fail(kUnreadable);
  return std::optional<Record>(decodeFields(doc));
}

Result<std::vector<Record>> Firebase::GetDocuments(const std::vector<std::string>& docPaths) {
  if (docPaths.empty()) return std::vector<Record>{};
  std::string db = databaseName(cfg_.DocumentsBase);
  Record names = Record::array();
  const std::string owner = ownerOf(docPaths.front());
  for (const auto& p : docPaths) {
    // Names travel in the body unescaped, but must still name one document each, of one user.
    if (!escapePath(p) || ownerOf(p) != owner) return fail(kBadPath);
    names.push_back(db + "/" + p);
  }
  Record body{{"documents", std::move(names)}};
  auto ans = docRequest("POST", cfg_.DocumentsBase + ":batchGet", &body, owner);
  if (!ans) return std::unexpected(ans.error());
  if (ans->Status != 200) return statusError("okuma", ans->Status);
  Record answer = parseAnswer(ans->Body, ans->Truncated);
  if (!readableAnswer(answer)) return fail(kUnreadable);
  return answerDocuments(answer, "found");
}

Result<> Firebase::DeleteDocument(const std::string& docPath) {
  auto path = escapePath(docPath);
  if (!path) return fail(kBadPath);
  auto ans = docRequest("DELETE", cfg_.DocumentsBase + "/" + *path, nullptr, ownerOf(docPath));
  if (!ans) return std::unexpected(ans.error());
  if (ans->Status != 200 && ans->Status != 404) return statusError("silme", ans->Status);
  return {};
}

Result<std::vector<Record>> Firebase::QueryWhere(const std::string& parentPath, const std::string& collectionId,
                                                 const Record& equalities, int limit) {
  std::string url = cfg_.DocumentsBase;
  if (!parentPath.empty()) {
    auto path = escapePath(parentPath);
    if (!path) return fail(kBadPath);
    url += "/" + *path;
  }
  url += ":runQuery";
  if (collectionId.empty() || collectionId.find('/') != std::string::npos) return fail(kBadPath);
  Record filters = Record::array();
  if (equalities.is_object()) {
    for (const auto& [name, v] : equalities.items()) {
      filters.push_back(Record{{"fieldFilter",
                                Record{{"field", Record{{"fieldPath", name}}}, {"op", "EQUAL"}, {"value", filterValue(v)}}}});
    }
  }
  Record query{{"from", Record::array({Record{{"collectionId", collectionId}}})}};
  if (filters.size() == 1) {
    query["where"] = filters[0];
  } else if (filters.size() > 1) {
    query["where"] = Record{{"compositeFilter", Record{{"op", "AND"}, {"filters", std::move(filters)}}}};
  }
  query["limit"] = limit;
  Record body{{"structuredQuery", std::move(query)}};
  auto ans = docRequest("POST", url, &body, ownerOf(parentPath));
  if (!ans) return std::unexpected(ans.error());
  if (ans->Status != 200) return statusError("sorgu", ans->Status);
  Record answer = parseAnswer(ans->Body, ans->Truncated);
  if (!readableAnswer(answer)) return fail(kUnreadable);
  return answerDocuments(answer, "document");
}

Result<std::vector<Record>> Firebase::QueryEqual(const std::string& parentPath, const std::string& collectionId,
                                                 const std::map<std::string, std::string>& equalities) {
  Record eq = Record::object();
  for (const auto& [k, v] : equalities) eq[k] = v;
  return QueryWhere(parentPath, collectionId, eq, 20);
}

}  // namespace tavlo
