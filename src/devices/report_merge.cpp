#include "devices/report_merge.h"

#include <simdjson.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "devices/slots.h"

namespace tavlo {

namespace dom = simdjson::dom;

// A plain value read from a report's text.
struct Plain {
  enum Kind : uint8_t { kStr, kUnsigned, kNegative, kDouble, kTrue, kFalse, kNull } K = kNull;
  uint64_t U = 0;
  int64_t I = 0;
  double D = 0;
  std::string_view S;
};

struct ReportMerger::Impl {
  dom::parser Parser;
  std::vector<char> Buf;  // the payload with the padding simdjson reads past its end
  // Scratch of one rewrite and of one shape reading.
  std::vector<std::pair<size_t, Plain>> Changes;
  std::vector<std::pair<size_t, size_t>> Shifts;
  std::vector<const Record*> Nodes;
};

namespace {

bool sameBits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

// The merge's assignment of a plain value; true when the state changed.
bool setPlain(Record& dst, const Plain& v) {
  switch (v.K) {
    case Plain::kStr:
      if (dst.is_string()) {
        auto& s = dst.get_ref<std::string&>();
        if (s == v.S) return false;
        s.assign(v.S);
      } else {
        dst = std::string(v.S);
      }
      return true;
    case Plain::kUnsigned:
      if (dst.is_number_unsigned() && dst.get<uint64_t>() == v.U) return false;
      dst = v.U;
      return true;
    case Plain::kNegative:
      if (dst.is_number_integer() && !dst.is_number_unsigned() && dst.get<int64_t>() == v.I) return false;
      dst = v.I;
      return true;
    case Plain::kDouble:
      if (dst.is_number_float() && sameBits(dst.get<double>(), v.D)) return false;
      dst = v.D;
      return true;
    case Plain::kTrue:
    case Plain::kFalse: {
      const bool b = v.K == Plain::kTrue;
      if (dst.is_boolean() && dst.get<bool>() == b) return false;
      dst = b;
      return true;
    }
    case Plain::kNull:
      if (dst.is_null()) return false;
      dst = nullptr;
      return true;
  }
  return false;
}

// A plain element of a parsed document, kept the way the tree parser keeps it.
Plain plainOf(const dom::element& src) {
  Plain v;
  switch (src.type()) {
    case dom::element_type::STRING:
      v.K = Plain::kStr;
      v.S = src.get_string().value_unsafe();
      break;
    case dom::element_type::INT64: {
      const int64_t i = src.get_int64().value_unsafe();
      // Non-negative whole numbers are unsigned.
      if (i >= 0) {
        v.K = Plain::kUnsigned;
        v.U = uint64_t(i);
      } else {
        v.K = Plain::kNegative;
        v.I = i;
      }
      break;
    }
    case dom::element_type::UINT64:
      v.K = Plain::kUnsigned;
      v.U = src.get_uint64().value_unsafe();
      break;
    case dom::element_type::DOUBLE:
      v.K = Plain::kDouble;
      v.D = src.get_double().value_unsafe();
      break;
    case dom::element_type::BOOL:
      v.K = src.get_bool().value_unsafe() ? Plain::kTrue : Plain::kFalse;
      break;
    default:
      break;  // null, and the containers the caller handles
  }
  return v;
}

// The node a frozen member's values stand for in a shape: they are in its text, not in nodes.
Record* frozenMarker() {
  static Record marker = "frozen";
  return &marker;
}

std::string compactText(const Record& v) { return v.dump(-1, ' ', false, Record::error_handler_t::replace); }

// One merge: the cursor's entries are used while no node of the state has been destroyed yet.
struct Merge {
  ReportCursor* Cursor;
  const MergeShape* Shape = nullptr;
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
      default: {
        if (dst.is_structured()) Destroyed = true;
        return setPlain(dst, plainOf(src));
      }
    }
    return false;
  }

  // A frozen member's merged value, as text in dst; true when it changed.
  bool Freeze(Record& dst, const dom::element& src) {
    Record tree = dst.is_string() ? thawed(&dst) : Record();
    Merge plain{nullptr};
    if (src.type() == dom::element_type::OBJECT && tree.is_object()) {
      plain.Into(tree, dom::object(src), {}, nullptr);
    } else {
      plain.Assign(tree, src);
    }
    std::string text = compactText(tree);
    if (dst.is_string() && dst.get_ref<const std::string&>() == text) return false;
    Replace(dst, std::move(text));
    return true;
  }

  // deepMerge with src read from the document; bit i of *changed for a changed member watched[i].
  // The shape applies to src's own members (the top level).
  bool Into(Record& dst, const dom::object& src, std::initializer_list<std::string_view> watched, uint32_t* changed,
            const MergeShape* shape = nullptr) {
    auto& obj = dst.get_ref<Record::object_t&>();
    bool any = false;
    for (dom::key_value_pair kv : src) {
      if (shape && !shape->Keeps(kv.key)) continue;
      bool added;
      auto it = Find(obj, kv.key, added);
      bool c;
      if (shape && shape->Freezes(kv.key)) {
        c = Freeze(it->second, kv.value) || added;
      } else if (added) {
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

// ---- Rewriting values only ----------------------------------------------------------------------

constexpr size_t kNone = std::string_view::npos;
// Reports larger than this are always read whole: their copy would stay with the printer.
constexpr size_t kTextKept = 32 * 1024;

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\r' || s[i] == '\t')) ++i;
  return i;
}

// The end of the string starting at s[i] (a quote), escapes stepped over; kNone if it never ends.
size_t stringEnd(std::string_view s, size_t i, bool& escaped) {
  escaped = false;
  for (++i; i < s.size(); ++i) {
    if (s[i] == '"') return i + 1;
    if (s[i] == '\\') {
      escaped = true;
      ++i;
    }
  }
  return kNone;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The end of the plain value that starts at s[i], or kNone. Only where it ends: parsePlain checks it.
size_t plainEnd(std::string_view s, size_t i) {
  if (i >= s.size()) return kNone;
  const char c = s[i];
  if (c == '"') {
    bool escaped;
    return stringEnd(s, i, escaped);
  }
  if (c == '-' || isDigit(c)) {
    size_t j = i + 1;
    while (j < s.size() && (isDigit(s[j]) || s[j] == '.' || s[j] == 'e' || s[j] == 'E' || s[j] == '+' || s[j] == '-')) ++j;
    return j;
  }
  for (std::string_view lit : {std::string_view("true"), std::string_view("false"), std::string_view("null")}) {
    if (s.compare(i, lit.size(), lit) == 0) return i + lit.size();
  }
  return kNone;
}

// JSON's number grammar; `whole` when there is neither fraction nor exponent.
bool jsonNumber(std::string_view t, bool& whole) {
  size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  if (i >= t.size()) return false;
  if (t[i] == '0') {
    ++i;
  } else if (isDigit(t[i])) {
    while (i < t.size() && isDigit(t[i])) ++i;
  } else {
    return false;
  }
  whole = true;
  if (i < t.size() && t[i] == '.') {
    whole = false;
    const size_t d = ++i;
    while (i < t.size() && isDigit(t[i])) ++i;
    if (i == d) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    whole = false;
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    const size_t d = i;
    while (i < t.size() && isDigit(t[i])) ++i;
    if (i == d) return false;
  }
  return i == t.size();
}

// Reads a plain value as simdjson would, or refuses: then the report is read whole, and whatever
// that path makes of it holds (escapes, "-0", numbers beyond 64 bits or a double's range).
bool parsePlain(std::string_view t, Plain& v) {
  switch (t[0]) {
    case '"': {
      std::string_view body = t.substr(1, t.size() - 2);
      for (char ch : body) {
        if (ch == '\\' || static_cast<unsigned char>(ch) < 0x20) return false;
      }
      if (!simdjson::validate_utf8(body.data(), body.size())) return false;
      v.K = Plain::kStr;
      v.S = body;
      return true;
    }
    case 't':
      v.K = Plain::kTrue;
      return t == "true";
    case 'f':
      v.K = Plain::kFalse;
      return t == "false";
    case 'n':
      v.K = Plain::kNull;
      return t == "null";
    default:
      break;
  }
  bool whole = false;
  if (!jsonNumber(t, whole)) return false;
  const char* end = t.data() + t.size();
  if (!whole) {
    auto [ptr, ec] = std::from_chars(t.data(), end, v.D, std::chars_format::general);
    v.K = Plain::kDouble;
    return ec == std::errc() && ptr == end;
  }
  if (t[0] == '-') {
    if (t == "-0") return false;
    auto [ptr, ec] = std::from_chars(t.data(), end, v.I);
    v.K = Plain::kNegative;
    return ec == std::errc() && ptr == end;
  }
  auto [ptr, ec] = std::from_chars(t.data(), end, v.U);
  v.K = Plain::kUnsigned;
  return ec == std::errc() && ptr == end;
}

// Index of the first byte where a and b differ, n when none of the first n does.
size_t firstDiff(const char* a, const char* b, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) return i + size_t(std::countr_zero(x ^ y) / 8);
      else return i + size_t(std::countl_zero(x ^ y) / 8);
    }
  }
  for (; i < n; ++i) {
    if (a[i] != b[i]) return i;
  }
  return n;
}

// The member's name and the watched names, as kept with a shape.
void joinNames(std::string& out, std::string_view name, std::initializer_list<std::string_view> watched) {
  out.assign(name);
  for (std::string_view w : watched) {
    out += '\0';
    out += w;
  }
}

bool sameNames(std::string_view joined, std::string_view name, std::initializer_list<std::string_view> watched) {
  if (joined.substr(0, name.size()) != name) return false;
  size_t at = name.size();
  for (std::string_view w : watched) {
    if (at >= joined.size() || joined[at] != '\0' || joined.compare(at + 1, w.size(), w) != 0) return false;
    at += 1 + w.size();
  }
  return at == joined.size();
}

// Reads the shape of a report simdjson accepted and that was just merged into the state: where
// each plain value is in the text and which node of the state holds it.
struct ShapeReader {
  std::string_view T;
  std::string_view Name;
  Record& State;
  std::initializer_list<std::string_view> Watched;
  ReportCursor& C;
  const MergeShape* Shape = nullptr;
  bool NameSeen = false;

  // The value at T[i] belongs to `node` (nullptr: not merged); returns where it ends, or kNone
  // when the state does not hold it as the text says (then no shape is kept).
  size_t Value(size_t i, Record* node, int level) {
    i = skipSpace(T, i);
    if (i >= T.size()) return kNone;
    const bool frozen = node == frozenMarker();
    if (T[i] == '{') {
      Record::object_t* obj = nullptr;
      if (node && !frozen) {
        if (!node->is_object()) return kNone;
        obj = &node->get_ref<Record::object_t&>();
      }
      i = skipSpace(T, i + 1);
      if (i < T.size() && T[i] == '}') return i + 1;
      for (;;) {
        if (i >= T.size() || T[i] != '"') return kNone;
        bool escaped;
        const size_t ke = stringEnd(T, i, escaped);
        if (ke == kNone || escaped) return kNone;
        const std::string_view key = T.substr(i + 1, ke - i - 2);
        Record* child = frozen ? node : nullptr;
        if (level == 0) {
          if (key == Name) {
            if (NameSeen) return kNone;
            NameSeen = true;
            child = &State;
          }
        } else if (level == 1 && Shape && !Shape->Keeps(key)) {
          // Not kept: only checked.
        } else if (obj) {
          auto it = obj->find(key);
          if (it == obj->end()) return kNone;
          child = &it->second;
          if (level == 1 && Shape && Shape->Freezes(key)) child = frozenMarker();
          if (level == 1) {
            uint32_t bits = 0, bit = 1;
            for (std::string_view w : Watched) {
              if (w == key) bits |= bit;
              bit <<= 1;
            }
            C.MemberFirst.push_back(uint32_t(C.Starts.size()));
            C.MemberBits.push_back(bits);
          }
        }
        i = skipSpace(T, ke);
        if (i >= T.size() || T[i] != ':') return kNone;
        i = Value(i + 1, child, level + 1);
        if (i == kNone) return kNone;
        i = skipSpace(T, i);
        if (i >= T.size()) return kNone;
        if (T[i] == '}') return i + 1;
        if (T[i] != ',') return kNone;
        i = skipSpace(T, i + 1);
      }
    }
    if (T[i] == '[') {
      Record::array_t* arr = nullptr;
      if (node && !frozen) {
        if (!node->is_array()) return kNone;
        arr = &node->get_ref<Record::array_t&>();
      }
      i = skipSpace(T, i + 1);
      if (i < T.size() && T[i] == ']') return arr && !arr->empty() ? kNone : i + 1;
      for (size_t n = 0;; ++i) {
        Record* child = frozen ? node : nullptr;
        if (arr) {
          if (n >= arr->size()) return kNone;
          child = &(*arr)[n];
        }
        ++n;
        i = Value(i, child, level + 1);
        if (i == kNone) return kNone;
        i = skipSpace(T, i);
        if (i >= T.size()) return kNone;
        if (T[i] == ']') return arr && n != arr->size() ? kNone : i + 1;
        if (T[i] != ',') return kNone;
      }
    }
    const size_t e = plainEnd(T, i);
    if (e == kNone || (node && node->is_structured())) return kNone;
    C.Nodes.push_back(node);
    C.Starts.push_back(uint32_t(i));
    return e;
  }
};

// Keeps a copy of text in dst with room for a little growth: std::string would double its size
// when a report grows by a byte, and a farm keeps one copy per printer.
void keepCopy(std::string& dst, std::string_view text) {
  constexpr size_t kRoom = 64;
  if (text.size() > dst.capacity() || dst.capacity() > text.size() + 4 * kRoom) {
    std::string fresh;
    fresh.reserve(text.size() + kRoom);
    dst.swap(fresh);
  }
  dst.assign(text);
}

// Applies a report that differs from the cursor's last one only inside plain values, by writing
// those values into the state; false (nothing written) for any other report. Only the values where
// the texts differ are read: between them the texts are compared a word at a time.
bool rewrite(std::string_view n, std::string_view name, std::initializer_list<std::string_view> watched,
             uint32_t* changed, ReportCursor& c, std::vector<std::pair<size_t, Plain>>& changes,
             std::vector<std::pair<size_t, size_t>>& shifts) {
  const std::string_view o = c.Text;
  if (n.size() > kTextKept || !sameNames(c.Watched, name, watched)) return false;
  const size_t lim = std::min(o.size(), n.size());
  const size_t p = firstDiff(o.data(), n.data(), lim);
  if (p == lim && o.size() == n.size()) return true;
  auto& starts = c.Starts;
  // The texts agree up to p: the last value starting there or before starts at the same place in
  // both, and the values before it are unchanged.
  auto at = std::upper_bound(starts.begin(), starts.end(), uint32_t(p));
  if (at == starts.begin()) return false;
  size_t k = size_t(at - starts.begin()) - 1;
  size_t i = starts[k], j = i;  // where value k is in the old text and in the new one
  changes.clear();
  shifts.clear();
  for (;;) {
    const size_t len = plainEnd(o, i) - i;
    const size_t e = plainEnd(n, j);
    if (e == kNone) return false;
    if (e - j != len || std::memcmp(o.data() + i, n.data() + j, len) != 0) {
      Plain pv;
      if (!parsePlain(n.substr(j, e - j), pv)) return false;
      changes.emplace_back(k, pv);
    }
    // Value k moves by j - i; the ones after it, up to the next one read, by the new distance.
    shifts.emplace_back(k, j - i);
    i += len;
    j = e;
    shifts.emplace_back(k + 1, j - i);
    const size_t ro = o.size() - i, rn = n.size() - j, r = std::min(ro, rn);
    const size_t d = firstDiff(o.data() + i, n.data() + j, r);
    if (d == r) {
      if (ro != rn) return false;
      break;
    }
    // The next difference lies in the last value starting at or before it; a difference between
    // values (names, brackets, commas, space) is a change of shape.
    auto next = std::upper_bound(starts.begin() + ptrdiff_t(k) + 1, starts.end(), uint32_t(i + d));
    if (next == starts.begin() + ptrdiff_t(k) + 1) return false;
    k = size_t(next - starts.begin()) - 1;
    j += starts[k] - i;
    i = starts[k];
  }
  // A frozen member's text is merged the slow way.
  for (const auto& [idx, pv] : changes) {
    if (c.Nodes[idx] == frozenMarker()) return false;
  }
  for (const auto& [idx, pv] : changes) {
    Record* node = c.Nodes[idx];
    if (!node || !setPlain(*node, pv) || !changed) continue;
    auto m = std::upper_bound(c.MemberFirst.begin(), c.MemberFirst.end(), uint32_t(idx));
    if (m != c.MemberFirst.begin()) *changed |= c.MemberBits[size_t(m - c.MemberFirst.begin()) - 1];
  }
  for (size_t x = 0; x < shifts.size(); ++x) {
    const size_t to = x + 1 < shifts.size() ? shifts[x + 1].first : starts.size();
    // Modular: a negative shift is added too.
    for (size_t v = shifts[x].first; v < to; ++v) starts[v] = uint32_t(starts[v] + shifts[x].second);
  }
  keepCopy(c.Text, n);
  return true;
}

// Keeps the shape of a report just merged whole, when the state holds it exactly as written.
void keepShape(std::string_view text, std::string_view name, Record& state,
               std::initializer_list<std::string_view> watched, ReportCursor& c, std::vector<const Record*>& nodes,
               const MergeShape* shape) {
  c.ForgetText();
  if (text.size() > kTextKept) return;
  ShapeReader r{text, name, state, watched, c, shape};
  const size_t end = r.Value(0, nullptr, 0);
  bool ok = end != kNone && r.NameSeen && skipSpace(text, end) == text.size();
  if (ok) {
    // A name given twice puts two values into one node, where only the last counts.
    nodes.clear();
    for (const Record* n : c.Nodes) {
      if (n && n != frozenMarker()) nodes.push_back(n);
    }
    std::sort(nodes.begin(), nodes.end());
    ok = std::adjacent_find(nodes.begin(), nodes.end()) == nodes.end();
  }
  if (!ok) {
    c.ForgetText();
    return;
  }
  keepCopy(c.Text, text);
  joinNames(c.Watched, name, watched);
  for (auto* v : {&c.Starts, &c.MemberFirst, &c.MemberBits}) {
    if (v->capacity() > v->size() + v->size() / 4) v->shrink_to_fit();
  }
  if (c.Nodes.capacity() > c.Nodes.size() + c.Nodes.size() / 4) c.Nodes.shrink_to_fit();
  // The positions do the cursor's work from now on.
  c.Seen.clear();
  c.Seen.shrink_to_fit();
}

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

bool MergeShape::Keeps(std::string_view key) const {
  return Kept.empty() || std::find(Kept.begin(), Kept.end(), key) != Kept.end();
}

bool MergeShape::Freezes(std::string_view key) const {
  return std::find(Frozen.begin(), Frozen.end(), key) != Frozen.end();
}

void mergeShaped(Record& dst, const Record& src, const MergeShape& shape) {
  if (!dst.is_object() || !src.is_object()) return;
  for (auto it = src.begin(); it != src.end(); ++it) {
    if (!shape.Keeps(it.key())) continue;
    if (!shape.Freezes(it.key())) {
      Record one = Record::object();
      one[it.key()] = it.value();
      deepMerge(dst, one);
      continue;
    }
    Record& slot = dst[it.key()];
    Record tree = slot.is_string() ? thawed(&slot) : Record();
    if (it.value().is_object() && tree.is_object()) deepMerge(tree, it.value());
    else tree = it.value();
    slot = compactText(tree);
  }
}

Record thawed(const Record* member) {
  if (!member) return Record();
  if (!member->is_string()) return *member;
  Record r = Record::parse(member->get_ref<const std::string&>(), nullptr, false);
  return r.is_discarded() ? Record() : r;
}

ReportMerger::ReportMerger(int maxDepth) : impl_(std::make_unique<Impl>()), maxDepth_(maxDepth) {}

ReportMerger::~ReportMerger() = default;

bool ReportMerger::MergeMember(std::string_view payload, std::string_view name, Record& state,
                               std::initializer_list<std::string_view> watched, uint32_t* changed,
                               ReportCursor* cursor, const MergeShape* shape) {
  if (changed) *changed = 0;
  if (!state.is_object()) return false;
  Impl& im = *impl_;
  if (cursor && !cursor->Text.empty()) {
    if (rewrite(payload, name, watched, changed, *cursor, im.Changes, im.Shifts)) {
      ++rewrites_;
      cursor->Backoff = 0;
      return true;
    }
    // Printers that send only what changed never repeat a shape: after each miss, more reports
    // go by before one is kept again.
    cursor->Backoff = std::min<uint32_t>(cursor->Backoff ? cursor->Backoff * 2 : 1, 64);
    cursor->Skip = cursor->Backoff;
  }
  // The positions may name nodes this merge destroys.
  if (cursor) cursor->ForgetText();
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
    mg.Into(state, dom::object(m), watched, changed, shape);
    // Entries made after a node went may name it: none are kept.
    if (cursor && mg.Destroyed) cursor->Clear();
    if (cursor) {
      if (cursor->Skip > 0) --cursor->Skip;
      else keepShape(payload, name, state, watched, *cursor, im.Nodes, shape);
    }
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
  if (shape) mergeShaped(state, *m, *shape);
  else deepMerge(state, *m);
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
