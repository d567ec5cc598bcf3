// Merging a printer's JSON report straight into the state kept from earlier reports.
//
// Printers send their whole state (about 5 KB) every second or so. Building a tree for every
// report and merging it in would allocate hundreds of nodes each time; this reads the report with
// simdjson into a reused buffer and writes only what differs into the state, reusing its nodes.
// The result is the same as parsing the report and calling deepMerge: objects merge member by
// member, anything else replaces the old value whole. Reports simdjson cannot read go through the
// tree parser, so what is accepted does not change either.
//
// A state may keep only some of a report's members, and some of them frozen (MergeShape): a
// farm keeps one state per printer, and most of a report is never read.
//
// Not thread-safe: one ReportMerger per thread (reportMerger() gives the calling thread's).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/record.h"

namespace tavlo {

// How a state keeps the merged member's own members: only those named in Kept (every one when
// Kept is empty), and those named in Frozen as one text node holding the merged value's compact
// JSON (as Record::dump writes it). A bulky member that seldom changes (a printer's filament
// units) then costs its text instead of a tree of hundreds of nodes; a report that changes it is
// merged the slow way. Names are compared byte for byte.
struct MergeShape {
  std::vector<std::string_view> Kept;
  std::vector<std::string_view> Frozen;

  bool Keeps(std::string_view key) const;
  bool Freezes(std::string_view key) const;
};

// deepMerge of src into dst (objects) as `shape` keeps it.
void mergeShaped(Record& dst, const Record& src, const MergeShape& shape);
// A member as a tree: a frozen one's text read back (null when unreadable), any other copied;
// null for nullptr.
Record thawed(const Record* member);

// What a state remembers of the last report merged into it. Belongs to one state; Clear it
// whenever that state changes other than through MergeMember with it.
struct ReportCursor {
  // Where the members of the last report were found, in the report's order: a report of the same
  // shape finds each member with one comparison instead of a search.
  std::vector<std::pair<const Record::object_t*, Record::object_t::iterator>> Seen;

  // The last report's text and where each of its plain values (string, number, true, false, null)
  // sits in the state. A printer repeats its whole state every second with only a few values
  // changed: a report whose text differs from the last one only inside such values is applied by
  // rewriting those values, without reading the rest or walking the state.
  std::string Text;
  std::vector<Record*> Nodes;        // of each value; nullptr outside the merged member (only checked)
  std::vector<uint32_t> Starts;      // of each value in Text
  std::vector<uint32_t> MemberFirst;  // for each member of the merged object, its first value
  std::vector<uint32_t> MemberBits;   // and the watched bits it stands for
  std::string Watched;               // the member's name and the watched names the bits are for
  uint32_t Backoff = 0, Skip = 0;    // after a miss, the next few reports make no new text copy

  void Clear() {
    Seen.clear();
    ForgetText();
  }
  void ForgetText() {
    Text.clear();
    Nodes.clear();
    Starts.clear();
    MemberFirst.clear();
    MemberBits.clear();
  }
};

class ReportMerger {
 public:
  // maxDepth: the deepest nesting of objects and lists accepted (the report's own object is 1).
  explicit ReportMerger(int maxDepth = 64);
  ~ReportMerger();
  ReportMerger(const ReportMerger&) = delete;
  ReportMerger& operator=(const ReportMerger&) = delete;

  // When `payload` is a JSON object no deeper than maxDepth whose member `name` is an object,
  // merges that member into `state` (an object) and returns true; bit i of *changed is set when
  // the member watched[i] of the state changed (or appeared). Otherwise leaves `state` as it was
  // and returns false. `cursor`, when given, belongs to `state`.
  // `shape` (when given) is how the state keeps the member's members; it stays the same for a
  // state and its cursor.
  bool MergeMember(std::string_view payload, std::string_view name, Record& state,
                   std::initializer_list<std::string_view> watched = {}, uint32_t* changed = nullptr,
                   ReportCursor* cursor = nullptr, const MergeShape* shape = nullptr);

  // Reports that went through the tree parser, and reports applied by rewriting values only
  // (read by tests).
  uint64_t SlowPathCount() const { return slow_; }
  uint64_t RewriteCount() const { return rewrites_; }

 private:
  struct Impl;
  void shrinkAfter(size_t size);
  std::unique_ptr<Impl> impl_;
  int maxDepth_;
  uint64_t slow_ = 0, rewrites_ = 0;
};

// The calling thread's merger, with the depth limit of printer reports.
ReportMerger& reportMerger();

}  // namespace tavlo
