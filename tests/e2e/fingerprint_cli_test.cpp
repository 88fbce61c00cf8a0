// qevtool's info, apply and check on patches that carry a fingerprint, and
// QEVpatch on the same patches, run as a user would on real files.

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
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

const std::string kV1 = "version one of the file, as shipped\n";
const std::string kV15 = "version 1.5 of the file, as shipped\n";  // same size
const std::string kV2 = "version two of the file, as shipped, and longer\n";
const std::string kV3 = "version three\n" + kV2;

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
  std::string list;
  if (fingerprint) qev::AppendFingerprint(&list, {Id(from), Id(to)});
  PatchBuilder records = PatchBuilder::List();
  std::size_t at = 0;
  while (at < from.size() && from[at] == to[at]) ++at;
  for (; at < to.size(); at += 255) {
    records.Literal(static_cast<std::uint32_t>(at), to.substr(at, 255));
  }
  return PatchBuilder("fix").Raw(list + records.bytes()).bytes();
}

struct Files {
  TempDir dir;
  std::string target = dir.Path("target");
  std::string output = dir.Path("out");

  std::string Patch(const std::string& name, const std::string& bytes) const {
    const std::string path = dir.Path(name);
    WriteFile(path, bytes);
    return path;
  }
  bool OutputExists() const { return access(output.c_str(), F_OK) == 0; }
};

// --- info ----------------------------------------------------------------

TEST(FingerprintInfo, ShowsItMarksItsRecordsAndSaysNoneOrDamaged) {
  Files f;
  const std::string with = f.Patch("with.qev", PatchFor(kV1, kV2));
  const RunResult text = Qevtool({"info", "--records", with});
  EXPECT_EQ(0, text.status) << text.err;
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
  for (std::size_t at = 0;
       (at = text.out.find("  fingerprint\n", at)) != std::string::npos; ++at) {
    ++marked;
  }
  EXPECT_EQ(14u, marked);
  EXPECT_NE(std::string::npos, text.out.find("  fingerprint\n      14 "));

  const json j =
      json::parse(Qevtool({"info", "--json", "--records", with}).out);
  EXPECT_EQ("valid", j["fingerprint"]["status"]);
  EXPECT_EQ(98, j["fingerprint"]["bytes"]);
  EXPECT_EQ(kV1.size(), j["fingerprint"]["original"]["size"]);
  EXPECT_EQ(qev::HashHex(Id(kV2)), j["fingerprint"]["result"]["xxh3_128"]);
  EXPECT_EQ(true, j["records"][13]["fingerprint"]);
  EXPECT_FALSE(j["records"][14].contains("fingerprint"));

  const std::string without = f.Patch("without.qev", PatchFor(kV1, kV2, false));
  EXPECT_NE(std::string::npos,
            Qevtool({"info", without}).out.find("fingerprint:    none\n"));
  EXPECT_TRUE(
      json::parse(Qevtool({"info", "--json", without}).out)["fingerprint"]
          .is_null());

  // Cut after five records: the rest of the patch is sound, so is the status.
  std::string cut = PatchFor(kV1, kV2);
  cut.erase(qev::kHeaderSize + 5 * qev::kFillRecordSize,
            qev::kFingerprintSize - 5 * qev::kFillRecordSize);
  const std::string damaged = f.Patch("damaged.qev", cut);
  const RunResult d = Qevtool({"info", damaged});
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

}  // namespace
