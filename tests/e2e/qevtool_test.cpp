// Runs the built qevtool's info, check and apply on real files and checks
// what a user or a script sees: standard output, standard error, the exit
// status, and the files afterwards.

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qev/io.h"
#include "support/patch_builder.h"
#include "support/record_model.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;
using qev_test::HeaderBytes;
using qev_test::Le32;
using qev_test::PatchBuilder;
using qev_test::ReadFile;
using qev_test::Run;
using qev_test::RunOptions;
using qev_test::RunResult;
using qev_test::TempDir;
using qev_test::WriteFile;

using L = PatchBuilder;

constexpr std::uint32_t kMiB = 1u << 20;

RunResult Qevtool(std::vector<std::string> args,
                  const RunOptions& options = {}) {
  args.insert(args.begin(), QEVTOOL_PATH);
  return Run(args, options);
}

// How the system words a missing file, which qevtool passes on.
std::string NotFoundText() {
#if defined(_WIN32)
  return qev::io::Describe(qev::io::FromWindows(2));  // ERROR_FILE_NOT_FOUND
#else
  return qev::io::Describe({qev::io::Errc::kNotFound, ENOENT});
#endif
}

// The record list of a patch, for the model.
std::string ListOf(const std::string& patch) { return patch.substr(56); }

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

bool AllAscii(const std::string& s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return false;
  }
  return true;
}

// A control byte other than a line break, which no report should let out.
bool HasRawControl(const std::string& s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\n') || c == 0x7F) return true;
  }
  return false;
}

// --- info --------------------------------------------------------------

TEST(QevtoolInfo, ReportsHeaderCountsRangeAndMap) {
  TempDir dir;
  const std::string patch = dir.Path("fix.qev");
  // Bytes 5-6, 10-12 and 100-119; one stray byte after the records.
  WriteFile(patch, L("demo fix")
                       .Literal(10, "abc")
                       .Fill(100, 'Z', 20)
                       .Literal(5, "xy")
                       .Raw("\x07")
                       .bytes());

  const RunResult text = Qevtool({"info", patch});
  EXPECT_EQ(0, text.status);
  EXPECT_EQ("", text.err);
  for (const char* line :
       {"description:    \"demo fix\"\n", "records:        3 (2 literal, 1 fill)\n",
        "bytes written:  25\n", "lowest offset:  5\n", "highest offset: 119\n",
        "target size:    at least 120 bytes after applying\n",
        "stray bytes:    1\n", "status:         sound\n"}) {
    EXPECT_NE(std::string::npos, text.out.find(line)) << line << "in\n" << text.out;
  }

  const RunResult r = Qevtool({"info", "--json", "--records", patch});
  ASSERT_EQ(0, r.status) << r.err;
  const json j = json::parse(r.out);
  EXPECT_EQ("QEV10", j["magic"]);
  EXPECT_EQ(0, j["method"]);
  EXPECT_EQ("demo fix", j["description"]);
  EXPECT_EQ(Hex("demo fix"), j["description_hex"]);
  EXPECT_EQ(3, j["record_count"]);
  EXPECT_EQ(2, j["literal_records"]);
  EXPECT_EQ(1, j["fill_records"]);
  EXPECT_EQ(25, j["bytes_written"]);
  EXPECT_EQ(5, j["lowest_offset"]);
  EXPECT_EQ(119, j["highest_offset"]);
  EXPECT_EQ(120, j["min_target_size"]);
  EXPECT_EQ(1, j["stray_bytes"]);
  EXPECT_EQ(false, j["damaged"]);
  EXPECT_TRUE(j["damage"].is_null());
  // 120 bytes in columns of 2: '+' a half-written column, '#' a full one.
  EXPECT_EQ(2, j["map"]["bytes_per_column"]);
  EXPECT_EQ("..++.#+" + std::string(43, '.') + std::string(10, '#'),
            j["map"]["line"]);
  const json& recs = j["records"];
  ASSERT_EQ(3u, recs.size());
  EXPECT_EQ(json({{"index", 0}, {"at", 56}, {"offset", 10}, {"kind", "literal"},
                  {"length", 3}}),
            recs[0]);
  EXPECT_EQ(json({{"index", 1}, {"at", 64}, {"offset", 100}, {"kind", "fill"},
                  {"length", 20}, {"value", 'Z'}}),
            recs[1]);
  EXPECT_EQ(5, recs[2]["offset"]);
}

TEST(QevtoolInfo, JsonStaysValidWhateverTheDescriptionHolds) {
  struct Case {
    const char* name;
    std::string description;
    bool utf8;
    std::string decoded;  // what a JSON reader gets back
  };
  const Case kCases[] = {
      {"control bytes and quotes", "a\x01\"\\\x1b[31m\t\x7f", true,
       "a\x01\"\\\x1b[31m\t\x7f"},
      {"UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac", true, "caf\xc3\xa9 \xe2\x82\xac"},
      // Bytes outside UTF-8 read as the code point of the same value.
      {"stray high bytes", "x\xff\xe9y", false, "x\xc3\xbf\xc3\xa9y"},
      {"sequence cut short at the end", "ab\xe2\x82", false, "ab\xc3\xa2\xc2\x82"},
      {"overlong slash", "\xc0\xaf", false, "\xc3\x80\xc2\xaf"},
      {"fifty bytes, no NUL", std::string(50, '\x80'), false,
       [] {
         std::string s;
         for (int i = 0; i < 50; ++i) s += "\xc2\x80";
         return s;
       }()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string patch = dir.Path("p.qev");
    WriteFile(patch, L(c.description).Literal(0, "x").bytes());
    const RunResult r = Qevtool({"info", "--json", patch});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(AllAscii(r.out)) << r.out;
    EXPECT_FALSE(HasRawControl(r.out)) << r.out;
    json j;
    ASSERT_NO_THROW(j = json::parse(r.out)) << r.out;
    EXPECT_EQ(c.decoded, j["description"].get<std::string>());
    EXPECT_EQ(Hex(c.description), j["description_hex"]);
    EXPECT_EQ(c.utf8, j["description_is_utf8"]);

    const RunResult t = Qevtool({"info", patch});
    EXPECT_EQ(0, t.status);
    EXPECT_FALSE(HasRawControl(t.out)) << t.out;
  }
}

TEST(QevtoolInfo, DamagedPatchIsReportedUpToTheFaultWithStatus2) {
  struct Case {
    const char* name;
    std::string list;
    const char* kind;  // nullptr: sound
    std::uint64_t fault_index;
    std::uint64_t fault_at;
    std::uint64_t records;  // counted before the fault
    std::uint64_t stray;
  };
  const std::string one = L::List().Literal(3, "ab").bytes();  // 7 bytes
  const Case kCases[] = {
      {"cut before Size", one + Le32(9), "truncated", 1, 63, 1, 0},
      {"cut inside literal data", one + Le32(9) + "\x04" "ab", "truncated", 1, 63, 1, 0},
      {"cut before fill count", one + Le32(9) + std::string("\0A", 2), "truncated",
       1, 63, 1, 0},
      {"negative offset", one + L::List().Fill(0x80000000u, 'A', 4).bytes() + one,
       "negative_offset", 1, 63, 1, 0},
      {"first record cut", std::string("\x01\x00\x00\x00", 4), "truncated", 0, 56, 0, 0},
      {"three stray bytes are sound", one + "\x01\x02\x03", nullptr, 0, 0, 1, 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string patch = dir.Path("p.qev");
    WriteFile(patch, L("broken?").Raw(c.list).bytes());
    const RunResult r = Qevtool({"info", "--json", patch});
    json j;
    ASSERT_NO_THROW(j = json::parse(r.out)) << r.out;
    EXPECT_EQ(c.records, j["record_count"]);
    EXPECT_EQ(c.stray, j["stray_bytes"]);
    const RunResult t = Qevtool({"info", patch});
    if (c.kind == nullptr) {
      EXPECT_EQ(0, r.status);
      EXPECT_EQ(false, j["damaged"]);
      EXPECT_NE(std::string::npos, t.out.find("status:         sound\n"));
      continue;
    }
    EXPECT_EQ(2, r.status);
    EXPECT_EQ(true, j["damaged"]);
    EXPECT_EQ(c.kind, j["damage"]["kind"]);
    EXPECT_EQ(c.fault_index, j["damage"]["record_index"]);
    EXPECT_EQ(c.fault_at, j["damage"]["at"]);
    EXPECT_NE(std::string::npos, r.err.find("damaged patch: record")) << r.err;
    EXPECT_EQ(2, t.status);
    EXPECT_NE(std::string::npos, t.out.find("status:         damaged: record")) << t.out;
  }
  TempDir dir;
  const std::string patch = dir.Path("neg.qev");
  WriteFile(patch, L().Literal(0xFFFFFFFEu, "x").bytes());
  const json j = json::parse(Qevtool({"info", "--json", patch}).out);
  EXPECT_EQ(-2, j["damage"]["offset"]);
}

TEST(QevtoolInfo, RefusesWhatIsNotAQevPatch) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* want_err;
  };
  const Case kCases[] = {
      {"lower-case magic", HeaderBytes("qev10", 0, "x"), "not a QEV patch"},
      {"empty file", "", "not a QEV patch"},
      {"method 1", HeaderBytes("QEV10", 1, "x"), "unknown encoding method 1"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string patch = dir.Path("p.qev");
    WriteFile(patch, c.bytes);
    for (const char* flag : {"--records", "--json"}) {
      const RunResult r = Qevtool({"info", flag, patch});
      EXPECT_EQ(2, r.status);
      EXPECT_EQ("", r.out);
      EXPECT_EQ("qevtool: " + patch + ": " + c.want_err,
                r.err.substr(0, r.err.find(c.want_err) + std::string(c.want_err).size()));
    }
  }
  TempDir dir;
  const RunResult r = Qevtool({"info", dir.Path("missing")});
  EXPECT_EQ(2, r.status);
  EXPECT_NE(std::string::npos, r.err.find(NotFoundText())) << r.err;
}

// --- check -------------------------------------------------------------

TEST(QevtoolCheck, TellsAppliedFromNotApplied) {
  struct Case {
    const char* name;
    std::string target;
    std::string patch;
    int want_status;
    std::string want_first_line;
  };
  const Case kCases[] = {
      {"applied", "0123abc789", L().Literal(4, "abc").bytes(), 0, "already applied"},
      {"one byte off", "0123abX789", L().Literal(4, "abc").Fill(0, '0', 1).bytes(), 1,
       "not applied: 1 of 2 records and 1 of 4 bytes differ"},
      {"nothing applied", "0123456789", L().Literal(4, "abc").bytes(), 1,
       "not applied: 1 of 1 records and 3 of 3 bytes differ"},
      {"target too short", "0123ab", L().Literal(4, "abc").bytes(), 1,
       "not applied: 1 of 1 records and 1 of 3 bytes differ"},
      {"empty patch", "0123", L().bytes(), 0, "already applied"},
      {"empty fill past the end", "0123", L().Fill(50, 'x', 0).bytes(), 0,
       "already applied"},
      // Later records win: the fill's bytes under the literal are not due.
      {"literal over a fill, applied", "aaabaaaaaa",
       L().Fill(0, 'a', 10).Literal(3, "b").bytes(), 0, "already applied"},
      {"literal over a fill, only the fill there", "aaaaaaaaaa",
       L().Fill(0, 'a', 10).Literal(3, "b").bytes(), 1,
       "not applied: 1 of 2 records and 1 of 10 bytes differ"},
      {"overwritten record never differs", "yy",
       L().Literal(0, "xx").Literal(0, "yy").bytes(), 0, "already applied"},
      {"zeros past the end still need the length", "ab",
       L().Fill(2, 0, 3).bytes(), 1,
       "not applied: 1 of 1 records and 3 of 3 bytes differ"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir.Path("t"), c.target);
    WriteFile(dir.Path("p.qev"), c.patch);
    const RunResult r = Qevtool({"check", dir.Path("t"), dir.Path("p.qev")});
    EXPECT_EQ(c.want_status, r.status) << r.err;
    EXPECT_EQ(c.want_first_line, r.out.substr(0, r.out.find('\n')));
    EXPECT_EQ("", r.err);
    EXPECT_EQ(c.target, ReadFile(dir.Path("t")));
  }
}

TEST(QevtoolCheck, ShortTargetAndFirstDifferenceAreNamed) {
  TempDir dir;
  WriteFile(dir.Path("t"), "0123ab");
  WriteFile(dir.Path("p.qev"), L().Literal(1, "1").Literal(4, "abc").bytes());
  const RunResult r = Qevtool({"check", dir.Path("t"), dir.Path("p.qev")});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(
      "not applied: 1 of 2 records and 1 of 4 bytes differ\n"
      "first difference at offset 6 (0x6)\n"
      "target too short: 6 bytes, the patch writes up to 7\n",
      r.out);
}

// Records across window boundaries and in many windows, against a target
// made by the model.
TEST(QevtoolCheck, LargeSparseTargets) {
  PatchBuilder patch;
  for (std::uint32_t i = 0; i < 12; ++i) {
    patch.Fill(i * kMiB - 3 + (i == 0 ? 3 : 0), static_cast<std::uint8_t>('a' + i), 9);
  }
  patch.Literal(kMiB - 1, "XY");  // over the first fill's tail, across 1 MiB
  const std::string applied =
      qev_test::ModelApply(std::string(12 * kMiB, '\0'), ListOf(patch.bytes())).target;
  struct Case {
    const char* name;
    std::size_t damage_at;  // changes one byte of the applied target
    int want_status;
    std::string want_first_line;
  };
  const Case kCases[] = {
      {"applied", std::string::npos, 0, "already applied"},
      {"second byte of a literal across a boundary", kMiB, 1,
       "not applied: 1 of 13 records and 1 of 108 bytes differ"},
      {"last window", 11 * kMiB + 5, 1,
       "not applied: 1 of 13 records and 1 of 108 bytes differ"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string target = applied;
    if (c.damage_at != std::string::npos) target[c.damage_at] ^= 1;
    WriteFile(dir.Path("t"), target);
    WriteFile(dir.Path("p.qev"), patch.bytes());
    const RunResult r = Qevtool({"check", dir.Path("t"), dir.Path("p.qev")});
    EXPECT_EQ(c.want_status, r.status) << r.err;
    EXPECT_EQ(c.want_first_line, r.out.substr(0, r.out.find('\n')));
  }
}

// A record as the check tests make it: `bytes` at `offset`, written as a fill
// record when `fill` (then `bytes` is one value repeated, possibly none).
struct TestRecord {
  std::uint32_t offset;
  std::string bytes;
  bool fill;
};

// A target by its size and the bytes that are not zero, so that one of
// 130 MiB costs only the bytes the records write.
struct SparseTarget {
  std::int64_t size = 0;
  std::map<std::int64_t, char> bytes;

  static SparseTarget Of(const std::string& data) {
    SparseTarget t;
    t.size = static_cast<std::int64_t>(data.size());
    for (std::size_t i = 0; i < data.size(); ++i) {
      if (data[i] != '\0') t.bytes[static_cast<std::int64_t>(i)] = data[i];
    }
    return t;
  }
  // The byte at `at`, or -1 past the end.
  int At(std::int64_t at) const {
    if (at >= size) return -1;
    const auto it = bytes.find(at);
    return it == bytes.end() ? 0 : static_cast<unsigned char>(it->second);
  }
  void Set(std::int64_t at, char value) {
    bytes[at] = value;
    size = std::max(size, at + 1);
  }
  void Write(const std::string& path) const {
    namespace fs = std::filesystem;
    WriteFile(path, "");
    fs::resize_file(fs::u8path(path), static_cast<std::uintmax_t>(size));
    std::fstream file(fs::u8path(path),
                      std::ios::binary | std::ios::in | std::ios::out);
    // Runs of adjacent bytes, one write each.
    std::string run;
    std::int64_t run_at = 0;
    auto flush = [&] {
      const std::int64_t n =
          std::min<std::int64_t>(static_cast<std::int64_t>(run.size()),
                                 std::max<std::int64_t>(size - run_at, 0));
      if (n > 0) {
        file.seekp(run_at);
        file.write(run.data(), static_cast<std::streamsize>(n));
      }
      run.clear();
    };
    for (const auto& [at, value] : bytes) {
      if (run_at + static_cast<std::int64_t>(run.size()) != at) {
        flush();
        run_at = at;
      }
      run.push_back(value);
    }
    flush();
    file.close();
    ASSERT_FALSE(file.fail()) << path;
  }
};

std::string PatchOf(const std::vector<TestRecord>& records) {
  PatchBuilder patch;
  for (const TestRecord& r : records) {
    if (r.fill) {
      patch.Fill(r.offset,
                 r.bytes.empty() ? 'z' : static_cast<std::uint8_t>(r.bytes[0]),
                 static_cast<std::uint8_t>(r.bytes.size()));
    } else {
      patch.Literal(r.offset, r.bytes);
    }
  }
  return patch.bytes();
}

// What check must say about a patch, worked out plainly: each position's
// due byte is its last writer's; a record differs when it is the last writer
// of a position where the target lacks that byte.
class CheckModel {
 public:
  // `record_count` counts records that write nothing too.
  CheckModel(const std::vector<TestRecord>& records, std::uint64_t record_count)
      : record_count_(record_count) {
    for (std::size_t i = 0; i < records.size(); ++i) {
      const TestRecord& r = records[i];
      for (std::size_t k = 0; k < r.bytes.size(); ++k) {
        due_.push_back(
            {r.offset + static_cast<std::int64_t>(k), r.bytes[k], i});
      }
    }
    // By position, and the last writer last.
    std::sort(due_.begin(), due_.end(), [](const Due& a, const Due& b) {
      return a.at != b.at ? a.at < b.at : a.record < b.record;
    });
    std::vector<Due> last;
    for (std::size_t i = 0; i < due_.size(); ++i) {
      if (i + 1 < due_.size() && due_[i + 1].at == due_[i].at) continue;
      last.push_back(due_[i]);
    }
    due_.swap(last);
  }

  // `target` as applying the patch leaves it.
  SparseTarget Applied(const SparseTarget& target) const {
    SparseTarget t = target;
    for (const Due& d : due_)
      t.bytes.insert_or_assign(t.bytes.end(), d.at, d.byte);
    if (!due_.empty()) t.size = std::max(t.size, due_.back().at + 1);
    return t;
  }

  RunResult Check(const SparseTarget& target) const {
    std::uint64_t differing = 0;
    std::int64_t first = -1;
    std::set<std::size_t> differing_records;
    auto it = target.bytes.begin();
    for (const Due& d : due_) {
      while (it != target.bytes.end() && it->first < d.at) ++it;
      const int have = d.at >= target.size ? -1
                       : it != target.bytes.end() && it->first == d.at
                           ? static_cast<unsigned char>(it->second)
                           : 0;
      if (have == static_cast<unsigned char>(d.byte)) continue;
      ++differing;
      if (first < 0) first = d.at;
      differing_records.insert(d.record);
    }
    RunResult want;
    want.status = differing == 0 ? 0 : 1;
    if (differing == 0) {
      want.out = "already applied\n";
      return want;
    }
    want.out = "not applied: " + std::to_string(differing_records.size()) +
               " of " + std::to_string(record_count_) + " records and " +
               std::to_string(differing) + " of " +
               std::to_string(due_.size()) + " bytes differ\n";
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llx",
                  static_cast<unsigned long long>(first));
    want.out += "first difference at offset " + std::to_string(first) + " (0x" +
                hex + ")\n";
    const std::int64_t highest_end = due_.back().at + 1;
    if (highest_end > target.size) {
      want.out += "target too short: " + std::to_string(target.size) +
                  " bytes, the patch writes up to " +
                  std::to_string(highest_end) + "\n";
    }
    return want;
  }

 private:
  struct Due {
    std::int64_t at;
    char byte;
    std::size_t record;
  };
  std::vector<Due> due_;
  std::uint64_t record_count_;
};

void ExpectCheckAsModel(const TempDir& dir, const SparseTarget& target,
                        const CheckModel& model, const std::string& patch_path,
                        const RunOptions& options = {}) {
  target.Write(dir.Path("t"));
  const RunResult want = model.Check(target);
  const RunResult r = Qevtool({"check", dir.Path("t"), patch_path}, options);
  EXPECT_EQ(want.status, r.status) << r.err;
  EXPECT_EQ(want.out, r.out);
  EXPECT_EQ("", r.err);
}

class CheckShapes {
 public:
  explicit CheckShapes(std::uint32_t seed) : rng_(seed) {}

  std::uint32_t Below(std::uint32_t n) {
    return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng_);
  }
  // From a few values only, so that targets often hold some of the bytes.
  char Value() { return "\0\1op"[Below(4)]; }
  std::string Values(std::size_t n) {
    std::string out(n, '\0');
    for (char& c : out) c = Value();
    return out;
  }
  // A record at `offset` (zero-length fills included), long or short.
  TestRecord Record(std::uint32_t offset) {
    const std::size_t n = Below(4) == 0 ? Below(256) : Below(40);
    if (Below(2) == 0) return {offset, std::string(n, Value()), true};
    return {offset, Values(std::max<std::size_t>(n, 1)), false};
  }
  // Changes `count` of the positions the records write.
  void Tamper(SparseTarget* t, const std::vector<TestRecord>& records,
              int count) {
    for (int i = 0; i < count; ++i) {
      const TestRecord& r =
          records[Below(static_cast<std::uint32_t>(records.size()))];
      if (r.bytes.empty()) continue;
      const std::int64_t at =
          r.offset + Below(static_cast<std::uint32_t>(r.bytes.size()));
      t->Set(at, static_cast<char>(t->At(at) ^ 0x40));
    }
  }
  template <typename T>
  void Shuffle(std::vector<T>* v) {
    std::shuffle(v->begin(), v->end(), rng_);
  }

 private:
  std::mt19937 rng_;
};

// Small targets and patches of every order: rising, falling, jumping about,
// piled onto one spot, growing the target; targets patched, patched with a
// few bytes changed, cut short, and as they were.
TEST(QevtoolCheck, SmallPatchesOfEveryOrderAgreeWithTheModel) {
  CheckShapes gen(20261221);
  TempDir dir;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const std::uint32_t size = gen.Below(3000);
    const std::uint32_t reach =
        size + 1 + gen.Below(400);  // growth past the end
    std::vector<TestRecord> records;
    const std::uint32_t count = 1 + gen.Below(40);
    const std::uint32_t pile_at = gen.Below(reach);
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t at =
          round % 4 == 3 ? pile_at + gen.Below(300) : gen.Below(reach);
      records.push_back(gen.Record(at));
    }
    auto by_offset = [](const TestRecord& a, const TestRecord& b) {
      return a.offset < b.offset;
    };
    if (round % 4 == 1) std::sort(records.begin(), records.end(), by_offset);
    if (round % 4 == 2) std::sort(records.rbegin(), records.rend(), by_offset);
    WriteFile(dir.Path("p.qev"), PatchOf(records));
    const CheckModel model(records, records.size());

    const SparseTarget original = SparseTarget::Of(gen.Values(size));
    const SparseTarget applied = model.Applied(original);
    SparseTarget tampered = applied;
    gen.Tamper(&tampered, records, 1 + static_cast<int>(gen.Below(3)));
    SparseTarget cut = applied;
    cut.size = gen.Below(static_cast<std::uint32_t>(applied.size) + 1);
    for (const SparseTarget* t : std::initializer_list<const SparseTarget*>{
             &applied, &tampered, &cut, &original}) {
      ExpectCheckAsModel(dir, *t, model, dir.Path("p.qev"));
    }
  }
}

// Shapes that cross what check keeps in memory: records on both sides of a
// range's edge at 64 MiB past the lowest one, a list long enough for many
// chunks, records far apart and close together, short records in no order
// all over (which check sorts by where they write), in groups in no order.
TEST(QevtoolCheck, LargeSpansAndLongListsAgreeWithTheModel) {
  CheckShapes gen(77);
  TempDir dir;
  const std::uint32_t base = 1 + gen.Below(kMiB);
  const std::uint32_t edge = base + 64 * kMiB;
  // Groups of records, each in its order, the groups in random order.
  std::vector<std::vector<TestRecord>> groups(5);
  for (int i = 0; i < 60000; ++i) {  // many short ones in 3 MiB
    TestRecord r = gen.Record(base + gen.Below(3 * kMiB));
    r.bytes.resize(std::min<std::size_t>(r.bytes.size(), 1 + gen.Below(12)));
    groups[0].push_back(r);
  }
  for (int i = 0; i < 300; ++i) {
    groups[1].push_back(gen.Record(edge - 300 + gen.Below(400)));
    groups[2].push_back(gen.Record(base + gen.Below(130 * kMiB)));
  }
  for (int i = 0; i < 100000; ++i) {  // short ones all over
    TestRecord r = gen.Record(base + gen.Below(120 * kMiB));
    r.bytes.resize(std::min<std::size_t>(r.bytes.size(), 1 + gen.Below(12)));
    groups[4].push_back(r);
  }
  for (std::uint32_t at = base + 100 * kMiB; at < base + 102 * kMiB;
       at += 255) {
    groups[3].push_back({at, gen.Values(255), false});  // rising
  }
  gen.Shuffle(&groups);
  std::vector<TestRecord> records = {gen.Record(base)};
  for (const auto& g : groups)
    records.insert(records.end(), g.begin(), g.end());
  // Last, so that it writes all its bytes: one record across the edge.
  records.push_back({edge - 5, gen.Values(10), false});
  WriteFile(dir.Path("p.qev"), PatchOf(records));
  const CheckModel model(records, records.size());

  SparseTarget original;
  original.size = base + 120 * kMiB;
  const SparseTarget applied = model.Applied(original);
  SparseTarget tampered = applied;
  gen.Tamper(&tampered, records, 20);
  // That record, wrong on both sides of the edge, is one record.
  SparseTarget across = applied;
  across.Set(edge - 2, static_cast<char>(across.At(edge - 2) ^ 1));
  across.Set(edge + 2, static_cast<char>(across.At(edge + 2) ^ 1));
  SparseTarget cut = tampered;
  cut.size = base + kMiB;
  for (const SparseTarget* t : std::initializer_list<const SparseTarget*>{
           &applied, &tampered, &across, &original, &cut}) {
    ExpectCheckAsModel(dir, *t, model, dir.Path("p.qev"));
  }
  EXPECT_EQ(0u, model.Check(across).out.find("not applied: 1 of "));

#if !defined(_WIN32)  // through $TMPDIR and a file size limit (rlimit)
  // Without a scratch file to sort into, or with one that cannot grow, the
  // walks go on over the patch itself.
  const RunResult want = model.Check(cut);
  RunOptions small_files;
  small_files.file_size_limit = 4096;
  for (const auto& [argv, options] :
       std::vector<std::pair<std::vector<std::string>, RunOptions>>{
           {{"/usr/bin/env", "TMPDIR=" + dir.Path("missing"), QEVTOOL_PATH},
            {}},
           {{QEVTOOL_PATH}, small_files}}) {
    std::vector<std::string> args = argv;
    args.insert(args.end(), {"check", dir.Path("t"), dir.Path("p.qev")});
    const RunResult r = qev_test::Run(args, options);
    EXPECT_EQ(want.status, r.status) << r.err;
    EXPECT_EQ(want.out, r.out);
    EXPECT_EQ("", r.err);
  }
#endif
}

// A patch of over 256 MiB, mostly empty fill records (a hole in the patch
// file reads as them), is walked in longer chunks.
TEST(QevtoolCheck, HugePatchAgreesWithTheModel) {
  CheckShapes gen(5);
  TempDir dir;
  std::vector<TestRecord> head, tail;
  for (int i = 0; i < 20000; ++i) head.push_back(gen.Record(gen.Below(kMiB)));
  for (int i = 0; i < 20000; ++i) tail.push_back(gen.Record(gen.Below(kMiB)));
  const std::string head_bytes = PatchOf(head);
  const std::string tail_list = ListOf(PatchOf(tail));
  const std::uint64_t empty_records = (std::uint64_t{270} << 20) / 7;
  const std::string path = dir.Path("p.qev");
  WriteFile(path, head_bytes);
  std::filesystem::resize_file(std::filesystem::u8path(path),
                               head_bytes.size() + empty_records * 7);
  {
    std::ofstream out(std::filesystem::u8path(path),
                      std::ios::binary | std::ios::app);
    out.write(tail_list.data(), static_cast<std::streamsize>(tail_list.size()));
  }
  std::vector<TestRecord> records = head;
  records.insert(records.end(), tail.begin(), tail.end());
  const CheckModel model(records, records.size() + empty_records);
  SparseTarget tampered = model.Applied(SparseTarget::Of(gen.Values(kMiB)));
  gen.Tamper(&tampered, records, 50);
  ExpectCheckAsModel(dir, tampered, model, path);
}

TEST(QevtoolCheck, ErrorsAreStatus2) {
  TempDir dir;
  WriteFile(dir.Path("t"), "0123");
  WriteFile(dir.Path("cut.qev"), L().Literal(0, "0").Raw(Le32(1)).bytes());
  WriteFile(dir.Path("ok.qev"), L().Literal(0, "0").bytes());
  struct Case {
    const char* name;
    std::string target, patch, want_err;
  };
  const Case kCases[] = {
      {"damaged patch", "t", "cut.qev", "damaged patch: record 1 at byte 62"},
      {"missing target", "missing", "ok.qev", NotFoundText()},
      {"missing patch", "t", "missing", NotFoundText()},
      {"target is a directory", ".", "ok.qev", "is a directory"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const RunResult r = Qevtool({"check", dir.Path(c.target), dir.Path(c.patch)});
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find(c.want_err)) << r.err;
  }
}

// --- apply -------------------------------------------------------------

struct ApplyFiles {
  TempDir dir;
  std::string target = dir.Path("target");
  std::string output = dir.Path("out");
  std::string Patch(int i) const { return dir.Path("p" + std::to_string(i) + ".qev"); }
};

TEST(QevtoolApply, PatchesInOrderIntoOutputLikeQevpatchInPlace) {
  struct Case {
    const char* name;
    std::vector<std::string> patches;
  };
  const Case kCases[] = {
      {"one patch", {L().Literal(2, "ab").Fill(12, 'z', 3).bytes()}},
      {"later patch wins",
       {L().Literal(0, "AAAA").bytes(), L().Literal(1, "BB").bytes(),
        L().Fill(3, 'C', 1).bytes()}},
      {"growth reads as zeros, then filled in",
       {L().Literal(20, "end").bytes(), L().Fill(15, 'g', 2).bytes()}},
      {"header only", {L().bytes()}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ApplyFiles f;
    const std::string original = "0123456789";
    WriteFile(f.target, original);
#if !defined(_WIN32)
    ASSERT_EQ(0, chmod(f.target.c_str(), 0640));
#endif
    std::vector<std::string> args = {"apply", "-o", f.output, f.target};
    std::string want = original;
    for (std::size_t i = 0; i < c.patches.size(); ++i) {
      WriteFile(f.Patch(static_cast<int>(i)), c.patches[i]);
      args.push_back(f.Patch(static_cast<int>(i)));
      want = qev_test::ModelApply(want, ListOf(c.patches[i])).target;
    }
    const RunResult r = Qevtool(args);
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_EQ("", r.err);
    EXPECT_EQ(want, ReadFile(f.output));
    EXPECT_EQ(original, ReadFile(f.target));
#if !defined(_WIN32)  // a new file takes its folder's permissions there
    struct stat st;
    ASSERT_EQ(0, stat(f.output.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
#endif

    // QEVpatch, patch after patch in place, must agree.
    const std::string copy = f.dir.Path("copy");
    WriteFile(copy, original);
    for (std::size_t i = 0; i < c.patches.size(); ++i) {
      EXPECT_EQ(0, qev_test::Run({QEVPATCH_PATH, "-q", copy, f.Patch(static_cast<int>(i))}).status);
    }
    EXPECT_EQ(ReadFile(copy), ReadFile(f.output));
  }
}

// The copy skips a regular target's holes; what lies after them must still
// arrive, and a hole at the end must keep the size. Growth past the end is a
// hole too: OUTPUT takes space only where there is data.
TEST(QevtoolApply, SparseTargetIsCopiedWhole) {
  ApplyFiles f;
  WriteFile(f.target, "head");
  // Holes from 4 bytes to 3 MiB and from there + 4 to 5 MiB.
  {
    std::fstream file(std::filesystem::u8path(f.target),
                      std::ios::binary | std::ios::in | std::ios::out);
    file.seekp(3 * kMiB);
    file.write("tail", 4);
    ASSERT_TRUE(file.good());
  }
  std::filesystem::resize_file(std::filesystem::u8path(f.target), 5 * kMiB);
  const std::string patch =
      L().Literal(kMiB, "mid").Literal(5 * kMiB - 1, "!").Literal(20 * kMiB, "grown").bytes();
  WriteFile(f.Patch(0), patch);
  const RunResult r = Qevtool({"apply", "-o", f.output, f.target, f.Patch(0)});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(qev_test::ModelApply(ReadFile(f.target), ListOf(patch)).target,
            ReadFile(f.output));
#if !defined(_WIN32)
  struct stat target_st;
  struct stat output_st;
  ASSERT_EQ(0, stat(f.target.c_str(), &target_st));
  ASSERT_EQ(0, stat(f.output.c_str(), &output_st));
  if (target_st.st_blocks * 512 < 5 * kMiB) {  // the file system keeps holes
    EXPECT_LT(output_st.st_blocks * 512, 4 * kMiB);
  }
#endif
}

// A read-only TARGET gives a read-only OUTPUT, and a refusal that comes
// once the copy is made (here the fingerprint's) still leaves no temporary
// file: Windows will not delete a read-only file as it is.
TEST(QevtoolApply, ReadOnlyTargetGivesAReadOnlyOutputOrNothing) {
  namespace fs = std::filesystem;
  ApplyFiles f;
  WriteFile(f.target, "hello world\n");
  WriteFile(f.dir.Path("modified"), "hello World\n");
  WriteFile(f.dir.Path("other"), "other thing\n");
  ASSERT_EQ(
      0, Qevtool({"create", "-q", f.target, f.dir.Path("modified"), f.Patch(0)})
             .status);
  for (const std::string& name : {f.target, f.dir.Path("other")}) {
    fs::permissions(fs::u8path(name), fs::perms(0444));
  }
  const std::vector<std::string> before = qev_test::DirEntries(f.dir.Path("."));
  const RunResult refused =
      Qevtool({"apply", "-o", f.output, f.dir.Path("other"), f.Patch(0)});
  EXPECT_EQ(2, refused.status);
  EXPECT_NE(std::string::npos, refused.err.find("made for another file"))
      << refused.err;
  EXPECT_EQ(before, qev_test::DirEntries(f.dir.Path(".")));

  // Twice: the second run replaces the read-only OUTPUT the first made, as
  // -f replaces any regular file.
  for (const bool force : {false, true}) {
    std::vector<std::string> args = {"apply", "-o", f.output, f.target,
                                     f.Patch(0)};
    if (force) args.insert(args.begin() + 1, "-f");
    const RunResult applied = Qevtool(args);
    EXPECT_EQ(0, applied.status) << applied.err;
    EXPECT_EQ("hello World\n", ReadFile(f.output));
    EXPECT_EQ(fs::perms::none, fs::status(fs::u8path(f.output)).permissions() &
                                   fs::perms::owner_write);
  }
  EXPECT_EQ((std::vector<std::string>{"modified", "other", "out", "p0.qev",
                                      "target"}),
            qev_test::DirEntries(f.dir.Path(".")));
  for (const std::string& name : {f.target, f.dir.Path("other"), f.output}) {
    fs::permissions(fs::u8path(name), fs::perms(0644));  // to be removed
  }
}

TEST(QevtoolApply, RefusalLeavesNoOutputAndTargetUntouched) {
  struct Case {
    const char* name;
    std::string second_patch;
    std::string want_err;
  };
  const Case kCases[] = {
      {"second patch cut short", L().Literal(0, "x").Raw(Le32(3) + "\x05").bytes(),
       "damaged patch: record 1 at byte 62 is cut short"},
      {"second patch has a negative offset",
       L().Literal(0, "x").Literal(0xFFFFFFF0u, "y").bytes(),
       "damaged patch: record 1 at byte 62 has a negative offset"},
      {"second file is no patch", "not a patch at all", "not a QEV patch"},
      {"second patch of an unknown method", HeaderBytes("QEV10", 2, ""),
       "unknown encoding method 2"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ApplyFiles f;
    WriteFile(f.target, "0123456789");
    WriteFile(f.Patch(0), L().Literal(0, "AB").bytes());
    WriteFile(f.Patch(1), c.second_patch);
    const std::vector<std::string> before = qev_test::DirEntries(f.dir.Path("."));
    const RunResult r = Qevtool({"apply", "-o", f.output, f.target, f.Patch(0), f.Patch(1)});
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_NE(std::string::npos, r.err.find("qevtool: " + f.Patch(1) + ": " + c.want_err))
        << r.err;
    EXPECT_EQ(before, qev_test::DirEntries(f.dir.Path(".")));  // no OUTPUT, no temporary
    EXPECT_EQ("0123456789", ReadFile(f.target));
  }
}

#if !defined(_WIN32)  // the failure comes from a file size limit (rlimit)
// A failure while OUTPUT is being written (here the file size limit) leaves
// nothing behind, whichever step it hits.
TEST(QevtoolApply, WriteFailureLeavesNoOutput) {
  struct Case {
    const char* name;
    std::uint32_t record_at;
    rlim_t limit;
    std::string want_err;
  };
  const Case kCases[] = {
      // The system's reason comes through from the engine.
      {"record past the limit", 200000, 100000,
       std::string("write failed: ") + std::strerror(EFBIG)},
      {"target larger than the limit", 0, 1000, "copying"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ApplyFiles f;
    WriteFile(f.target, std::string(5000, 't'));
    WriteFile(f.Patch(0), L().Literal(c.record_at, "x").bytes());
    const std::vector<std::string> before = qev_test::DirEntries(f.dir.Path("."));
    qev_test::RunOptions options;
    options.file_size_limit = c.limit;
    const RunResult r =
        qev_test::Run({QEVTOOL_PATH, "apply", "-o", f.output, f.target, f.Patch(0)}, options);
    EXPECT_EQ(2, r.status);
    EXPECT_EQ(0, r.signal);
    EXPECT_NE(std::string::npos, r.err.find("qevtool: " + f.output + ": " + c.want_err))
        << r.err;
    EXPECT_EQ(before, qev_test::DirEntries(f.dir.Path(".")));
  }
}
#endif

TEST(QevtoolApply, OutputMustBeNewUnlessForced) {
  ApplyFiles f;
  WriteFile(f.target, "0123");
  WriteFile(f.Patch(0), L().Literal(0, "AB").bytes());
  WriteFile(f.output, "keep me");
  const RunResult kept = Qevtool({"apply", "-o", f.output, f.target, f.Patch(0)});
  EXPECT_EQ(2, kept.status);
  EXPECT_NE(std::string::npos, kept.err.find("already exists (use -f")) << kept.err;
  EXPECT_EQ("keep me", ReadFile(f.output));

  const RunResult forced = Qevtool({"apply", "-f", "-o", f.output, f.target, f.Patch(0)});
  EXPECT_EQ(0, forced.status) << forced.err;
  EXPECT_EQ("AB23", ReadFile(f.output));
  EXPECT_EQ(std::vector<std::string>({"out", "p0.qev", "target"}),
            qev_test::DirEntries(f.dir.Path(".")));
}

TEST(QevtoolApply, OutputThatIsAnInputIsRefusedEvenWithForce) {
  ApplyFiles f;
  WriteFile(f.target, "0123");
  WriteFile(f.Patch(0), L().Literal(0, "AB").bytes());
  const std::string hard_link = f.dir.Path("hard");
  std::filesystem::create_hard_link(std::filesystem::u8path(f.target),
                                    std::filesystem::u8path(hard_link));
  struct Case {
    const char* name;
    std::string output;
    std::string want_err;
  };
  std::vector<Case> cases = {
      {"the target", f.target, "is the same file as the target"},
      {"a hard link to the target", hard_link,
       "is the same file as the target"},
      {"the patch", f.Patch(0), "is the same file as the patch"},
  };
#if !defined(_WIN32)  // symbolic links need a privilege on Windows
  const std::string link = f.dir.Path("link");
  ASSERT_EQ(0, symlink(f.target.c_str(), link.c_str()));
  cases.push_back(
      {"a link to the target", link, "is the same file as the target"});
#endif
  const std::string patch_bytes = ReadFile(f.Patch(0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = Qevtool({"apply", "-f", "-o", c.output, f.target, f.Patch(0)});
    EXPECT_EQ(2, r.status);
    EXPECT_NE(std::string::npos, r.err.find(c.want_err)) << r.err;
    EXPECT_EQ("0123", ReadFile(f.target));
    EXPECT_EQ(patch_bytes, ReadFile(f.Patch(0)));
  }
}

#if !defined(_WIN32)
// Linux only from here to the info map: address-space limits (rlimit), named
// pipes and a writer forked to feed them.

// --- limits ------------------------------------------------------------

// The address space a sanitizer reserves cannot live under RLIMIT_AS.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// Each command, run under address-space limits rising from where the program
// cannot even be loaded to where it succeeds, either succeeds or says it ran
// out of memory with status 2 and leaves its output directory as it was.
TEST(QevtoolLimits, OutOfMemoryIsAnErrorThatLeavesNothingBehind) {
  if (kAddressSanitizer) GTEST_SKIP() << "built with AddressSanitizer";
  TempDir in;
  std::string original(3 * kMiB, '\0');
  std::mt19937 rng(8);
  for (char& c : original) c = static_cast<char>(rng());
  std::string modified = original;
  modified.replace(1000, 3, "XYZ");
  WriteFile(in.Path("original"), original);
  WriteFile(in.Path("modified"), modified);
  WriteFile(in.Path("p.qev"),
            L("oom").Literal(1000, "XYZ").Fill(5000, 'f', 9).bytes());
  // Records over 200 MiB, which check compares 64 MiB at a time.
  CheckShapes gen(3);
  std::vector<TestRecord> spread;
  for (int i = 0; i < 2000; ++i) {
    spread.push_back(gen.Record(gen.Below(200 * kMiB)));
  }
  WriteFile(in.Path("spread.qev"), PatchOf(spread));
  SparseTarget spread_target;
  spread_target.size = 200 * kMiB;
  CheckModel(spread, spread.size())
      .Applied(spread_target)
      .Write(in.Path("spread"));

  struct Case {
    const char* name;
    std::vector<std::string> args;  // "OUT/" stands for the output directory
  };
  const Case kCases[] = {
      {"create",
       {"create", in.Path("original"), in.Path("modified"), "OUT/p.qev"}},
      {"info", {"info", "--records", in.Path("p.qev")}},
      {"apply",
       {"apply", "-o", "OUT/result", in.Path("original"), in.Path("p.qev")}},
      {"check", {"check", in.Path("spread"), in.Path("spread.qev")}},
  };
  // Commands that only read through fixed buffers (info, apply) fall back
  // to small ones and may succeed at every limit that loads the program;
  // the limits must still make some command run out of memory.
  int out_of_memory = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    bool succeeded = false;
    for (rlim_t limit = 4 * kMiB; limit <= 64 * kMiB && !succeeded;
         limit += 128 * 1024) {
      SCOPED_TRACE("limit " + std::to_string(limit));
      TempDir out;
      std::vector<std::string> args = {QEVTOOL_PATH};
      for (const std::string& a : c.args) {
        args.push_back(a.rfind("OUT/", 0) == 0 ? out.Path(a.substr(4)) : a);
      }
      qev_test::RunOptions options;
      options.address_space_limit = limit;
      // Too little even to load the program and run its static set-up:
      // nothing of ours has run yet.
      if (qev_test::Run({QEVTOOL_PATH, "--version"}, options).status != 0)
        continue;
      const RunResult r = qev_test::Run(args, options);
      ASSERT_EQ(0, r.signal) << r.err;
      if (r.status == 0) {
        succeeded = true;
        continue;
      }
      ASSERT_EQ(2, r.status) << r.err;
      EXPECT_EQ("qevtool: " + c.args[0] + ": out of memory\n", r.err);
      EXPECT_TRUE(qev_test::DirEntries(out.Path(".")).empty());
      ++out_of_memory;
    }
    EXPECT_TRUE(succeeded);
  }
  EXPECT_GT(out_of_memory, 0);
}

// check used to need some 46 MB for a target of 2 GiB; now 30 MB of address
// space are enough whatever the sizes, and its report is exact.
TEST(QevtoolLimits, CheckWorksIn30MBOfAddressSpace) {
  if (kAddressSanitizer) GTEST_SKIP() << "built with AddressSanitizer";
  CheckShapes gen(4);
  TempDir dir;
  std::vector<TestRecord> records;
  for (int i = 0; i < 2000; ++i) {
    records.push_back(gen.Record(gen.Below(200 * kMiB)));
  }
  WriteFile(dir.Path("p.qev"), PatchOf(records));
  const CheckModel model(records, records.size());
  SparseTarget target;
  target.size = 200 * kMiB;
  target = model.Applied(target);
  gen.Tamper(&target, records, 5);
  RunOptions options;
  options.address_space_limit = 30 << 20;
  ExpectCheckAsModel(dir, target, model, dir.Path("p.qev"), options);
}

// --- patches from pipes and devices ------------------------------------

// A named pipe in `dir` and a child process writing `head` into it, then
// `tail` over and over (when `endless`) until the reader goes away. The
// writer is killed, if still there, and the pipe removed when this is
// dropped.
class FifoFeed {
 public:
  FifoFeed(const TempDir& dir, const std::string& head,
           const std::string& tail = "", bool endless = false)
      : path_(dir.Path("fifo")) {
    if (mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(path_.c_str(), O_WRONLY);
      if (fd < 0) _exit(1);
      if (!WriteAll(fd, head)) _exit(0);
      do {
        if (!WriteAll(fd, tail)) _exit(0);
      } while (endless);
      _exit(0);
    }
  }
  ~FifoFeed() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    unlink(path_.c_str());
  }
  FifoFeed(const FifoFeed&) = delete;
  FifoFeed& operator=(const FifoFeed&) = delete;

  const std::string& path() const { return path_; }

 private:
  static bool WriteAll(int fd, const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

  std::string path_;
  pid_t pid_ = -1;
};

// Endless input that is no QEV patch is refused at its header, before any of
// it is kept: under a 1 MiB file size limit a copy of the stream would fail
// with "File too large" instead.
TEST(QevtoolStreams, EndlessStreamThatIsNoPatchIsRefusedAtItsHeader) {
  const std::string kNoPatch = "not a QEV patch (it does not start with QEV10)";
  struct Source {
    const char* name;
    std::string
        device;  // or, if empty, a FIFO fed with head, then tail forever
    std::string head, tail, want_err;
  };
  const Source kSources[] = {
      {"/dev/zero", "/dev/zero", "", "", kNoPatch},
      {"/dev/urandom", "/dev/urandom", "", "", kNoPatch},
      {"FIFO of text", "", "", "no patch here\n", kNoPatch},
      {"FIFO of method 7", "", HeaderBytes("QEV10", 7, "x"),
       std::string(4096, '\0'),
       "unknown encoding method 7 (only method 0 is known)"},
  };
  for (const Source& src : kSources) {
    for (const char* command : {"info", "info --records", "check", "apply"}) {
      SCOPED_TRACE(std::string(src.name) + ", " + command);
      TempDir dir;
      WriteFile(dir.Path("target"), "0123456789");
      std::optional<FifoFeed> feed;
      std::string patch = src.device;
      if (patch.empty())
        patch = feed.emplace(dir, src.head, src.tail, true).path();
      std::vector<std::string> args = {QEVTOOL_PATH};
      const std::string c = command;
      if (c == "info") args.insert(args.end(), {"info", patch});
      if (c == "info --records")
        args.insert(args.end(), {"info", "--records", patch});
      if (c == "check")
        args.insert(args.end(), {"check", dir.Path("target"), patch});
      if (c == "apply") {
        args.insert(args.end(), {"apply", "-o", dir.Path("out"),
                                 dir.Path("target"), patch});
      }
      const std::vector<std::string> before =
          qev_test::DirEntries(dir.Path("."));
      qev_test::RunOptions options;
      options.file_size_limit = kMiB;
      const RunResult r = qev_test::Run(args, options);
      EXPECT_EQ(2, r.status);
      EXPECT_EQ("", r.out);
      EXPECT_EQ("qevtool: " + patch + ": " + src.want_err + "\n", r.err);
      EXPECT_EQ(before, qev_test::DirEntries(dir.Path(".")));
    }
  }
}

// Many fill records: a patch of about 7 MiB that writes little.
std::string LongPatch() {
  PatchBuilder p("long");
  for (std::uint32_t i = 0; i < 1000000; ++i) p.Fill(i % 4096, 'a', 3);
  return p.bytes();
}

// `info` reads a patch from a pipe once, keeping nothing (here under a
// 64 KiB file size limit), and reports exactly what it reports for the same
// bytes in a file, faults, stray bytes and the size included. With --records
// the stream is kept for the second pass, and still agrees.
// A patch as create writes it, fingerprint included.
std::string CreatedPatch() {
  TempDir dir;
  WriteFile(dir.Path("o"), std::string(5000, 'o'));
  WriteFile(dir.Path("m"),
            std::string(2000, 'o') + "edit" + std::string(3000, 'o'));
  const RunResult r =
      Qevtool({"create", dir.Path("o"), dir.Path("m"), dir.Path("p.qev")});
  if (r.status != 0) throw std::runtime_error("create failed: " + r.err);
  return ReadFile(dir.Path("p.qev"));
}

TEST(QevtoolStreams, InfoOnAPipeReportsWhatItReportsForTheFile) {
  const std::string one = L::List().Literal(3, "ab").bytes();
  struct Case {
    const char* name;
    std::string patch;
    bool records;
  };
  const Case kCases[] = {
      {"sound, stray bytes", L("piped").Raw(one + one + "\x01\x02").bytes(),
       false},
      {"cut short",
       L().Raw(one + Le32(9) +
               "\x04"
               "ab")
           .bytes(),
       false},
      {"negative offset, more after it",
       L().Raw(one + L::List().Fill(0x80000005u, 'A', 4).bytes() + one + one)
           .bytes(),
       false},
      {"header cut short", std::string("QEV10\0ab", 8), false},
      {"header only", L("just a header").bytes(), false},
      {"long", LongPatch(), false},
      {"fingerprinted", CreatedPatch(), false},
      {"records listed",
       L().Literal(7, "xyz").Fill(2, 'q', 40).Raw("\x01").bytes(), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string file = dir.Path("p.qev");
    WriteFile(file, c.patch);
    for (const bool as_json : {false, true}) {
      std::vector<std::string> args = {"info"};
      if (as_json) args.push_back("--json");
      if (c.records) args.push_back("--records");
      std::vector<std::string> file_args = args;
      file_args.push_back(file);
      const RunResult want = Qevtool(file_args);

      FifoFeed feed(dir, c.patch);
      args.insert(args.begin(), QEVTOOL_PATH);
      args.push_back(feed.path());
      qev_test::RunOptions options;
      options.file_size_limit = 64 * 1024;
      const RunResult got = qev_test::Run(args, options);
      EXPECT_EQ(want.status, got.status) << got.err;
      std::string out = got.out;
      const std::string shown =
          as_json ? "\"file\": \"" + feed.path() : feed.path();
      const std::string::size_type at = out.find(shown);
      ASSERT_NE(std::string::npos, at) << out;
      out.replace(at, shown.size(), as_json ? "\"file\": \"" + file : file);
      EXPECT_EQ(want.out, out);
    }
  }
}

#endif  // !defined(_WIN32)

// The map counts bytes per column exactly however far the records reach:
// each column's mark agrees with the bytes the records write into it, and
// the columns stay close to 1/64 of the range.
TEST(QevtoolInfo, MapIsExactForFarReachingPatches) {
  std::mt19937 rng(911);
  auto below = [&](std::uint32_t n) {
    return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(rng);
  };
  for (const std::uint32_t span :
       {1000u, 70000u, 3u * kMiB + 17, 0x7FFFFF00u}) {
    SCOPED_TRACE(span);
    PatchBuilder patch;
    struct Range {
      std::int64_t begin, end;
    };
    std::vector<Range> writes;
    // Runs of records, some dense enough to fill columns, some sparse.
    for (int run = 0; run < 30; ++run) {
      std::uint32_t at = below(span);
      const std::uint32_t step = below(2) == 0 ? 200 : 255;
      for (int i = 0, n = static_cast<int>(below(400)); i < n && at + 1 < span;
           ++i) {
        const std::uint8_t count =
            static_cast<std::uint8_t>(1 + below(std::min(255u, span - 1 - at)));
        patch.Fill(at, 'f', count);
        writes.push_back({at, std::int64_t{at} + count});
        at += step;
      }
    }
    patch.Literal(span - 1, "!");
    writes.push_back({span - 1, span});
    TempDir dir;
    WriteFile(dir.Path("p.qev"), patch.bytes());
    const RunResult r = Qevtool({"info", "--json", dir.Path("p.qev")});
    ASSERT_EQ(0, r.status) << r.err;
    const json map = json::parse(r.out)["map"];
    const std::int64_t end = std::int64_t{span};
    ASSERT_EQ(end, map["end"]);
    const std::int64_t width = map["bytes_per_column"];
    const std::int64_t least = (end + 63) / 64;
    EXPECT_GE(width, least);
    EXPECT_LE(width, least + least / 256 + 1);
    const std::string line = map["line"];
    ASSERT_EQ(static_cast<std::size_t>((end + width - 1) / width), line.size());
    for (std::size_t col = 0; col < line.size(); ++col) {
      const std::int64_t from = static_cast<std::int64_t>(col) * width;
      const std::int64_t to = std::min(end, from + width);
      std::int64_t n = 0;
      for (const Range& w : writes) {
        n += std::max<std::int64_t>(
            0, std::min(to, w.end) - std::max(from, w.begin));
      }
      const char want = n >= to - from       ? '#'
                        : 2 * n >= to - from ? '+'
                        : n > 0              ? ':'
                                             : '.';
      EXPECT_EQ(want, line[col]) << "column " << col;
    }
  }
}

// --- where outputs go and inputs come from ------------------------------

// The runs that write an output named `out`, from the files in `f`.
std::vector<std::vector<std::string>> OutputRuns(const ApplyFiles& f,
                                                 const std::string& out,
                                                 bool force) {
  std::vector<std::vector<std::string>> runs = {
      {"apply", "-o", out, f.target, f.Patch(0)},
      {"create", f.target, f.dir.Path("modified"), out},
  };
  if (force) {
    for (auto& run : runs) run.insert(run.begin() + 1, "-f");
  }
  return runs;
}

#if !defined(_WIN32)  // named pipes, devices and symbolic links as outputs

// What stands at a path, to tell that nothing replaced it.
std::string Describe(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "nothing";
  std::string what = std::to_string(st.st_mode & S_IFMT) + " inode " +
                     std::to_string(st.st_ino);
  if (S_ISLNK(st.st_mode)) {
    what += " -> " + std::filesystem::read_symlink(path).string();
  }
  return what;
}

// -f replaces a regular file and nothing else: no device, pipe or link is
// turned into a regular file, and no link is written through.
TEST(QevtoolOutput, OnlyRegularFilesAreReplaced) {
  struct Case {
    const char* name;
    const char* want_err;
    // Makes the node at `path`; false when this machine cannot.
    bool (*make)(const ApplyFiles& f, const std::string& path);
  };
  const Case kCases[] = {
      {"named pipe", "is a named pipe; only a regular file is replaced",
       [](const ApplyFiles&, const std::string& p) {
         return mkfifo(p.c_str(), 0644) == 0;
       }},
      {"character device",
       "is a character device; only a regular file is replaced",
       [](const ApplyFiles&, const std::string& p) {
         return mknod(p.c_str(), S_IFCHR | 0644, makedev(1, 3)) ==
                0;  // like /dev/null
       }},
      {"link to standard output", "is a symbolic link",
       [](const ApplyFiles&, const std::string& p) {
         return symlink("/proc/self/fd/1", p.c_str()) == 0;
       }},
      {"link to a regular file", "is a symbolic link",
       [](const ApplyFiles& f, const std::string& p) {
         WriteFile(f.dir.Path("elsewhere"), "keep me");
         return symlink(f.dir.Path("elsewhere").c_str(), p.c_str()) == 0;
       }},
      {"dangling link", "is a symbolic link",
       [](const ApplyFiles& f, const std::string& p) {
         return symlink(f.dir.Path("nowhere").c_str(), p.c_str()) == 0;
       }},
      {"directory", "is a directory",
       [](const ApplyFiles&, const std::string& p) {
         return mkdir(p.c_str(), 0755) == 0;
       }},
  };
  for (const Case& c : kCases) {
    for (const bool force : {false, true}) {
      ApplyFiles f;
      WriteFile(f.target, "0123456789");
      WriteFile(f.dir.Path("modified"), "01234567890");
      WriteFile(f.Patch(0), L().Literal(0, "AB").bytes());
      const std::string node = f.dir.Path("node");
      if (!c.make(f, node)) {
        std::printf("cannot make a %s here: not checked\n", c.name);
        break;
      }
      const std::string node_was = Describe(node);
      const std::vector<std::string> before =
          qev_test::DirEntries(f.dir.Path("."));
      for (const std::vector<std::string>& run : OutputRuns(f, node, force)) {
        SCOPED_TRACE(std::string(c.name) + ": " + run[0] +
                     (force ? " -f" : ""));
        const RunResult r = Qevtool(run);
        EXPECT_EQ(2, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_NE(std::string::npos,
                  r.err.find("qevtool: " + node + ": " + c.want_err))
            << r.err;
        EXPECT_EQ(node_was, Describe(node));
        EXPECT_EQ(before, qev_test::DirEntries(f.dir.Path(".")));
        if (std::filesystem::exists(f.dir.Path("elsewhere"))) {
          EXPECT_EQ("keep me", ReadFile(f.dir.Path("elsewhere")));
        }
      }
    }
  }
}

#endif  // !defined(_WIN32)

#if defined(_WIN32)
// The Windows side of the test above: -f replaces a regular file only, and
// neither a folder, nor a device such as NUL, nor a symbolic link (where one
// can be made: it takes a privilege) is turned into one.
TEST(QevtoolOutput, OnlyRegularFilesAreReplacedOnWindows) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    const char* want_err;
    bool (*make)(const ApplyFiles& f, const std::string& path);
  };
  const Case kCases[] = {
      {"folder", "is a directory",
       [](const ApplyFiles&, const std::string& p) {
         return fs::create_directory(fs::u8path(p));
       }},
      {"link to a regular file", "is a symbolic link",
       [](const ApplyFiles& f, const std::string& p) {
         WriteFile(f.dir.Path("elsewhere"), "keep me");
         std::error_code error;
         fs::create_symlink(fs::u8path(f.dir.Path("elsewhere")), fs::u8path(p),
                            error);
         return !error;
       }},
  };
  for (const bool force : {false, true}) {
    ApplyFiles f;
    WriteFile(f.target, "0123456789");
    WriteFile(f.dir.Path("modified"), "01234567890");
    WriteFile(f.Patch(0), L().Literal(0, "AB").bytes());
    for (const Case& c : kCases) {
      const std::string node = f.dir.Path(c.name);
      if (!c.make(f, node)) {
        std::printf("cannot make a %s here: not checked\n", c.name);
        continue;
      }
      const std::vector<std::string> before =
          qev_test::DirEntries(f.dir.Path("."));
      for (const std::vector<std::string>& run : OutputRuns(f, node, force)) {
        SCOPED_TRACE(std::string(c.name) + ": " + run[0] +
                     (force ? " -f" : ""));
        const RunResult r = Qevtool(run);
        EXPECT_EQ(2, r.status);
        EXPECT_NE(std::string::npos,
                  r.err.find("qevtool: " + node + ": " + c.want_err))
            << r.err;
        EXPECT_EQ(before, qev_test::DirEntries(f.dir.Path(".")));
        EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(fs::u8path(node))));
      }
    }
    for (const std::vector<std::string>& run : OutputRuns(f, "NUL", force)) {
      SCOPED_TRACE("NUL: " + run[0] + (force ? " -f" : ""));
      const RunResult r = Qevtool(run);
      EXPECT_EQ(2, r.status);
      EXPECT_EQ(
          "qevtool: NUL: is a character device; only a regular file is "
          "replaced\n",
          r.err);
    }
    EXPECT_EQ("0123456789", ReadFile(f.target));
  }
}
#endif

// "-" as OUTPUT (or create's PATCH) is standard output: the whole result and
// nothing else on it, no file named "-", and nothing at all when a patch is
// refused or the result cannot be written.
TEST(QevtoolOutput, DashWritesStandardOutputOnlyWhenAllIsDone) {
  ApplyFiles f;
  WriteFile(f.target, "0123456789");
  WriteFile(f.Patch(0), L().Literal(2, "ab").Fill(14, 'z', 3).bytes());
  WriteFile(f.Patch(1),
            L().Literal(0, "x").Raw(Le32(3) + "\x05").bytes());  // cut short
  std::string modified(3 * kMiB, 'm');
  modified.replace(kMiB, 5, "HELLO");
  WriteFile(f.dir.Path("modified"), modified);
  const std::vector<std::string> before = qev_test::DirEntries(f.dir.Path("."));

  const RunResult applied = Qevtool({"apply", "-o", "-", f.target, f.Patch(0)});
  EXPECT_EQ(0, applied.status) << applied.err;
  EXPECT_EQ("", applied.err);
  EXPECT_EQ(
      qev_test::ModelApply("0123456789", ListOf(ReadFile(f.Patch(0)))).target,
      applied.out);

  WriteFile(f.dir.Path("orig"), std::string(3 * kMiB, 'm'));
  const RunResult created =
      Qevtool({"create", f.dir.Path("orig"), f.dir.Path("modified"), "-"});
  EXPECT_EQ(0, created.status) << created.err;
  EXPECT_EQ("", created.err);
  ASSERT_GT(created.out.size(), 56u);
  EXPECT_TRUE(
      qev_test::ModelApply(std::string(3 * kMiB, 'm'), ListOf(created.out))
          .target == modified);
  std::filesystem::remove(f.dir.Path("orig"));

  const RunResult refused =
      Qevtool({"apply", "-o", "-", f.target, f.Patch(0), f.Patch(1)});
  EXPECT_EQ(2, refused.status);
  EXPECT_EQ("", refused.out);
  EXPECT_NE(std::string::npos, refused.err.find("damaged patch"))
      << refused.err;

#if !defined(_WIN32)  // through sh and /dev/full
  // A full device as standard output: an error, not a success.
  for (const std::vector<std::string>& run :
       {std::vector<std::string>{"apply", "-o", "-", f.target, f.Patch(0)},
        std::vector<std::string>{"create", f.target, f.dir.Path("modified"),
                                 "-"}}) {
    SCOPED_TRACE(run[0] + " to /dev/full");
    std::vector<std::string> argv = {
        "/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full", QEVTOOL_PATH};
    argv.insert(argv.end(), run.begin(), run.end());
    const RunResult full = qev_test::Run(argv);
    EXPECT_EQ(2, full.status);
    EXPECT_NE(std::string::npos,
              full.err.find("qevtool: standard output: cannot write: "))
        << full.err;
  }
#endif
  EXPECT_EQ(before, qev_test::DirEntries(f.dir.Path(".")));
}

// File names in any script reach their files through every command and are
// shown as typed, and a path may be far longer than the 260 characters
// Windows once allowed: the temporary file beside an output, the step that
// puts it in place (refusing an existing file without -f, replacing it with
// -f) and the same-file check included.
TEST(QevtoolOutput, NamesInAnyScriptAndLongPaths) {
  namespace fs = std::filesystem;
  using qev_test::OwnName;
  TempDir dir;
  std::string deep = dir.Path("Ελληνικά-日本語-tiếng Việt");
  for (int level = 0; level < 8; ++level) {
    deep += "/" + std::string(40, static_cast<char>('a' + level));
  }
  fs::create_directories(fs::u8path(OwnName(deep)));
  const std::string original = deep + "/原本 файл.bin";
  const std::string modified = deep + "/改訂 файл.bin";
  const std::string patch = deep + "/patch €.qev";
  const std::string out = deep + "/結果 ✓.bin";
  ASSERT_GT(out.size(), 400u);
  std::string original_bytes(200000, 'o');
  for (std::size_t i = 0; i < original_bytes.size(); i += 997) {
    original_bytes[i] = static_cast<char>(i);
  }
  std::string modified_bytes = original_bytes;
  modified_bytes.replace(5000, 4, "edit");
  modified_bytes += "grown";
  WriteFile(OwnName(original), original_bytes);
  WriteFile(OwnName(modified), modified_bytes);

  const RunResult made = Qevtool({"create", original, modified, patch});
  ASSERT_EQ(0, made.status) << made.err;
  EXPECT_EQ(0u, made.out.find("wrote " + patch + ", ")) << made.out;
  const RunResult info = Qevtool({"info", patch});
  EXPECT_EQ(0, info.status) << info.err;
  EXPECT_NE(std::string::npos, info.out.find("file:           " + patch + ", "))
      << info.out;
  EXPECT_EQ(1, Qevtool({"check", original, patch}).status);

  WriteFile(OwnName(out), "old");
  const RunResult kept = Qevtool({"apply", "-o", out, original, patch});
  EXPECT_EQ(2, kept.status);
  EXPECT_EQ("qevtool: " + out + ": already exists (use -f to replace it)\n",
            kept.err);
  EXPECT_EQ("old", ReadFile(OwnName(out)));
  const RunResult applied =
      Qevtool({"apply", "-f", "-o", out, original, patch});
  ASSERT_EQ(0, applied.status) << applied.err;
  EXPECT_EQ(0u, applied.out.find("wrote " + out + ", ")) << applied.out;
  EXPECT_TRUE(ReadFile(OwnName(out)) == modified_bytes);
  EXPECT_EQ(0, Qevtool({"check", out, patch}).status);

  // The target under another spelling of its path.
  const std::string other =
      deep + "/../" + std::string(40, 'h') + "/原本 файл.bin";
  const RunResult same = Qevtool({"apply", "-f", "-o", other, original, patch});
  EXPECT_EQ(2, same.status);
  EXPECT_NE(std::string::npos, same.err.find("is the same file as the target"))
      << same.err;
  EXPECT_TRUE(ReadFile(OwnName(original)) == original_bytes);
  // No temporary file is left beside them.
  EXPECT_EQ((std::vector<std::string>{"patch €.qev", "原本 файл.bin",
                                      "改訂 файл.bin", "結果 ✓.bin"}),
            qev_test::DirEntries(OwnName(deep)));
}

#if !defined(_WIN32)
// Linux only from here to the command line: standard input through sh and
// dd, and file names no Windows file system takes (control characters,
// quotes, bytes that are not UTF-8).

// "-" as an input is standard input, whether a pipe or a file (also one read
// part-way by an earlier command), for any one input of a run.
TEST(QevtoolInput, DashReadsStandardInputForOneArgument) {
  enum class Stdin { kFile, kPipe, kFileAfterThreeBytes };
  ApplyFiles f;
  const std::string patch =
      L("").Literal(2, "ab").bytes();  // as create makes it
  const std::string patched = "01ab456789";
  WriteFile(f.target, "0123456789");
  WriteFile(f.Patch(0), patch);
  WriteFile(f.dir.Path("patched"), patched);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string stdin_bytes;
    int want_status;
    std::string want_out;     // a part of standard output
    std::string want_output;  // OUTPUT's bytes after, if any
  };
  const std::string out = f.output;
  const Case kCases[] = {
      {"apply, patch",
       {"apply", "-o", out, f.target, "-"},
       patch,
       0,
       "",
       patched},
      {"apply, target",
       {"apply", "-o", out, "-", f.Patch(0)},
       "0123456789",
       0,
       "",
       patched},
      {"apply, target to standard output",
       {"apply", "-o", "-", "-", f.Patch(0)},
       "0123456789",
       0,
       patched,
       ""},
      {"info",
       {"info", "-"},
       patch,
       0,
       "records:        1 (1 literal, 0 fill)",
       ""},
      {"check, applied",
       {"check", f.dir.Path("patched"), "-"},
       patch,
       0,
       "already applied",
       ""},
      {"check, not applied",
       {"check", f.target, "-"},
       patch,
       1,
       "not applied",
       ""},
      {"create, original",
       {"create", "--no-fingerprint", "-", f.dir.Path("patched"), out},
       "0123456789",
       0,
       "wrote " + out,
       patch},
      {"create, modified to standard output",
       {"create", "--no-fingerprint", f.target, "-", "-"},
       patched,
       0,
       patch,
       ""},
  };
  for (const Case& c : kCases) {
    for (const Stdin how :
         {Stdin::kFile, Stdin::kPipe, Stdin::kFileAfterThreeBytes}) {
      SCOPED_TRACE(std::string(c.name) + (how == Stdin::kFile ? ", from a file"
                                          : how == Stdin::kPipe
                                              ? ", from a pipe"
                                              : ", from a file read part-way"));
      std::filesystem::remove(out);
      const std::string in = f.dir.Path("stdin");
      WriteFile(in, how == Stdin::kFileAfterThreeBytes ? "xyz" + c.stdin_bytes
                                                       : c.stdin_bytes);
      std::vector<std::string> argv;
      qev_test::RunOptions options;
      if (how == Stdin::kPipe) {
        argv = {"/bin/sh", "-c", "cat \"$0\" | \"$@\"", in};
      } else {
        options.stdin_path = in;
        argv = {"/bin/sh", "-c",
                how == Stdin::kFile
                    ? "exec \"$@\""
                    : "dd bs=1 count=3 of=/dev/null 2>/dev/null; exec \"$@\"",
                "sh"};
      }
      argv.push_back(QEVTOOL_PATH);
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      const RunResult r = qev_test::Run(argv, options);
      EXPECT_EQ(c.want_status, r.status) << r.err;
      EXPECT_NE(std::string::npos, r.out.find(c.want_out)) << r.out;
      if (!c.want_output.empty()) {
        EXPECT_EQ(c.want_output, ReadFile(out));
      }
      EXPECT_FALSE(std::filesystem::exists(f.dir.Path("-")));
    }
  }

  // Two arguments cannot share one stream: refused before anything is read
  // or written.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"apply", "-o", out, "-", "-"},
        std::vector<std::string>{"apply", "-o", out, f.target, "-", "-"},
        std::vector<std::string>{"check", "-", "-"},
        std::vector<std::string>{"create", "-", "-", out}}) {
    SCOPED_TRACE(args[0] + " with two -");
    std::filesystem::remove(out);
    WriteFile(f.dir.Path("stdin"), patch);
    const std::vector<std::string> before =
        qev_test::DirEntries(f.dir.Path("."));
    qev_test::RunOptions options;
    options.stdin_path = f.dir.Path("stdin");
    std::vector<std::string> argv = {QEVTOOL_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult r = qev_test::Run(argv, options);
    EXPECT_EQ(2, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ(0u, r.err.find("qevtool: standard input: ")) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("named more than once")) << r.err;
    EXPECT_EQ(before, qev_test::DirEntries(f.dir.Path(".")));
  }
}

// --- what reaches the terminal -----------------------------------------

// True when `s` could not drive a terminal or reorder its line: well-formed
// UTF-8 without C0 controls (line ends aside), DEL, C1 controls or the
// characters that reorder or break a line.
bool TerminalSafe(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\n') || c == 0x7F) return false;
      ++i;
      continue;
    }
    const std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = c & (0x7Fu >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3Fu);
    }
    if (cp < 0xA0 || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
        (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) {
      return false;
    }
    i += n;
  }
  return true;
}

// Hostile file names and descriptions, through every command and its
// messages: what is printed is safe and shows each one in the documented
// escape form, quoted.
TEST(QevtoolOutput, HostileNamesAndDescriptionsAreEscaped) {
  struct Case {
    const char* name;
    std::string raw;
    std::string escaped;  // between the quotes; "" when shown as typed
  };
  const Case kCases[] = {
      {"ESC sequence", "a\x1b[2Jb", "a\\x1b[2Jb"},
      {"right-to-left override",
       "ab\xe2\x80\xae"
       "cd",
       "ab\\u202ecd"},
      {"isolate and marks", "\xe2\x81\xa6x\xe2\x80\x8f\xd8\x9c",
       "\\u2066x\\u200f\\u061c"},
      {"C1 CSI, well-formed",
       "\xc2\x9b"
       "31m",
       "\\xc2\\x9b31m"},
      {"C1 CSI as a bare byte",
       "\x9b"
       "31m",
       "\\x9b31m"},
      {"DEL and a line break", "x\x7f\ny", "x\\x7f\\ny"},
      {"not UTF-8", "caf\xe9", "caf\\xe9"},
      {"a backslash that looks like an escape", "x\\x1b", "x\\\\x1b"},
      {"quotes", "say \"hi\"", "say \\\"hi\\\""},
      // Nothing to escape: shown as typed, unquoted.
      {"UTF-8 and spaces are kept", "caf\xc3\xa9 au lait", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = [&](const char* suffix) { return dir.Path(c.raw + suffix); };
    auto shown = [&](const char* suffix) {
      if (c.escaped.empty()) return path(suffix);
      return "\"" + dir.Path(c.escaped + suffix) + "\"";
    };
    WriteFile(path(".o"), "0123456789");
    WriteFile(path(".m"), "01234X6789");
    WriteFile(path(".short"), "0");

    const RunResult made =
        Qevtool({"create", "-d", c.raw, path(".o"), path(".m"), path(".p")});
    ASSERT_EQ(0, made.status) << made.err;
    EXPECT_TRUE(TerminalSafe(made.out)) << made.out;
    EXPECT_EQ(0u, made.out.find("wrote " + shown(".p") + ", ")) << made.out;
    EXPECT_NE(std::string::npos, made.out.find(" turning " + shown(".o") +
                                               " into " + shown(".m")))
        << made.out;

    const RunResult text = Qevtool({"info", path(".p")});
    EXPECT_EQ(0, text.status) << text.err;
    EXPECT_TRUE(TerminalSafe(text.out)) << text.out;
    EXPECT_NE(std::string::npos,
              text.out.find("file:           " + shown(".p") + ", "));
    EXPECT_NE(std::string::npos,
              text.out.find("description:    \"" +
                            (c.escaped.empty() ? c.raw : c.escaped) + "\"\n"))
        << text.out;

    // JSON is ASCII, every character outside it a \u escape.
    const RunResult j = Qevtool({"info", "--json", path(".p")});
    EXPECT_TRUE(AllAscii(j.out) && !HasRawControl(j.out)) << j.out;
    const json doc = json::parse(j.out);
    if (doc["description_is_utf8"]) {
      EXPECT_EQ(c.raw, doc["description"]);
      EXPECT_EQ(path(".p"), doc["file"]);
    }

    const RunResult applied =
        Qevtool({"apply", "-o", path(".out"), path(".o"), path(".p")});
    EXPECT_EQ(0, applied.status) << applied.err;
    EXPECT_TRUE(TerminalSafe(applied.out)) << applied.out;
    EXPECT_EQ(0u, applied.out.find("wrote " + shown(".out") + ", "))
        << applied.out;
    EXPECT_NE(std::string::npos, applied.out.find(" a copy of " + shown(".o")))
        << applied.out;

    // Error messages, the name as their subject and quoted inside them.
    const std::string missing = shown(".x") + ": No such file or directory\n";
    const std::vector<std::vector<std::string>> failing = {
        {"info", path(".x")},
        {"check", path(".x"), path(".p")},
        {"apply", "-o", path(".out2"), path(".x"), path(".p")},
        {"create", path(".o"), path(".x"), path(".p2")},
    };
    for (const std::vector<std::string>& args : failing) {
      SCOPED_TRACE(args[0]);
      const RunResult r = Qevtool(args);
      EXPECT_EQ(2, r.status);
      EXPECT_TRUE(TerminalSafe(r.err)) << r.err;
      EXPECT_NE(std::string::npos, r.err.find("qevtool: " + shown(".x") + ": "))
          << r.err;
    }
    const RunResult shorter =
        Qevtool({"create", path(".o"), path(".short"), path(".p3")});
    EXPECT_EQ(2, shorter.status);
    EXPECT_TRUE(TerminalSafe(shorter.err)) << shorter.err;
    EXPECT_NE(std::string::npos,
              shorter.err.find("shorter than ORIGINAL " + shown(".o")))
        << shorter.err;
    const RunResult usage = Qevtool({"info", "--bogus" + c.raw, path(".p")});
    EXPECT_EQ(2, usage.status);
    EXPECT_TRUE(TerminalSafe(usage.err)) << usage.err;

    // QEVpatch prints the description exactly as the patch has it.
    const RunResult q = qev_test::Run({QEVPATCH_PATH, path(".o"), path(".p")});
    EXPECT_EQ(0, q.status);
    EXPECT_NE(std::string::npos, q.out.find(c.raw)) << q.out;
  }
}

#endif  // !defined(_WIN32)

// --- the command line --------------------------------------------------

TEST(QevtoolCli, HelpVersionAndUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    int want_status;
    const char* want;  // a part of standard output, or of standard error
  };
  const Case kCases[] = {
      {{"--help"}, 0, "Subcommands:"},
      {{"--version"}, 0, "qevtool 1."},
      {{"info", "--help"}, 0, "--records"},
      {{"check", "--help"}, 0, "TARGET"},
      {{"apply", "--help"}, 0, "--force"},
      {{},
       2,
       "qevtool: a subcommand is required: create, info, check or apply\nTry "
       "'qevtool --help'."},
      {{"frobnicate"}, 2, "qevtool: unknown subcommand 'frobnicate'"},
      {{"info"}, 2, "Try 'qevtool info --help'."},
      {{"check", "only-one"}, 2, "Try 'qevtool check --help'."},
      {{"apply", "target", "patch"}, 2, "qevtool: apply: --output is required"},
      {{"info", "--bogus", "p"}, 2, "qevtool: "},
      // A name from the root, never an option (Windows' own "/x" style).
      {{"info", "/no-such-folder/p.qev"},
       2,
       "qevtool: /no-such-folder/p.qev: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + " ...");
    const RunResult r = Qevtool(c.args);
    EXPECT_EQ(c.want_status, r.status);
    if (c.want_status == 0) {
      EXPECT_NE(std::string::npos, r.out.find(c.want)) << r.out;
      EXPECT_EQ("", r.err);
    } else {
      EXPECT_EQ("", r.out);
      EXPECT_NE(std::string::npos, r.err.find(c.want)) << r.err;
    }
  }
}

}  // namespace
