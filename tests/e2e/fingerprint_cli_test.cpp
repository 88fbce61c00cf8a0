// qevtool's info, apply and check on patches that carry a fingerprint, and
// QEVpatch on the same patches, run as a user would on real files.

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "qev/content_hash.h"
#include "qev/fingerprint.h"
#include "support/patch_builder.h"
#include "support/run_process.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;
using qev_test::Data;
using qev_test::PatchBuilder;
using qev_test::ReadFile;
using qev_test::Run;
using qev_test::RunResult;
using qev_test::TempDir;
using qev_test::WriteFile;

// kV1 and kV15 share the first eight bytes, "version ", and are both 36 bytes long, so a size
// comparison cannot tell them apart and just the hash in a fingerprint can. kV2 has 48 bytes and
// kV3 has 62, so the versions grow from one to the next, as PatchFor requires.
const std::string kV1 = "version one of the file, as shipped\n";
const std::string kV15 = "version 1.5 of the file, as shipped\n";  // same size
const std::string kV2 = "version two of the file, as shipped, and longer\n";
const std::string kV3 = "version three\n" + kV2;

// Takes the arguments by value because the program path is put in front of them; Run then gets the
// whole command line with the program first.
RunResult Qevtool(std::vector<std::string> args) {
  args.insert(args.begin(), QEVTOOL_PATH);
  return Run(args);
}

qev::ContentId Id(const std::string& bytes) {
  qev::ContentHasher h;
  h.Update(Data(bytes), bytes.size());
  return h.Id();
}

// A patch that turns `from` into `to` (which is no shorter): one literal per
// 255 bytes from the first difference on, behind the fingerprint of the two
// unless `fingerprint` says otherwise.
std::string PatchFor(const std::string& from, const std::string& to,
                     bool fingerprint = true) {
  // The fingerprint must be the first thing in the record list: the tests cut, damage and skip it
  // at fixed distances from the end of the header.
  std::string list;
  if (fingerprint) qev::AppendFingerprint(&list, {Id(from), Id(to)});
  PatchBuilder records = PatchBuilder::List();
  // The scan is bounded by the size of `from` alone, so a shorter `to` would be read past its end,
  // and its literals could not shorten the file anyway. For kV1 and kV2 it stops at offset 8,
  // where "one" meets "two"; for kV2 and kV3 at 9, since "two" and "three" share the t.
  std::size_t at = 0;
  while (at < from.size() && from[at] == to[at]) ++at;
  // For kV1 to kV2 this makes a single literal of 40 bytes at offset 8, the whole tail including
  // bytes that did not change. Equal inputs leave `at` at the end and produce no literal.
  for (; at < to.size(); at += 255) {
    records.Literal(static_cast<std::uint32_t>(at), to.substr(at, 255));
  }
  return PatchBuilder("fix").Raw(list + records.bytes()).bytes();
}

// The fingerprint's short form as messages show it.
std::string Short(const std::string& bytes) {
  return std::to_string(bytes.size()) + " bytes, hash " +
         qev::HashPrefix(Id(bytes));
}

// Member order matters: the default initializers of target and output call dir.Path, so dir has to
// be declared, and therefore constructed, before them. Neither path is created here; a test writes
// the target itself, and output stays absent until qevtool makes it.
struct Files {
  TempDir dir;
  std::string target = dir.Path("target");
  std::string output = dir.Path("out");

  std::string Patch(const std::string& name, const std::string& bytes) const {
    const std::string path = dir.Path(name);
    WriteFile(path, bytes);
    return path;
  }
  bool OutputExists() const {
    return std::filesystem::exists(std::filesystem::u8path(output));
  }
};

// --- create --------------------------------------------------------------

// Writes `bytes` at each offset of `pieces` into a sparse file of `size`.
void WriteSparse(
    const std::string& path, std::int64_t size,
    const std::vector<std::pair<std::int64_t, std::string>>& pieces) {
  namespace fs = std::filesystem;
  // Emptying the file first drops what an earlier case left under the same name, so the bytes the
  // resize adds are zeros throughout. It also creates the file, which the fstream below, opened
  // for reading and writing, would not do.
  WriteFile(path, "");
  fs::resize_file(fs::u8path(path), static_cast<std::uintmax_t>(size));
  // Opening with in as well as out keeps the length just set; out alone would truncate the file
  // back to nothing.
  std::fstream file(fs::u8path(path),
                    std::ios::binary | std::ios::in | std::ios::out);
  for (const auto& [at, bytes] : pieces) {
    file.seekp(at);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // Closing before the check flushes the buffer, so a write that fails that late still shows in
  // the stream state. The ASSERT leaves this helper alone; the calling test carries on.
  file.close();
  ASSERT_FALSE(file.fail()) << path;
}

// The record list starts right behind the header, and that is where the reader expects the
// fingerprint. A patch shorter than the header makes substr throw, so callers first assert that
// create succeeded.
qev::FingerprintRead FingerprintOf(const std::string& patch) {
  const std::string list = patch.substr(qev::kHeaderSize);
  return qev::ReadFingerprint(Data(list), list.size());
}

// The fingerprint names both files, holes hashed as the zeros they read as,
// and stands in front of exactly the records of the smallest patch.
TEST(FingerprintCreate, NamesBothFilesInFrontOfTheSmallestPatch) {
  struct Case {
    const char* name;
    std::string original;
    std::string modified;
  };
  const Case kCases[] = {
      {"a change and growth", kV1, kV2},
      {"identical files", kV1, kV1},
      {"from an empty file", "", kV2},
  };
  // One directory serves all three cases, so from the second case on the patches of the previous
  // one are still there; hence the -f on the create calls that write to a file.
  Files f;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteFile(f.dir.Path("a"), c.original);
    WriteFile(f.dir.Path("b"), c.modified);
    const RunResult r = Qevtool({"create", "-f", f.dir.Path("a"),
                                 f.dir.Path("b"), f.dir.Path("with.qev")});
    ASSERT_EQ(0, r.status) << r.err;
    EXPECT_NE(std::string::npos,
              r.out.find(", and a fingerprint of 98 bytes (--no-fingerprint "
                         "leaves it out)\n"))
        << r.out;
    const RunResult plain =
        Qevtool({"create", "-f", "--no-fingerprint", f.dir.Path("a"),
                 f.dir.Path("b"), f.dir.Path("without.qev")});
    ASSERT_EQ(0, plain.status) << plain.err;
    EXPECT_EQ(std::string::npos, plain.out.find("fingerprint"));
    const std::string with = ReadFile(f.dir.Path("with.qev"));
    const std::string without = ReadFile(f.dir.Path("without.qev"));
    // The headers must be equal byte for byte, and after skipping the fingerprint the remaining
    // records must be too. That shows the fingerprint is purely an insertion and did not change
    // how the differences were encoded.
    EXPECT_EQ(without.substr(0, qev::kHeaderSize),
              with.substr(0, qev::kHeaderSize));
    EXPECT_EQ(without.substr(qev::kHeaderSize),
              with.substr(qev::kHeaderSize + qev::kFingerprintSize));
    // Written to standard output, the patch is the same.
    EXPECT_EQ(with, Qevtool({"create", f.dir.Path("a"), f.dir.Path("b"), "-"}).out);
    const qev::FingerprintRead got = FingerprintOf(with);
    ASSERT_EQ(qev::FingerprintStatus::kValid, got.status);
    EXPECT_EQ(Id(c.original), got.fingerprint.original);
    EXPECT_EQ(Id(c.modified), got.fingerprint.result);
  }

  // Holes of several MiB in both files, which the encoder leaps over
  // without reading, around and between differences; MODIFIED ends in one.
  const std::int64_t mib = 1 << 20;
  // The original is 9 MiB with data at the start, at 3 MiB and in its last four bytes. The
  // modified file shares "middle", has zeros where "tail" stood, and after "new" at 8 MiB ends in
  // a hole of a little over 6 MiB.
  WriteSparse(f.dir.Path("a"), 9 * mib,
              {{0, "head"}, {3 * mib, "middle"}, {9 * mib - 4, "tail"}});
  WriteSparse(f.dir.Path("b"), 14 * mib + 5,
              {{0, "HEAD"}, {3 * mib, "middle"}, {8 * mib, "new"}});
  ASSERT_EQ(0, Qevtool({"create", "-f", f.dir.Path("a"), f.dir.Path("b"),
                        f.dir.Path("with.qev")})
                   .status);
  const qev::FingerprintRead got =
      FingerprintOf(ReadFile(f.dir.Path("with.qev")));
  ASSERT_EQ(qev::FingerprintStatus::kValid, got.status);
  // The expected ids come from reading the files in full, zeros of the holes included, so they do
  // not depend on any shortcut create takes over the holes.
  EXPECT_EQ(Id(ReadFile(f.dir.Path("a"))), got.fingerprint.original);
  EXPECT_EQ(Id(ReadFile(f.dir.Path("b"))), got.fingerprint.result);
}

// --- info ----------------------------------------------------------------

TEST(FingerprintInfo, ShowsItMarksItsRecordsAndSaysNoneOrDamaged) {
  Files f;
  const std::string with = f.Patch("with.qev", PatchFor(kV1, kV2));
  const RunResult text = Qevtool({"info", "--records", with});
  EXPECT_EQ(0, text.status) << text.err;
  // The whole block is matched as one string, which pins the order of the lines and their
  // alignment as well as the values: 36 bytes for the original, 48 for the result.
  EXPECT_NE(
      std::string::npos,
      text.out.find("fingerprint:    version 1, records 0 to 13 (98 bytes)\n"
                    "  made for:     " +
                    std::to_string(kV1.size()) + " bytes, XXH3-128 " +
                    qev::HashHex(Id(kV1)) +
                    "\n  makes:        " + std::to_string(kV2.size()) +
                    " bytes, XXH3-128 " + qev::HashHex(Id(kV2)) + "\n"))
      << text.out;
  // Records 0 to 13 are marked, the first record that writes is not.
  std::size_t marked = 0;
  // The search text needs two spaces before the word and a line end right after it, so the
  // "fingerprint:" summary line is not counted. Stepping `at` one past each hit keeps the same
  // mark from being found again.
  for (std::size_t at = 0;
       (at = text.out.find("  fingerprint\n", at)) != std::string::npos; ++at) {
    ++marked;
  }
  EXPECT_EQ(14u, marked);
  // The last mark has to be followed directly by the line of record 14, so the marks end exactly
  // where the fingerprint does.
  EXPECT_NE(std::string::npos, text.out.find("  fingerprint\n      14 "));

  const json j =
      json::parse(Qevtool({"info", "--json", "--records", with}).out);
  EXPECT_EQ("valid", j["fingerprint"]["status"]);
  EXPECT_EQ(98, j["fingerprint"]["bytes"]);
  EXPECT_EQ(kV1.size(), j["fingerprint"]["original"]["size"]);
  EXPECT_EQ(qev::HashHex(Id(kV2)), j["fingerprint"]["result"]["xxh3_128"]);
  EXPECT_EQ(true, j["records"][13]["fingerprint"]);
  // Unmarked records leave the key out instead of setting it to false. `contains` is needed
  // because j is const, and indexing a const json object with a missing key is not allowed.
  EXPECT_FALSE(j["records"][14].contains("fingerprint"));

  const std::string without = f.Patch("without.qev", PatchFor(kV1, kV2, false));
  EXPECT_NE(std::string::npos,
            Qevtool({"info", without}).out.find("fingerprint:    none\n"));
  EXPECT_TRUE(
      json::parse(Qevtool({"info", "--json", without}).out)["fingerprint"]
          .is_null());

  // Cut after five records: the rest of the patch is sound, so is the status.
  std::string cut = PatchFor(kV1, kV2);
  // Five of the fourteen fingerprint records stay and the other nine go, so the literal of the
  // patch follows record 4 directly. The list is still well formed, just without a complete
  // fingerprint.
  cut.erase(qev::kHeaderSize + 5 * qev::kFillRecordSize,
            qev::kFingerprintSize - 5 * qev::kFillRecordSize);
  const std::string damaged = f.Patch("damaged.qev", cut);
  const RunResult d = Qevtool({"info", damaged});
  // A damaged fingerprint is something info reports, not a failure, so the status stays 0.
  EXPECT_EQ(0, d.status);
  EXPECT_NE(
      std::string::npos,
      d.out.find(
          "fingerprint:    damaged: cut short after 5 records; records 0 to 4, "
          "not checked\n"))
      << d.out;
  const json dj = json::parse(Qevtool({"info", "--json", damaged}).out);
  EXPECT_EQ("damaged", dj["fingerprint"]["status"]);
  EXPECT_EQ(5, dj["fingerprint"]["records"]);
}

// --- apply ---------------------------------------------------------------

TEST(FingerprintApply, OnlyTheFileThePatchWasMadeForIsPatched) {
  struct Case {
    const char* name;
    std::string target;
    bool ignore;
    // Status 2 means refused with nothing written; the loop uses 0 to decide whether to compare
    // the output or the error message.
    int want_status;
    std::string want_output;  // empty: no output at all
  };
  // The patch has one literal from offset 8 to 47. kV1.5 differs from kV1 at offsets 8 to 10,
  // inside that range, so forcing the patch onto it still gives kV2 exactly.
  const std::string forced =
      kV2;  // the literals cover every byte of kV1.5 that differs
  const Case kCases[] = {
      {"the original", kV1, false, 0, kV2},
      {"another version of the same size", kV15, false, 2, ""},
      {"the result", kV2, false, 2, ""},
      {"an empty file", "", false, 2, ""},
      {"another version, ignoring the fingerprint", kV15, true, 0, forced},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Files is made anew for each case, so an output left by a successful case cannot make
    // OutputExists true in a later one.
    Files f;
    WriteFile(f.target, c.target);
    const std::string patch = f.Patch("fix.qev", PatchFor(kV1, kV2));
    std::vector<std::string> args = {"apply", "-o", f.output, f.target, patch};
    if (c.ignore) args.push_back("--ignore-fingerprint");
    const RunResult r = Qevtool(args);
    EXPECT_EQ(c.want_status, r.status);
    // With -o the target is input alone, so it must be unchanged after success as well as after a
    // refusal.
    EXPECT_EQ(c.target, ReadFile(f.target));
    if (c.want_status == 0) {
      EXPECT_EQ(c.want_output, ReadFile(f.output));
      continue;
    }
    EXPECT_FALSE(f.OutputExists());
    EXPECT_EQ("", r.out);
    // The message is compared whole, and it carries size and hash of both files. For kV1.5 the two
    // sizes are equal, 36 bytes, and just the hash prefix tells the reader what differs.
    EXPECT_EQ(
        "qevtool: " + patch + ": made for another file: expected " +
            Short(kV1) + "; " + f.target + " is " + Short(c.target) +
            "; nothing written (--ignore-fingerprint applies it anyway)\n",
        r.err);
  }
}

// In a chain the first patch is checked against the target and a later one against the result of
// the patch before it. One mismatch refuses the entire run, even when earlier patches matched.
TEST(FingerprintApply, EachPatchOfAChainMeetsTheFileItWasMadeFor) {
  Files f;
  WriteFile(f.target, kV1);
  const std::string p12 = f.Patch("p12.qev", PatchFor(kV1, kV2));
  const std::string p23 = f.Patch("p23.qev", PatchFor(kV2, kV3));
  const std::string plain23 = f.Patch("plain23.qev", PatchFor(kV2, kV3, false));

  RunResult r = Qevtool({"apply", "-o", f.output, f.target, p12, p23});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(kV3, ReadFile(f.output));
  EXPECT_NE(std::string::npos,
            r.out.find("; every file matched its fingerprint\n"));

  // A patch without a fingerprint in the chain is applied as it is.
  r = Qevtool({"apply", "-f", "-o", f.output, f.target, p12, plain23});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ(kV3, ReadFile(f.output));

  // The output of the runs above has to go first, or the OutputExists checks below would see that
  // file and not what the refused runs did.
  std::filesystem::remove(std::filesystem::u8path(f.output));
  // The second p12 expects the 36 bytes of kV1 but meets the 48 bytes of kV2. No file holds that
  // intermediate result, so the message calls it the result of the patch before it.
  r = Qevtool({"apply", "-o", f.output, f.target, p12, p12});
  EXPECT_EQ(2, r.status);
  EXPECT_EQ("qevtool: " + p12 + ": made for another file: expected " +
                Short(kV1) + "; the result of " + p12 + " is " + Short(kV2) +
                "; nothing written (--ignore-fingerprint applies it anyway)\n",
            r.err);
  EXPECT_FALSE(f.OutputExists());

  // p23 is sound but skips a step: it was made for kV2 and meets kV1, so it is refused as the
  // first patch of the run.
  r = Qevtool({"apply", "-o", f.output, f.target, p23});
  EXPECT_EQ(2, r.status);
  EXPECT_NE(std::string::npos, r.err.find(p23 + ": made for another file"));
  EXPECT_FALSE(f.OutputExists());
}

TEST(FingerprintApply, AResultOtherThanTheFingerprintNamesIsRefused) {
  Files f;
  WriteFile(f.target, kV1);
  // The fingerprint names kV3 as the result, the records make kV2.
  std::string list;
  // The original is named correctly so that the check before applying passes; the refusal can then
  // come just from comparing the result, 48 bytes where 62 are promised.
  qev::AppendFingerprint(&list, {Id(kV1), Id(kV3)});
  const std::string records =
      PatchFor(kV1, kV2, false).substr(qev::kHeaderSize);
  const std::string patch =
      f.Patch("lying.qev", PatchBuilder().Raw(list + records).bytes());
  const RunResult r = Qevtool({"apply", "-o", f.output, f.target, patch});
  EXPECT_EQ(2, r.status);
  EXPECT_EQ("qevtool: " + patch + ": its result is " + Short(kV2) +
                ", not the " + Short(kV3) +
                " its fingerprint names; nothing written (--ignore-fingerprint "
                "applies it anyway)\n",
            r.err);
  EXPECT_FALSE(f.OutputExists());
}

TEST(FingerprintApply, ADamagedFingerprintIsReportedAndNotChecked) {
  Files f;
  // The target is deliberately not the file the patch was made for. An intact fingerprint would
  // refuse kV1.5 with status 2, so success below proves that the check was skipped.
  WriteFile(f.target, kV15);
  std::string bytes = PatchFor(kV1, kV2);
  // This overwrites the first byte of the second fingerprint record, record 1, and leaves the
  // length and the records behind it alone.
  bytes[qev::kHeaderSize + qev::kFillRecordSize] = 9;  // version 9
  const std::string patch = f.Patch("v9.qev", bytes);
  const RunResult r = Qevtool({"apply", "-o", f.output, f.target, patch});
  EXPECT_EQ(0, r.status);
  // The warning goes to standard error while the status stays 0, so a script that looks at the
  // status alone sees an ordinary success.
  EXPECT_EQ(
      "qevtool: " + patch +
          ": warning: its fingerprint is damaged (unknown version 9), so the "
          "files are not checked against it\n",
      r.err);
  EXPECT_EQ(kV2, ReadFile(f.output));
}

// --- check ---------------------------------------------------------------

TEST(FingerprintCheck, TellsTheOriginalTheResultAndAnyOtherFileApart) {
  Files f;
  const std::string patch = f.Patch("fix.qev", PatchFor(kV1, kV2));
  const std::string made_for =
      "the file the patch was made for (" + Short(kV1) + ")";
  const std::string makes = "the file the patch makes (" + Short(kV2) + ")";
  struct Case {
    const char* name;
    std::string target;
    // check has three outcomes here: 0 for already applied, 1 for not applied, and 3 for a file
    // that is neither. The last one needs a usable fingerprint; comparing bytes alone gives 1 for
    // the same file, as the end of this test shows.
    int want_status;
    std::string want_out;
  };
  const Case kCases[] = {
      {"the original", kV1, 1,
       "not applied: " + f.target + " is " + made_for + "; ready to apply\n"},
      {"the result", kV2, 0,
       "already applied: " + f.target + " is " + makes + "\n"},
      {"another version", kV15, 3,
       "other file: " + f.target + " is " + Short(kV15) +
           ", neither the file the patch "
           "was made for (" +
           Short(kV1) + ") nor the file it makes (" + Short(kV2) + ")\n"},
      {"an empty file", "", 3,
       "other file: " + f.target + " is " + Short("") +
           ", neither the file the patch "
           "was made for (" +
           Short(kV1) + ") nor the file it makes (" + Short(kV2) + ")\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteFile(f.target, c.target);
    const RunResult r = Qevtool({"check", f.target, patch});
    EXPECT_EQ(c.want_status, r.status);
    EXPECT_EQ(c.want_out, r.out);
    EXPECT_EQ("", r.err);
  }

  // Without a fingerprint, or with a damaged one, only the bytes the records
  // write are compared, as they always were: kV1.5 is just not patched.
  std::string damaged = PatchFor(kV1, kV2);
  // Keeps the header and three fingerprint records, then appends the plain patch's records without
  // their header. The result is one patch whose fingerprint breaks off early.
  damaged.resize(qev::kHeaderSize + 3 * qev::kFillRecordSize);
  damaged += PatchFor(kV1, kV2, false).substr(qev::kHeaderSize);
  const std::string without = f.Patch("plain.qev", PatchFor(kV1, kV2, false));
  const std::string cut = f.Patch("cut.qev", damaged);
  WriteFile(f.target, kV15);
  RunResult r = Qevtool({"check", f.target, without});
  EXPECT_EQ(1, r.status);
  // Comparing the position with 0 requires the output to start with this text, so no notice about
  // fingerprints may come before it when the patch has none.
  EXPECT_EQ(0u, r.out.find("not applied: "));
  r = Qevtool({"check", f.target, cut});
  EXPECT_EQ(1, r.status);
  EXPECT_EQ(
      0u, r.out.find(
              "fingerprint damaged (cut short after 3 records); comparing the "
              "bytes the patch writes\nnot applied: "))
      << r.out;
  // The comparison of written bytes must still recognize a patched file: kV2 holds everything the
  // literal writes, so the damaged fingerprint does not stand in the way of status 0.
  WriteFile(f.target, kV2);
  EXPECT_EQ(0, Qevtool({"check", f.target, cut}).status);
}

// --- a patch from create, end to end -----------------------------------------

struct Release {
  Files f;
  std::string v1 = f.dir.Path("v1");
  std::string v15 = f.dir.Path("v1.5");
  std::string v2 = f.dir.Path("v2");
  std::string patch = f.dir.Path("v1-v2.qev");
  std::string plain = f.dir.Path("v1-v2-plain.qev");

  Release() {
    WriteFile(v1, kV1);
    WriteFile(v15, kV15);
    WriteFile(v2, kV2);
    // Both patches get the same description, so they differ in nothing but the fingerprint and
    // their QEVpatch output can be compared directly. EXPECT is used because the ASSERT macros
    // return from the function and do not compile in a constructor.
    EXPECT_EQ(0, Qevtool({"create", "-d", "v1 to v2", v1, v2, patch}).status);
    EXPECT_EQ(0, Qevtool({"create", "-d", "v1 to v2", "--no-fingerprint", v1,
                          v2, plain})
                     .status);
  }
};

TEST(FingerprintEndToEnd, APatchFromCreateKnowsItsVersions) {
  Release r;
  const RunResult refused =
      Qevtool({"apply", "-o", r.f.output, r.v15, r.patch});
  EXPECT_EQ(2, refused.status);
  EXPECT_NE(std::string::npos,
            refused.err.find(r.patch + ": made for another file"));
  EXPECT_FALSE(r.f.OutputExists());
  // The same patch gives a different status for each of the three files, including v1 and v1.5,
  // which have the same size.
  EXPECT_EQ(1, Qevtool({"check", r.v1, r.patch}).status);
  EXPECT_EQ(0, Qevtool({"check", r.v2, r.patch}).status);
  EXPECT_EQ(3, Qevtool({"check", r.v15, r.patch}).status);
  const json j = json::parse(Qevtool({"info", "--json", r.patch}).out);
  EXPECT_EQ(qev::HashHex(Id(kV1)), j["fingerprint"]["original"]["xxh3_128"]);
  EXPECT_EQ(kV2.size(), j["fingerprint"]["result"]["size"]);
}

// QEVpatch knows nothing of fingerprints: the patch with one prints, exits
// and writes exactly what the patch without one does, on a mapped target,
// with the patch read from a pipe, and on targets that only take positioned
// writes or none at all.
TEST(FingerprintEndToEnd, QevpatchDoesTheSameWithOrWithoutIt) {
  Release r;
  struct Case {
    const char* name;
    std::string target;  // a copy of v1 is made here first, if a file
    bool patch_from_pipe;
  };
  // The target path doubles as a flag: a case whose target equals r.f.target is a regular file
  // that gets rewritten before a run and read back after it. The other targets are just opened by
  // QEVpatch.
  std::vector<Case> cases = {{"regular target", r.f.target, false}};
#if !defined(_WIN32)  // through sh, devices and a named pipe
  const std::string fifo = r.f.dir.Path("fifo");
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  cases.insert(cases.end(), {{"patch from a pipe", r.f.target, true},
                             {"character device", "/dev/null", false},
                             {"full device", "/dev/full", false},
                             {"named pipe", fifo, false}});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = [&](const std::string& patch) {
      // Each run patches the file in place, so it has to be reset to v1; otherwise the second run
      // of a case would start from v2 and the comparison would mean nothing.
      if (c.target == r.f.target) WriteFile(r.f.target, kV1);
      // After the -c script, sh assigns the arguments from $0 on: $0 is QEVpatch, $1 the patch and
      // $2 the target. Passing them this way, quoted in the script, keeps spaces in paths
      // harmless. The status of a pipeline is that of its last command, so it is QEVpatch's and
      // not cat's.
      const RunResult result =
          c.patch_from_pipe
              ? qev_test::Run({"/bin/sh", "-c",
                               "cat \"$1\" | \"$0\" \"$2\" /dev/stdin",
                               QEVPATCH_PATH, patch, c.target})
              : qev_test::Run({QEVPATCH_PATH, c.target, patch});
      // Devices and the named pipe are not read back: they keep no content to compare, and reading
      // a pipe that has no writer could block the test.
      const std::string after =
          c.target == r.f.target ? ReadFile(r.f.target) : "";
      return std::make_tuple(result.out, result.status, after);
    };
    const auto with = run(r.patch);
    // The two runs are compared with each other, not with a fixed result, so a target on which
    // QEVpatch fails still passes as long as it fails the same way with both patches. Just the
    // regular target has a known outcome, checked below.
    EXPECT_EQ(run(r.plain), with);
    if (c.target == r.f.target) {
      EXPECT_EQ(0, std::get<1>(with));
      EXPECT_EQ(kV2, std::get<2>(with));
    }
  }
}

}  // namespace
