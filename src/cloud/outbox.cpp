#include "cloud/outbox.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "base/files.h"
#include "base/platform.h"
#include "base/text.h"

namespace tavlo {
namespace {

constexpr std::string_view kSuffix = ".event";
constexpr int kVersion = 1;

// "00000000000000000042.event" -> 42; nullopt for any other name (temporaries among them).
std::optional<uint64_t> seqOf(const std::string& name) {
  if (name.size() != 20 + kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
  uint64_t seq = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + 20, seq);
  if (ec != std::errc() || end != name.data() + 20) return std::nullopt;
  return seq;
}

}  // namespace

std::string Outbox::pathOf(uint64_t seq) const {
  char name[32];
  std::snprintf(name, sizeof name, "%020llu", static_cast<unsigned long long>(seq));
  return folder_ + "/" + name + std::string(kSuffix);
}

std::string Outbox::Encode(const OutboxEntry& e) {
  Record ev{{"type", e.E.Type},          {"printerId", e.E.PrinterID}, {"printerName", e.E.PrinterName},
            {"body", e.E.Body},          {"slot", e.E.Slot},           {"key", e.E.DedupKey},
            {"created", localRFC3339(e.E.Created)}};
  if (e.E.Job) ev["job"] = *e.E.Job;
  Record r{{"v", kVersion},   {"seq", e.Seq}, {"id", e.Id}, {"uid", e.Uid}, {"accepted", localRFC3339(e.Accepted)},
           {"event", std::move(ev)}};
  // Texts from printers and job files are not checked UTF-8.
  return r.dump(-1, ' ', false, Record::error_handler_t::replace);
}

std::optional<OutboxEntry> Outbox::Decode(const std::string& text) {
  Record r = Record::parse(text, nullptr, false);
  const Record* ev = member(r, "event");
  if (!ev || !ev->is_object() || getNum(r, "v") != kVersion) return std::nullopt;
  const Record* seq = member(r, "seq");
  OutboxEntry e;
  if (!seq || !seq->is_number_unsigned()) return std::nullopt;
  e.Seq = seq->get<uint64_t>();
  e.Id = getString(r, "id");
  e.Uid = getString(r, "uid");
  e.Accepted = parseTime(r.value("accepted", Record()));
  e.E.Type = getString(*ev, "type");
  e.E.PrinterID = getString(*ev, "printerId");
  e.E.PrinterName = getString(*ev, "printerName");
  e.E.Body = getString(*ev, "body");
  e.E.Slot = getString(*ev, "slot");
  e.E.DedupKey = getString(*ev, "key");
  e.E.Created = parseTime(ev->value("created", Record()));
  if (const Record* job = member(*ev, "job"); job && job->is_object()) e.E.Job = *job;
  if (e.Id.empty() || e.Uid.empty() || e.E.Type.empty() || e.Accepted == kZeroTime || e.E.Created == kZeroTime) {
    return std::nullopt;
  }
  return e;
}

std::vector<OutboxEntry> Outbox::Load() {
  std::vector<OutboxEntry> out;
  for (const std::string& name : listFolderFiles(folder_)) {
    const std::string path = folder_ + "/" + name;
    std::optional<uint64_t> seq = seqOf(name);
    std::optional<std::string> text = seq ? readFileBounded(path, kEntryFileLimit) : std::nullopt;
    std::optional<OutboxEntry> e = text ? Decode(*text) : std::nullopt;
    if (!e || e->Seq != *seq) {
      removeFile(path);
      continue;
    }
    out.push_back(std::move(*e));
  }
  std::sort(out.begin(), out.end(), [](const OutboxEntry& a, const OutboxEntry& b) { return a.Seq < b.Seq; });
  return out;
}

bool Outbox::Store(uint64_t seq, const std::string& text) {
  if (!folderMade_) {
    makeOwnerOnlyFolders(folder_);
    folderMade_ = true;
  }
  // Synced: an accepted event is already marked as reported, so a lost file is a lost event.
  if (writeFileAtomic(pathOf(seq), text, /*durable=*/true)) return true;
  folderMade_ = false;  // the folder may have gone: made again next time
  return false;
}

void Outbox::Remove(uint64_t seq) { removeFile(pathOf(seq)); }

}  // namespace tavlo
