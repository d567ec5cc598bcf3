// A table from file names to what a printer said about them, bounded by count and by bytes: a
// printer that keeps sending new (or huge) names cannot make it grow without end. When a bound is
// reached the entries set longest ago go first, and their memory with them.
//
// Not thread-safe: the owner's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace tavlo {

template <class V>
class NameTable {
 public:
  // maxBytes counts the names and what each value holds beyond its own size (valueBytes of Put);
  // the fixed part of an entry is bounded by maxEntries.
  NameTable(size_t maxEntries, size_t maxBytes) : maxEntries_(maxEntries), maxBytes_(maxBytes) {}

  // Sets `name` to `value` (the newest entry now), then drops the oldest entries until both bounds
  // hold. An entry larger than the whole byte bound is not kept.
  void Put(std::string_view name, V value, size_t valueBytes) {
    auto it = byName_.find(name);
    if (it != byName_.end()) drop(it);
    const size_t bytes = name.size() + valueBytes;
    if (bytes > maxBytes_ || maxEntries_ == 0) return;
    const uint64_t seq = next_++;
    it = byName_.emplace(std::string(name), Entry{std::move(value), bytes, seq}).first;
    byAge_.emplace(seq, it);
    bytes_ += bytes;
    while (byName_.size() > maxEntries_ || bytes_ > maxBytes_) drop(byAge_.begin()->second);
  }

  const V* Find(std::string_view name) const {
    auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : &it->second.Value;
  }

  size_t Size() const { return byName_.size(); }
  size_t Bytes() const { return bytes_; }

  template <class F>
  void ForEach(F&& f) const {
    for (const auto& [name, e] : byName_) f(name, e.Value);
  }

 private:
  struct Entry {
    V Value;
    size_t Bytes;
    uint64_t Seq;
  };
  using ByName = std::map<std::string, Entry, std::less<>>;

  void drop(typename ByName::iterator it) {
    bytes_ -= it->second.Bytes;
    byAge_.erase(it->second.Seq);
    byName_.erase(it);
  }

  const size_t maxEntries_;
  const size_t maxBytes_;
  ByName byName_;
  std::map<uint64_t, typename ByName::iterator> byAge_;  // oldest first
  size_t bytes_ = 0;
  uint64_t next_ = 0;
};

}  // namespace tavlo
