// The document operations of Firebase (see firebase.h), over the document database's REST
// interface.
#include <cstdio>

#include "base/http_client.h"
#include "cloud/firebase.h"
#include "cloud/firestore_codec.h"

namespace tavlo {
namespace {

constexpr const char* kBadPath = "geçersiz belge yolu";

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

Record filterValue(const Record& v) {
  if (v.is_boolean()) return Record{{"booleanValue", v.get<bool>()}};
  if (v.is_string()) return Record{{"stringValue", v}};
  return Record{{"stringValue", v.dump()}};
}

}  // namespace

Result<Firebase::Answer> Firebase::docRequest(const std::string& method, const std::string& url, const Record* body) {
  auto tok = Token();
  if (!tok) return std::unexpected(tok.error());
  HttpRequest req;
  req.Method = method;
  req.URL = url;
  req.Headers = {{"Authorization", "Bearer " + *tok}, {"Content-Type", "application/json"}};
  // Texts from job files are not checked UTF-8: replace broken bytes rather than throw.
  if (body) req.Body = body->dump(-1, ' ', false, Record::error_handler_t::replace);
  req.Timeout = cfg_.Timeout;
  req.MaxBody = kDocumentAnswerMax;
  auto resp = httpDo(req);
  if (!resp) return std::unexpected(resp.error());
  return Answer{resp->Status, std::move(resp->Body), resp->Truncated};
}

Result<> Firebase::CreateDocument(const std::string& collectionPath, const Record& fields) {
  auto path = escapePath(collectionPath);
  if (!path) return fail(kBadPath);
  Record body = encodeFields(fields);
  auto ans = docRequest("POST", cfg_.DocumentsBase + "/" + *path, &body);
  if (!ans) return std::unexpected(ans.error());
  if (ans->Status != 200 && ans->Status != 201) return statusError("yazma", ans->Status);
  return {};
}

Result<> Firebase::SetDocument(const std::string& docPath, const Record& fields) {
  auto path = escapePath(docPath);
  if (!path) return fail(kBadPath);
  Record body = encodeFields(fields);
  auto ans = docRequest("PATCH", cfg_.DocumentsBase + "/" + *path, &body);
  if (!ans) return std::unexpected(ans.error());
  if (ans->Status != 200) return statusError("yazma", ans->Status);
  return {};
}

Result<std::optional<Record>> Firebase::GetDocument(const std::string& docPath) {
  auto path = escapePath(docPath);
  if (!path) return fail(kBadPath);
  auto ans = docRequest("GET", cfg_.DocumentsBase + "/" + *path, nullptr);
  if (!ans) return std::unexpected(ans.error());
  if (ans->Status == 404) return std::optional<Record>();
  if (ans->Status != 200) return statusError("okuma", ans->Status);
  Record doc = parseAnswer(ans->Body, ans->Truncated);
  if (!doc.is_object()) return std::optional<Record>();
  return std::optional<Record>(decodeFields(doc));
}

Result<std::vector<Record>> Firebase::GetDocuments(const std::vector<std::string>& docPaths) {
  if (docPaths.empty()) return std::vector<Record>{};
  std::string db = databaseName(cfg_.DocumentsBase);
  Record names = Record::array();
  for (const auto& p : docPaths) {
    // Names travel in the body unescaped, but must still name one document each.
    if (!escapePath(p)) return fail(kBadPath);
    names.push_back(db + "/" + p);
  }
  Record body{{"documents", std::move(names)}};
  auto ans = docRequest("POST", cfg_.DocumentsBase + ":batchGet", &body);
  if (!ans) return std::unexpected(ans.error());
  if (ans->Status != 200) return statusError("okuma", ans->Status);
  return answerDocuments(parseAnswer(ans->Body, ans->Truncated), "found");
}

Result<> Firebase::DeleteDocument(const std::string& docPath) {
  auto path = escapePath(docPath);
  if (!path) return fail(kBadPath);
  auto ans = docRequest("DELETE", cfg_.DocumentsBase + "/" + *path, nullptr);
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
  auto ans = docRequest("POST", url, &body);
  if (!ans) return std::unexpected(ans.error());
  if (ans->Status != 200) return statusError("sorgu", ans->Status);
  return answerDocuments(parseAnswer(ans->Body, ans->Truncated), "document");
}

Result<std::vector<Record>> Firebase::QueryEqual(const std::string& parentPath, const std::string& collectionId,
                                                 const std::map<std::string, std::string>& equalities) {
  Record eq = Record::object();
  for (const auto& [k, v] : equalities) eq[k] = v;
  return QueryWhere(parentPath, collectionId, eq, 20);
}

}  // namespace tavlo
