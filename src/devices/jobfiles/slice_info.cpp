#include "devices/jobfiles/slice_info.h"

#include <zip.h>

#include <algorithm>
#include <pugixml.hpp>

#include "base/text.h"
#include "devices/jobfiles/decimal.h"

namespace tavlo {
namespace {

constexpr std::string_view kSliceInfoEntry = "Metadata/slice_info.config";

// libzip over bytes in memory; closed on scope exit.
struct ZipArchive {
  zip_t* Z = nullptr;
  ~ZipArchive() {
    if (Z) zip_discard(Z);
  }
};

std::optional<std::string> readSliceInfoEntry(std::string_view archive) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &err);
  if (!src) {
    zip_error_fini(&err);
    return std::nullopt;
  }
  ZipArchive za;
  za.Z = zip_open_from_source(src, ZIP_RDONLY, &err);
  zip_error_fini(&err);
  if (!za.Z) {
    zip_source_free(src);
    return std::nullopt;
  }
  zip_int64_t n = zip_get_num_entries(za.Z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(za.Z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name || !std::string_view(name).ends_with(kSliceInfoEntry)) continue;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.Z, static_cast<zip_uint64_t>(i), 0, &st) != 0) return std::nullopt;
    if ((st.valid & ZIP_STAT_SIZE) && st.size > kSliceInfoLimit) return std::nullopt;
    zip_file_t* f = zip_fopen_index(za.Z, static_cast<zip_uint64_t>(i), 0);
    if (!f) return std::nullopt;
    std::string out;
    char buf[64 * 1024];
    while (out.size() < kSliceInfoLimit) {
      zip_int64_t k = zip_fread(f, buf, std::min<zip_uint64_t>(sizeof buf, kSliceInfoLimit - out.size()));
      if (k <= 0) break;  // end, or a read error: keep what was read
      out.append(buf, static_cast<size_t>(k));
    }
    zip_fclose(f);
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::optional<SliceInfo> parseSliceInfo(std::string_view archive, int plate) {
  auto xml = readSliceInfoEntry(archive);
  if (!xml) return std::nullopt;
  pugi::xml_document doc;
  if (!doc.load_buffer(xml->data(), xml->size(), pugi::parse_default, pugi::encoding_utf8)) {
    return std::nullopt;
  }
  xml.reset();
  pugi::xml_node root = doc.document_element();
  std::vector<pugi::xml_node> plates;
  for (auto p : root.children("plate")) plates.push_back(p);
  if (plates.empty()) return std::nullopt;

  auto metaIndex = [](pugi::xml_node p) -> std::optional<std::string> {
    std::optional<std::string> v;
    for (auto m : p.children("metadata")) {
      if (std::string_view(m.attribute("key").value()) == "index") {
        v = m.attribute("value").value();
        break;
      }
    }
    return v;
  };
  const std::string want = std::to_string(plate);
  pugi::xml_node chosen;
  for (auto p : plates) {
    for (auto m : p.children("metadata")) {
      if (std::string_view(m.attribute("key").value()) == "index" &&
          want == m.attribute("value").value()) {
        chosen = p;
        break;
      }
    }
  }
  if (!chosen) {
    if ((plate > 0 && plates.size() > 1) || metaIndex(plates.front())) return std::nullopt;
    chosen = plates.front();
  }

  SliceInfo info;
  for (auto m : chosen.children("metadata")) {
    if (std::string_view(m.attribute("key").value()) == "weight") {
      info.TotalGrams = parseNumber(trim(m.attribute("value").value())).value_or(0);
    }
  }
  double sum = 0;
  for (auto f : chosen.children("filament")) {
    double grams = parseNumber(trim(f.attribute("used_g").value())).value_or(0);
    if (!(grams > 0)) continue;
    SliceFilament sf;
    auto id = parseInt(trim(f.attribute("id").value()));
    sf.Index = id && *id >= INT32_MIN && *id <= INT32_MAX ? static_cast<int>(*id) : 0;
    sf.Material = f.attribute("type").value();
    sf.ColorHex = f.attribute("color").value();
    sf.Grams = grams;
    sf.Meters = parseNumber(trim(f.attribute("used_m").value())).value_or(0);
    info.Filaments.push_back(std::move(sf));
    sum += grams;
  }
  if (info.Filaments.empty()) return std::nullopt;
  if (!(info.TotalGrams > 0)) info.TotalGrams = sum;
  return info;
}

std::string trayIDFromMapping(long long v) {
  if (v < 0 || v == 65535) return "";
  if (v == 254 || v == 255) return "ext254";
  if (v <= 253) return std::to_string(v);
  if (v >= 65024 && v <= 65534) return "ext254";
  return std::to_string(v / 256 * 4 + v % 256);
}

Record sliceInfoRecord(const SliceInfo& s) {
  Record r = Record::object();
  r["totalGrams"] = s.TotalGrams;
  Record list = Record::array();
  for (const auto& f : s.Filaments) {
    list.push_back({{"index", f.Index},
                    {"material", f.Material},
                    {"colorHex", f.ColorHex},
                    {"grams", f.Grams},
                    {"meters", f.Meters}});
  }
  r["filaments"] = std::move(list);
  return r;
}

std::optional<SliceInfo> sliceInfoFromRecord(const Record& r) {
  const Record* list = member(r, "filaments");
  if (!list || !list->is_array()) return std::nullopt;
  SliceInfo s;
  s.TotalGrams = getNum(r, "totalGrams");
  for (const Record& f : *list) {
    SliceFilament sf;
    sf.Index = static_cast<int>(getNum(f, "index"));
    sf.Material = getString(f, "material");
    sf.ColorHex = getString(f, "colorHex");
    sf.Grams = getNum(f, "grams");
    sf.Meters = getNum(f, "meters");
    s.Filaments.push_back(std::move(sf));
  }
  return s;
}

}  // namespace tavlo
