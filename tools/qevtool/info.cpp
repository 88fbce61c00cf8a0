// qevtool info: what a patch holds and whether QEVpatch would accept it.

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "commands.h"
#include "fingerprint_check.h"
#include "patch_input.h"
#include "report.h"
#include "text.h"

namespace qevtool {
namespace {

constexpr std::int64_t kMapColumns = 64;

struct InfoOptions {
  std::string patch;
  bool json = false;
  bool records = false;
};

// Where in the target the records fall: [0, end) cut into columns of
// `bytes_per_column`, one character per column by how much of it the records
// write: '.' nothing, ':' less than half, '+' half or more, '#' all of it
// (bytes written twice count twice, so overlapping records can overstate).
struct TargetMap {
  std::int64_t end = 0;
  std::int64_t bytes_per_column = 0;
  std::string line;
};

struct Damage {
  bool present = false;
  std::string kind;  // "truncated" or "negative_offset"
  std::int64_t offset = 0;  // the negative Offset, for "negative_offset"
};

struct Report {
  std::string path;
  std::int64_t size = 0;
  qev::Header header;
  qev::ListSummary summary;
  Damage damage;
  TargetMap map;
  qev::FingerprintRead fingerprint;
};

// Bytes written per stretch of the target, counted in kBuckets buckets of a
// power-of-two width that doubles whenever a record reaches past them. The
// map's columns are whole buckets, so they are counted exactly in the same
// pass that finds how far the records reach: a patch read from a pipe needs
// no second pass.
class WriteCounts {
 public:
  void Add(std::int64_t begin, std::int64_t end) {
    while (end > kBuckets * width_) Widen();
    for (std::int64_t at = begin; at < end;) {
      const std::int64_t bucket = at / width_;
      const std::int64_t bucket_end = std::min(end, (bucket + 1) * width_);
      counts_[static_cast<std::size_t>(bucket)] +=
          static_cast<std::uint64_t>(bucket_end - at);
      at = bucket_end;
    }
  }

  // The map of [0, end), `end` being the highest end of the records added:
  // columns of about end / kMapColumns bytes, rounded up to whole buckets.
  TargetMap Map(std::int64_t end) const {
    TargetMap map;
    if (end <= 0) return map;
    map.end = end;
    const std::int64_t least = (end + kMapColumns - 1) / kMapColumns;
    map.bytes_per_column = (least + width_ - 1) / width_ * width_;
    const std::int64_t per_column = map.bytes_per_column / width_;
    for (std::int64_t from = 0; from < end; from += map.bytes_per_column) {
      const std::int64_t column_width =
          std::min(map.bytes_per_column, end - from);
      const std::int64_t first = from / width_;
      std::uint64_t n = 0;
      for (std::int64_t b = first; b < first + per_column && b < kBuckets;
           ++b) {
        n += counts_[static_cast<std::size_t>(b)];
      }
      const auto width = static_cast<std::uint64_t>(column_width);
      char mark = '.';
      if (n >= width) {
        mark = '#';
      } else if (2 * n >= width) {
        mark = '+';
      } else if (n > 0) {
        mark = ':';
      }
      map.line.push_back(mark);
    }
    return map;
  }

 private:
  static constexpr std::int64_t kBuckets = std::int64_t{1} << 16;

  // Merges neighbouring buckets, doubling their width.
  void Widen() {
    const std::size_t half = counts_.size() / 2;
    for (std::size_t i = 0; i < half; ++i) {
      counts_[i] = counts_[2 * i] + counts_[2 * i + 1];
    }
    std::fill(counts_.begin() + static_cast<std::ptrdiff_t>(half),
              counts_.end(), 0);
    width_ *= 2;
  }

  std::vector<std::uint64_t> counts_ =
      std::vector<std::uint64_t>(static_cast<std::size_t>(kBuckets), 0);
  std::int64_t width_ = 1;
};

// Reads the rest of the stream `file` to its end; false on a read error,
// with why in `*error`.
bool CountToEnd(const qev::io::File& file, std::int64_t* count,
                qev::io::Error* error) {
  std::uint8_t buf[64 * 1024];
  for (;;) {
    const qev::io::Result<std::size_t> n = file.ReadSome(buf, sizeof buf);
    if (!n.ok()) {
      *error = n.error;
      return false;
    }
    if (n.value == 0) return true;
    *count += static_cast<std::int64_t>(n.value);
  }
}

// One pass over the record list: the summary, the damage, the fingerprint
// and the map. A
// stream is read to its end, past a fault too, so that its size is known and
// the report is the one the same bytes in a file get. Returns false when the
// patch cannot be read, with why in `*error`.
bool Survey(const PatchInput& patch, Report* rep, qev::io::Error* error) {
  if (patch.size < static_cast<std::int64_t>(qev::kHeaderSize)) return true;
  qev::RecordReader reader =
      patch.stream
          ? qev::RecordReader::Stream(patch.file)
          : qev::RecordReader::AtPosition(patch.file, qev::kHeaderSize);
  qev::ListSummary& s = rep->summary;
  WriteCounts counts;
  qev::Record record;
  std::int64_t list_size = 0;  // of a stream, as far as it has been read
  // The fill records at the start of the list, as they stand in it: where
  // the fingerprint is, if there is one.
  std::string head;
  bool fills_only = true;
  for (;;) {
    const qev::RecordStatus status = reader.Next(&record);
    if (status == qev::RecordStatus::kOk) {
      if (qev::AddRecord(record, reader.position(), &s)) {
        if (record.Count() > 0) counts.Add(record.Offset, record.End());
        fills_only = fills_only && record.IsFill() &&
                     head.size() < qev::kMaxFingerprintSize;
        if (fills_only) qev::AppendFill(&head, record.Offset, record.data, record.len);
        continue;
      }
      rep->damage = {true, "negative_offset", record.Offset};
      list_size = static_cast<std::int64_t>(
          reader.position() + record.EncodedSize() + reader.unparsed());
      break;
    }
    if (reader.failed()) {
      *error = reader.error();
      return false;
    }
    list_size =
        static_cast<std::int64_t>(reader.position() + reader.unparsed());
    if (status == qev::RecordStatus::kTruncated) {
      s.status = qev::ListStatus::kTruncated;
      s.fault_position = reader.position();
      s.fault_index = s.records();
      rep->damage = {true, "truncated", 0};
    } else {
      s.stray_bytes = reader.unparsed();
    }
    break;
  }
  rep->map = counts.Map(s.highest_end);
  rep->fingerprint = qev::ReadFingerprint(
      reinterpret_cast<const std::uint8_t*>(head.data()), head.size());
  if (!patch.stream) return true;
  if (!CountToEnd(patch.file, &list_size, error)) return false;
  rep->size = static_cast<std::int64_t>(qev::kHeaderSize) + list_size;
  return true;
}

const char* Kind(const qev::Record& r) { return r.IsFill() ? "fill" : "literal"; }

void PrintFingerprint(const qev::FingerprintRead& f) {
  if (f.status == qev::FingerprintStatus::kNone) {
    std::printf("fingerprint:    none\n");
    return;
  }
  if (f.damaged()) {
    std::printf("fingerprint:    damaged: %s; records 0 to %zu, not checked\n",
                FingerprintDamageText(f).c_str(), f.records - 1);
    return;
  }
  std::printf("fingerprint:    version %u, records 0 to %zu (%zu bytes)\n",
              unsigned{f.version}, f.records - 1,
              f.records * qev::kFillRecordSize);
  std::printf("  made for:     %" PRIu64 " bytes, XXH3-128 %s\n",
              f.fingerprint.original.size,
              qev::HashHex(f.fingerprint.original).c_str());
  std::printf("  makes:        %" PRIu64 " bytes, XXH3-128 %s\n",
              f.fingerprint.result.size,
              qev::HashHex(f.fingerprint.result).c_str());
}

void PrintText(const Report& rep) {
  const qev::ListSummary& s = rep.summary;
  std::printf("file:           %s, %" PRId64 " bytes\n",
              ShowName(rep.path).c_str(), rep.size);
  std::printf("magic:          QEV10\n");
  std::printf("method:         %u\n", unsigned{rep.header.method});
  std::printf("description:    %s\n",
              QuoteForTerminal(rep.header.description).c_str());
  if (rep.size < static_cast<std::int64_t>(qev::kHeaderSize)) {
    std::printf("header:         cut short at %" PRId64 " of %zu bytes\n",
                rep.size, qev::kHeaderSize);
  }
  std::printf("records:        %" PRIu64 " (%" PRIu64 " literal, %" PRIu64 " fill)\n",
              s.records(), s.literal_records, s.fill_records);
  std::printf("bytes written:  %" PRIu64 "\n", s.bytes_written);
  if (s.highest_end > 0) {
    std::printf("lowest offset:  %" PRId64 "\n", s.lowest_offset);
    std::printf("highest offset: %" PRId64 "\n", s.highest_end - 1);
    std::printf("target size:    at least %" PRId64 " bytes after applying\n",
                s.highest_end);
  } else {
    std::printf("target size:    unchanged\n");
  }
  std::printf("stray bytes:    %zu\n", s.stray_bytes);
  PrintFingerprint(rep.fingerprint);
  if (rep.damage.present) {
    std::printf("status:         damaged: %s\n", DamageText(s).c_str());
  } else {
    std::printf("status:         sound\n");
  }
  if (!rep.map.line.empty()) {
    std::printf("map:            |%s| 0 to %" PRId64 ", %" PRId64 " byte%s a column\n",
                rep.map.line.c_str(), rep.map.end, rep.map.bytes_per_column,
                rep.map.bytes_per_column == 1 ? "" : "s");
    std::printf(
        "                 . nothing  : under half  + half or more  # all of "
        "the column written\n");
  }
}

// The records at the start of the list that carry the fingerprint.
bool CarriesFingerprint(const Report& rep, std::uint64_t index) {
  return index < rep.fingerprint.records;
}

bool PrintTextRecords(const Report& rep, const PatchInput& patch,
                      qev::io::Error* error) {
  std::printf("\n%8s %10s %10s %-7s %6s %6s\n", "index", "at", "offset", "kind",
              "length", "value");
  return ForEachRecord(
      patch,
      [&rep](const qev::Record& r, std::uint64_t index,
             std::uint64_t position) {
        std::printf("%8" PRIu64 " %10" PRIu64 " %10" PRId32 " %-7s %6zu", index,
                    position, r.Offset, Kind(r), r.Count());
        if (r.IsFill()) std::printf("  0x%02x", unsigned{r.data});
        if (CarriesFingerprint(rep, index)) std::printf("  fingerprint");
        std::printf("\n");
      },
      error);
}

nlohmann::ordered_json RecordJson(const qev::Record& r, std::uint64_t index,
                                  std::uint64_t position, bool fingerprint) {
  nlohmann::ordered_json j;
  j["index"] = index;
  j["at"] = position;
  j["offset"] = r.Offset;
  j["kind"] = Kind(r);
  j["length"] = r.Count();
  if (r.IsFill()) j["value"] = r.data;
  if (fingerprint) j["fingerprint"] = true;
  return j;
}

nlohmann::ordered_json IdJson(const qev::ContentId& id) {
  return {{"size", id.size}, {"xxh3_128", qev::HashHex(id)}};
}

nlohmann::ordered_json FingerprintJson(const qev::FingerprintRead& f) {
  if (f.status == qev::FingerprintStatus::kNone) return nullptr;
  nlohmann::ordered_json j;
  j["status"] = f.damaged() ? "damaged" : "valid";
  j["version"] = f.version;
  j["records"] = f.records;
  j["bytes"] = f.records * qev::kFillRecordSize;
  if (f.damaged()) {
    j["message"] = FingerprintDamageText(f);
  } else {
    j["original"] = IdJson(f.fingerprint.original);
    j["result"] = IdJson(f.fingerprint.result);
  }
  return j;
}

nlohmann::ordered_json ReportJson(const Report& rep) {
  const qev::ListSummary& s = rep.summary;
  const std::string& text = rep.header.description;
  nlohmann::ordered_json j;
  j["file"] = ToJsonText(rep.path);
  j["file_size"] = rep.size;
  j["header_complete"] = rep.size >= static_cast<std::int64_t>(qev::kHeaderSize);
  j["magic"] = "QEV10";
  j["method"] = rep.header.method;
  j["description"] = ToJsonText(text);
  j["description_hex"] = HexBytes(text);
  j["description_is_utf8"] = IsValidUtf8(text);
  j["record_count"] = s.records();
  j["literal_records"] = s.literal_records;
  j["fill_records"] = s.fill_records;
  j["bytes_written"] = s.bytes_written;
  const bool writes = s.highest_end > 0;
  j["lowest_offset"] = writes ? nlohmann::ordered_json(s.lowest_offset) : nullptr;
  j["highest_offset"] = writes ? nlohmann::ordered_json(s.highest_end - 1) : nullptr;
  j["min_target_size"] = writes ? s.highest_end : 0;
  j["stray_bytes"] = s.stray_bytes;
  j["fingerprint"] = FingerprintJson(rep.fingerprint);
  j["damaged"] = rep.damage.present;
  if (rep.damage.present) {
    nlohmann::ordered_json d;
    d["kind"] = rep.damage.kind;
    d["record_index"] = s.fault_index;
    d["at"] = s.fault_position + qev::kHeaderSize;
    if (rep.damage.kind == "negative_offset") d["offset"] = rep.damage.offset;
    d["message"] = DamageText(s);
    j["damage"] = d;
  } else {
    j["damage"] = nullptr;
  }
  if (writes) {
    j["map"] = {{"start", 0},
                {"end", rep.map.end},
                {"bytes_per_column", rep.map.bytes_per_column},
                {"line", rep.map.line}};
  } else {
    j["map"] = nullptr;
  }
  return j;
}

std::string Dump(const nlohmann::ordered_json& j, int indent) {
  // ensure_ascii: the output is plain ASCII whatever the description holds.
  return j.dump(indent, ' ', true);
}

// The report as one JSON document. The records array, which can be long, is
// written one record at a time instead of being built in memory.
bool PrintJson(const Report& rep, const PatchInput& patch, bool records,
               qev::io::Error* error) {
  std::string doc = Dump(ReportJson(rep), 2);
  if (!records) {
    std::printf("%s\n", doc.c_str());
    return true;
  }
  doc.resize(doc.size() - 2);  // drop the closing "\n}"
  std::printf("%s,\n  \"records\": [", doc.c_str());
  bool first = true;
  const bool read = ForEachRecord(
      patch,
      [&](const qev::Record& r, std::uint64_t index, std::uint64_t position) {
        std::printf(
            "%s\n    %s", first ? "" : ",",
            Dump(RecordJson(r, index, position, CarriesFingerprint(rep, index)),
                 -1)
                .c_str());
        first = false;
      },
      error);
  std::printf("%s]\n}\n", first ? "" : "\n  ");
  return read;
}

int RunInfo(const InfoOptions& opt) {
  PatchInput patch;
  std::string error;
  // Listing the records takes a second pass, after the report.
  const PatchUse use = opt.records ? PatchUse::kReadTwice : PatchUse::kReadOnce;
  if (!OpenPatch(opt.patch, &patch, &error, use)) {
    return Error(opt.patch, error);
  }
  Report rep;
  rep.path = opt.patch;
  rep.size = patch.size;
  rep.header = patch.header;
  qev::io::Error read_error;
  if (!Survey(patch, &rep, &read_error)) {
    return Error(opt.patch, "cannot read: " + qev::io::Describe(read_error));
  }
  bool read = true;
  // Quiet, the exit status alone says whether the patch is sound.
  if (opt.json && !Quiet()) {
    read = PrintJson(rep, patch, opt.records, &read_error);
  } else if (!Quiet()) {
    PrintText(rep);
    if (opt.records) read = PrintTextRecords(rep, patch, &read_error);
  }
  std::fflush(stdout);
  if (!read) {
    return Error(opt.patch, "cannot read: " + qev::io::Describe(read_error));
  }
  if (rep.damage.present) {
    return Error(opt.patch, "damaged patch: " + DamageText(rep.summary));
  }
  return kExitOk;
}

}  // namespace

void AddInfoCommand(CLI::App& app, int* status) {
  auto opt = std::make_shared<InfoOptions>();
  CLI::App* cmd = app.add_subcommand(
      "info",
      "Show a patch's header, what its records write and where, and whether "
      "it is damaged");
  cmd->add_flag("--json", opt->json,
                "Print everything as one JSON document (ASCII; see qevtool(1))");
  cmd->add_flag("--records", opt->records,
                "Also list every record: offset, kind, length, fill value, "
                "and which carry the fingerprint");
  cmd->add_option("PATCH", opt->patch,
                  "The QEV patch to inspect; - for standard input")
      ->type_name("FILE")
      ->required();
  cmd->footer(
      "Exit status: 0 for a sound patch (stray trailing bytes included), 2 when "
      "the patch is damaged (the report is still printed, up to the fault), "
      "unreadable or not a QEV patch.");
  cmd->callback([opt, status] { *status = RunInfo(*opt); });
}

}  // namespace qevtool
