// qevtool info: what a patch holds and whether QEVpatch would accept it.

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

bool BuildMap(const PatchInput& patch, const qev::ListSummary& summary,
              TargetMap* map) {
  if (summary.highest_end <= 0) return true;
  map->end = summary.highest_end;
  map->bytes_per_column = (map->end + kMapColumns - 1) / kMapColumns;
  const std::int64_t columns =
      (map->end + map->bytes_per_column - 1) / map->bytes_per_column;
  std::vector<std::int64_t> written(static_cast<std::size_t>(columns), 0);
  const std::int64_t width = map->bytes_per_column;
  const bool read = ForEachRecord(
      patch, [&](const qev::Record& r, std::uint64_t, std::uint64_t) {
        std::int64_t at = r.Offset;
        const std::int64_t end = r.End();
        while (at < end) {
          const std::int64_t column = at / width;
          const std::int64_t column_end = std::min(end, (column + 1) * width);
          written[static_cast<std::size_t>(column)] += column_end - at;
          at = column_end;
        }
      });
  if (!read) return false;
  for (std::int64_t c = 0; c < columns; ++c) {
    const std::int64_t column_width = std::min(width, map->end - c * width);
    const std::int64_t n = written[static_cast<std::size_t>(c)];
    char mark = '.';
    if (n >= column_width) {
      mark = '#';
    } else if (2 * n >= column_width) {
      mark = '+';
    } else if (n > 0) {
      mark = ':';
    }
    map->line.push_back(mark);
  }
  return true;
}

Damage DescribeDamage(const PatchInput& patch, const qev::ListSummary& s) {
  Damage d;
  if (s.status == qev::ListStatus::kOk) return d;
  d.present = true;
  if (s.status == qev::ListStatus::kTruncated) {
    d.kind = "truncated";
    return d;
  }
  d.kind = "negative_offset";
  std::uint8_t raw[qev::kOffsetFieldSize] = {};
  ReadFullyAt(patch.fd.get(), raw, sizeof raw,
              static_cast<off_t>(qev::kHeaderSize + s.fault_position));
  const std::uint32_t u = std::uint32_t{raw[0]} | (std::uint32_t{raw[1]} << 8) |
                          (std::uint32_t{raw[2]} << 16) |
                          (std::uint32_t{raw[3]} << 24);
  d.offset = std::int64_t{u} - (std::int64_t{1} << 32);
  return d;
}

// A file name as typed when it prints safely, else quoted and escaped.
std::string ShowPath(const std::string& path) {
  std::string quoted = QuoteForTerminal(path);
  if (quoted.size() == path.size() + 2 && path.find(' ') == std::string::npos) {
    return path;
  }
  return quoted;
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
              ShowPath(rep.path).c_str(), rep.size);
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
  }
}

// The records at the start of the list that carry the fingerprint.
bool CarriesFingerprint(const Report& rep, std::uint64_t index) {
  return index < rep.fingerprint.records;
}

bool PrintTextRecords(const Report& rep, const PatchInput& patch) {
  std::printf("\n%8s %10s %10s %-7s %6s %6s\n", "index", "at", "offset", "kind",
              "length", "value");
  return ForEachRecord(patch, [&rep](const qev::Record& r, std::uint64_t index,
                                     std::uint64_t position) {
    std::printf("%8" PRIu64 " %10" PRIu64 " %10" PRId32 " %-7s %6zu", index,
                position, r.Offset, Kind(r), r.Count());
    if (r.IsFill()) std::printf("  0x%02x", unsigned{r.data});
    if (CarriesFingerprint(rep, index)) std::printf("  fingerprint");
    std::printf("\n");
  });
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
bool PrintJson(const Report& rep, const PatchInput& patch, bool records) {
  std::string doc = Dump(ReportJson(rep), 2);
  if (!records) {
    std::printf("%s\n", doc.c_str());
    return true;
  }
  doc.resize(doc.size() - 2);  // drop the closing "\n}"
  std::printf("%s,\n  \"records\": [", doc.c_str());
  bool first = true;
  const bool read = ForEachRecord(patch, [&](const qev::Record& r,
                                             std::uint64_t index,
                                             std::uint64_t position) {
    std::printf(
        "%s\n    %s", first ? "" : ",",
        Dump(RecordJson(r, index, position, CarriesFingerprint(rep, index)), -1)
            .c_str());
    first = false;
  });
  std::printf("%s]\n}\n", first ? "" : "\n  ");
  return read;
}

int RunInfo(const InfoOptions& opt) {
  PatchInput patch;
  std::string error;
  if (!OpenPatch(opt.patch, &patch, &error)) return Error(opt.patch, error);
  Report rep;
  rep.path = opt.patch;
  rep.size = patch.size;
  rep.header = patch.header;
  if (!ScanPatch(patch, &rep.summary, &error)) return Error(opt.patch, error);
  rep.damage = DescribeDamage(patch, rep.summary);
  if (!ReadPatchFingerprint(patch, &rep.fingerprint, &error)) {
    return Error(opt.patch, error);
  }
  if (!BuildMap(patch, rep.summary, &rep.map)) {
    return Error(opt.patch, "cannot read: " + ErrnoText());
  }
  bool read = true;
  if (opt.json) {
    read = PrintJson(rep, patch, opt.records);
  } else {
    PrintText(rep);
    if (opt.records) read = PrintTextRecords(rep, patch);
  }
  std::fflush(stdout);
  if (!read) return Error(opt.patch, "cannot read: " + ErrnoText());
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
  cmd->add_option("PATCH", opt->patch, "The QEV patch to inspect")
      ->type_name("FILE")
      ->required();
  cmd->footer(
      "Exit status: 0 for a sound patch (stray trailing bytes included), 2 when "
      "the patch is damaged (the report is still printed, up to the fault), "
      "unreadable or not a QEV patch.");
  cmd->callback([opt, status] { *status = RunInfo(*opt); });
}

}  // namespace qevtool
