#include "devices/report_merge.h"

#include <simdjson.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "devices/slots.h"

namespace tavlo {

namespace dom = simdjson::dom;

struct ReportMerger::Impl {
  dom::parser Parser;
  std::vector<char> Buf;  // the payload with the padding simdjson reads past its end
};

namespace {

bool sameBits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

// One merge: the cursor's entries are used while no node of the state has been destroyed yet.
struct Merge {
  ReportCursor* Cursor;
  size_t Pos = 0;
  bool Destroyed = false;

  // The member `key` of obj, made (null) when missing; `added` tells which.
  Record::object_t::iterator Find(Record::object_t& obj, std::string_view key, bool& added) {
    const size_t pos = Pos++;
    added = false;
    if (Cursor && !Destroyed && pos < Cursor->Seen.size()) {
      auto& [owner, it] = Cursor->Seen[pos];
      if (owner == &obj && it->first == key) return it;
    }
    auto it = obj.find(key);
    if (it == obj.end()) {
      it = obj.emplace(std::string(key), Record()).first;
      added = true;
    }
    if (Cursor && !Destroyed) {
      if (pos >= Cursor->Seen.size()) Cursor->Seen.resize(pos + 1);
      Cursor->Seen[pos] = {&obj, it};
    }
    return it;
  }

  // Replaces dst's value; the nodes below it go.
  template <class V>
  void Replace(Record& dst, V&& v) {
    if (dst.is_structured()) Destroyed = true;
    dst = std::forward<V>(v);
  }

  // Makes dst equal to src, reusing dst's nodes; true when anything changed.
  bool Assign(Record& dst, const dom::element& src) {
    switch (src.type()) {
      case dom::element_type::OBJECT: {
        bool changed = false;
        if (!dst.is_object()) {
          Replace(dst, Record::object());
          changed = true;
        }
        auto& obj = dst.get_ref<Record::object_t&>();
        size_t fields = 0;
        for (dom::key_value_pair kv : dom::object(src)) {
          ++fields;
          bool added;
          auto it = Find(obj, kv.key, added);
          changed |= added;
          changed |= Assign(it->second, kv.value);
        }
        if (obj.size() != fields) {
          // Members the new value does not have go.
          dom::object so(src);
          for (auto it = obj.begin(); it != obj.end();) {
            if (so.at_key(it->first).error() != simdjson::SUCCESS) {
              it = obj.erase(it);
              Destroyed = true;
              changed = true;
            } else {
              ++it;
            }
          }
        }
        return changed;
      }
      case dom::element_type::ARRAY: {
        bool changed = false;
        if (!dst.is_array()) {
          Replace(dst, Record::array());
          changed = true;
        }
        auto& arr = dst.get_ref<Record::array_t&>();
        dom::array sa(src);
        size_t n = sa.size();
        if (arr.size() != n) {
          Destroyed = true;
          arr.resize(n);
          changed = true;
        }
        size_t i = 0;
        for (dom::element e : sa) changed |= Assign(arr[i++], e);
        return changed;
      }
      case dom::element_type::STRING: {
        std::string_view v(src.get_string().value_unsafe());
        if (dst.is_string()) {
          auto& s = dst.get_ref<std::string&>();
          if (s == v) return false;
          s.assign(v);
        } else {
          Replace(dst, std::string(v));
        }
        return true;
      }
      case dom::element_type::INT64: {
        int64_t v = src.get_int64().value_unsafe();
        // The tree parser keeps non-negative whole numbers as unsigned.
        if (v >= 0) {
          if (dst.is_number_unsigned() && dst.get<uint64_t>() == uint64_t(v)) return false;
          Replace(dst, uint64_t(v));
        } else {
          if (dst.is_number_integer() && !dst.is_number_unsigned() && dst.get<int64_t>() == v) return false;
          Replace(dst, v);
        }
        return true;
      }
      case dom::element_type::UINT64: {
        uint64_t v = src.get_uint64().value_unsafe();
        if (dst.is_number_unsigned() && dst.get<uint64_t>() == v) return false;
        Replace(dst, v);
        return true;
      }
      case dom::element_type::DOUBLE: {
        double v = src.get_double().value_unsafe();
        if (dst.is_number_float() && sameBits(dst.get<double>(), v)) return false;
        Replace(dst, v);
        return true;
      }
      case dom::element_type::BOOL: {
        bool v = src.get_bool().value_unsafe();
        if (dst.is_boolean() && dst.get<bool>() == v) return false;
        Replace(dst, v);
        return true;
      }
      case dom::element_type::NULL_VALUE:
        if (dst.is_null()) return false;
        Replace(dst, nullptr);
        return true;
    }
    return false;
  }

  // deepMerge with src read from the document; bit i of *changed for a changed member watched[i].
  bool Into(Record& dst, const dom::object& src, std::initializer_list<std::string_view> watched, uint32_t* changed) {
    auto& obj = dst.get_ref<Record::object_t&>();
    bool any = false;
    for (dom::key_value_pair kv : src) {
      bool added;
      auto it = Find(obj, kv.key, added);
      bool c;
      if (added) {
        Assign(it->second, kv.value);
        c = true;
      } else if (kv.value.type() == dom::element_type::OBJECT && it->second.is_object()) {
        c = Into(it->second, dom::object(kv.value), {}, nullptr);
      } else {
        c = Assign(it->second, kv.value);
      }
      any |= c;
      if (c && changed) {
        uint32_t bit = 1;
        for (std::string_view w : watched) {
          if (w == kv.key) *changed |= bit;
          bit <<= 1;
        }
      }
    }
    return any;
  }
};

// "-0" as a whole number: the tree parser keeps it signed, simdjson cannot tell it from "0".
// (A false alarm inside a text only sends the report the slow way.)
bool hasMinusZero(std::string_view s) {
  for (size_t at = s.find("-0"); at != std::string_view::npos; at = s.find("-0", at + 2)) {
    char next = at + 2 < s.size() ? s[at + 2] : '\0';
    if (!(next >= '0' && next <= '9') && next != '.' && next != 'e' && next != 'E') return true;
  }
  return false;
}

}  // namespace

ReportMerger::ReportMerger(int maxDepth) : impl_(std::make_unique<Impl>()), maxDepth_(maxDepth) {}

ReportMerger::~ReportMerger() = default;

bool ReportMerger::MergeMember(std::string_view payload, std::string_view name, Record& state,
                               std::initializer_list<std::string_view> watched, uint32_t* changed,
                               ReportCursor* cursor) {
  if (changed) *changed = 0;
  if (!state.is_object()) return false;
  Impl& im = *impl_;
  // The document nests one level deeper than the payload counts: room for the outer object.
  if (im.Parser.max_depth() != size_t(maxDepth_) + 1 &&
      im.Parser.allocate(std::max<size_t>(payload.size(), 4096), size_t(maxDepth_) + 1) != simdjson::SUCCESS) {
    return false;
  }
  if (im.Buf.size() < payload.size() + simdjson::SIMDJSON_PADDING) im.Buf.resize(payload.size() + simdjson::SIMDJSON_PADDING);
  std::memcpy(im.Buf.data(), payload.data(), payload.size());
  std::memset(im.Buf.data() + payload.size(), 0, simdjson::SIMDJSON_PADDING);

  dom::element doc;
  auto err = hasMinusZero(payload) ? simdjson::NUMBER_ERROR : im.Parser.parse(im.Buf.data(), payload.size(), false).get(doc);
  // Once the document is no longer read, whichever way this ends.
  struct ShrinkLater {
    ReportMerger* Self;
    size_t Size;
    ~ShrinkLater() { Self->shrinkAfter(Size); }
  } shrinkLater{this, payload.size()};
  if (err == simdjson::SUCCESS) {
    if (doc.type() != dom::element_type::OBJECT) return false;
    dom::element m;
    if (dom::object(doc).at_key(name).get(m) != simdjson::SUCCESS || m.type() != dom::element_type::OBJECT) {
      return false;
    }
    Merge mg{cursor};
    mg.Into(state, dom::object(m), watched, changed);
    // Entries made after a node went may name it: none are kept.
    if (cursor && mg.Destroyed) cursor->Clear();
    return true;
  }
  if (err == simdjson::DEPTH_ERROR) return false;

  // What simdjson refuses but the tree parser may take (numbers beyond 64 bits, a byte-order mark).
  ++slow_;
  bool tooDeep = false;
  const int limit = maxDepth_;
  Record::parser_callback_t cb = [&tooDeep, limit](int depth, Record::parse_event_t, Record&) {
    if (depth > limit) tooDeep = true;
    return !tooDeep;
  };
  Record r = Record::parse(payload, cb, /*allow_exceptions=*/false);
  if (tooDeep || r.is_discarded() || !r.is_object()) return false;
  const Record* m = member(r, name);
  if (!m || !m->is_object()) return false;
  deepMerge(state, *m);
  if (cursor) cursor->Clear();
  if (changed) *changed = uint32_t((uint64_t{1} << watched.size()) - 1);
  return true;
}

void ReportMerger::shrinkAfter(size_t size) {
  // One rare large report must not keep this thread's parser and buffer at its size.
  constexpr size_t kKept = 64 * 1024;
  if (size <= kKept) return;
  if (impl_->Parser.allocate(kKept, size_t(maxDepth_) + 1) != simdjson::SUCCESS) impl_->Parser = dom::parser();
  impl_->Buf.resize(kKept + simdjson::SIMDJSON_PADDING);
  impl_->Buf.shrink_to_fit();
}

ReportMerger& reportMerger() {
  thread_local ReportMerger m;
  return m;
}

}  // namespace tavlo
