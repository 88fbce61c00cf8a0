#include "qev/fingerprint.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "qev/apply.h"
#include "qev/content_hash.h"
#include "qev/format.h"
#include "support/patch_builder.h"
#include "support/record_cases.h"
#include "support/temp_dir.h"

namespace {

using qev::FingerprintStatus;
using qev_test::Data;
using qev_test::PatchBuilder;
using qev_test::ReadFile;
using qev_test::TempDir;
using qev_test::WriteFile;

qev::Fingerprint Sample() {
  qev::Fingerprint f;
  f.original.size = 0x0102030405060708u;
  f.result.size = 36;
  for (std::size_t i = 0; i < qev::kContentHashSize; ++i) {
    f.original.hash[i] = static_cast<std::uint8_t>(0xA0 + i);
    f.result.hash[i] = static_cast<std::uint8_t>(0x10 + i);
  }
  return f;
}

std::string Encoded(const qev::Fingerprint& f) {
  std::string out;
  qev::AppendFingerprint(&out, f);
  return out;
}

// The version 1 payload of Sample(), four bytes per record, written out
// field by field so that the test does not lean on the writer it checks.
std::string SamplePayload() {
  std::string p = "QEVF";
  p += '\x01';                                // version
  p += '\x0e';                                // 14 records
  p += std::string(2, '\0');                  // reserved
  p += "\x08\x07\x06\x05\x04\x03\x02\x01";    // original size, little-endian
  p += std::string("\x24\0\0\0\0\0\0\0", 8);  // result size 36
  for (int i = 0; i < 16; ++i) p += static_cast<char>(0xA0 + i);
  for (int i = 0; i < 16; ++i) p += static_cast<char>(0x10 + i);
  return p;
}

// Fill records of len 0, each carrying four payload bytes: three in its
// Offset (the top byte 0) and one as its value.
PatchBuilder Carrying(const std::string& payload) {
  PatchBuilder list = PatchBuilder::List();
  for (std::size_t at = 0; at < payload.size(); at += 4) {
    const auto b = [&](std::size_t i) {
      return static_cast<std::uint32_t>(
          static_cast<std::uint8_t>(payload[at + i]));
    };
    list.Fill(b(0) | (b(1) << 8) | (b(2) << 16),
              static_cast<std::uint8_t>(b(3)), 0);
  }
  return list;
}

qev::FingerprintRead Read(const std::string& list) {
  return qev::ReadFingerprint(Data(list), list.size());
}

TEST(Fingerprint, WritesTheDocumentedRecordsAndReadsThemBack) {
  const std::string bytes = Encoded(Sample());
  EXPECT_EQ(Carrying(SamplePayload()).bytes(), bytes);
  EXPECT_EQ(qev::kFingerprintSize, bytes.size());
  EXPECT_EQ(98u, bytes.size());

  // Records after it are the patch's own and do not disturb it.
  const qev::FingerprintRead got = Read(
      bytes + PatchBuilder::List().Fill(0, 'x', 0).Literal(3, "ab").bytes());
  ASSERT_EQ(FingerprintStatus::kValid, got.status);
  EXPECT_EQ(1, got.version);
  EXPECT_EQ(qev::kFingerprintRecords, got.records);
  EXPECT_EQ(Sample().original, got.fingerprint.original);
  EXPECT_EQ(Sample().result, got.fingerprint.result);
}

TEST(Fingerprint, EveryRecordWritesNothingBelowTwoToTheTwentyFour) {
  qev::Fingerprint f;
  f.original.hash.fill(0xFF);
  f.result.hash.fill(0xFF);
  f.original.size = f.result.size = ~std::uint64_t{0};
  const std::string bytes = Encoded(f);
  const qev::ListSummary s = qev::ScanRecords(Data(bytes), bytes.size());
  EXPECT_EQ(qev::ListStatus::kOk, s.status);
  EXPECT_EQ(qev::kFingerprintRecords, s.fill_records);
  EXPECT_EQ(0u, s.bytes_written);
  for (std::size_t at = 0; at < bytes.size(); at += qev::kFillRecordSize) {
    qev::Record r;
    ASSERT_EQ(qev::RecordStatus::kOk,
              qev::ParseRecord(Data(bytes) + at, bytes.size() - at, &r));
    EXPECT_TRUE(qev::IsFingerprintRecord(r));
    EXPECT_GE(r.Offset, 0);
    EXPECT_LT(r.Offset, 1 << 24);
  }
  EXPECT_EQ(Read(bytes).fingerprint.original, f.original);
}

TEST(Fingerprint, AbsentDamagedAndValidAreToldApart) {
  const std::string payload = SamplePayload();
  std::string version2 = payload;
  version2[4] = 2;
  std::string count13 = payload;
  count13[5] = 13;
  const std::string valid = Carrying(payload).bytes();
  struct Case {
    const char* name;
    std::string list;
    FingerprintStatus want;
    std::size_t records;
  };
  const Case kCases[] = {
      {"empty list", "", FingerprintStatus::kNone, 0},
      {"a literal first", PatchBuilder::List().Literal(0, "QEVF").bytes(),
       FingerprintStatus::kNone, 0},
      {"len-0 fill without the marker",
       PatchBuilder::List().Fill(7, 0, 0).bytes(), FingerprintStatus::kNone, 0},
      {"marker in a fill that writes",
       PatchBuilder::List().Fill(0x564551, 'F', 1).bytes(),
       FingerprintStatus::kNone, 0},
      {"marker with the Offset's top byte set",
       PatchBuilder::List().Fill(0x01564551, 'F', 0).bytes(),
       FingerprintStatus::kNone, 0},
      {"marker alone", Carrying("QEVF").bytes(), FingerprintStatus::kCut, 1},
      {"cut after 13 records", valid.substr(0, 13 * 7), FingerprintStatus::kCut,
       13},
      {"cut inside the last record", valid.substr(0, valid.size() - 1),
       FingerprintStatus::kCut, 13},
      {"a literal in the middle",
       Carrying(payload.substr(0, 20)).Literal(0, "x").bytes() +
           Carrying(payload.substr(20)).bytes(),
       FingerprintStatus::kCut, 5},
      {"unknown version", Carrying(version2).bytes(),
       FingerprintStatus::kUnknownVersion, 14},
      {"version 1 with 13 records", Carrying(count13).bytes(),
       FingerprintStatus::kBadLength, 13},
      {"valid", valid, FingerprintStatus::kValid, 14},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const qev::FingerprintRead got = Read(c.list);
    EXPECT_EQ(c.want, got.status);
    EXPECT_EQ(c.records, got.records);
    EXPECT_EQ(c.want != FingerprintStatus::kNone &&
                  c.want != FingerprintStatus::kValid,
              got.damaged());
  }
}

TEST(ContentHash, CanonicalXxh3OfKnownInputs) {
  // The published XXH3-128 of the empty input, high half first, as
  // xxh128sum prints it: a swapped byte order would not be readable by
  // anyone else.
  EXPECT_EQ("99aa06d3014798d86001c324468d497f",
            qev::HashHex(qev::ContentHasher().Id()));
  qev::ContentHasher abc;
  abc.Update(Data("abc"), 3);
  EXPECT_EQ("06b05ab6733a618578af5f94892f3950", qev::HashHex(abc.Id()));
  EXPECT_EQ("06b05ab6733a", qev::HashPrefix(abc.Id()));
  EXPECT_EQ(3u, abc.Id().size);
  // A long input, taken in uneven pieces: the vector code for long inputs,
  // whichever unit the processor has, gives the one value.
  std::string bytes(300007, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i)
    bytes[i] = static_cast<char>(i * 131 + (i >> 9));
  qev::ContentHasher long_input;
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t n = std::min(bytes.size() - at, 1 + at % 70001);
    long_input.Update(Data(bytes) + at, n);
    at += n;
  }
  EXPECT_EQ("def36cfabdff60b9c3044fe4e5e4054e", qev::HashHex(long_input.Id()));
}

TEST(ContentHash, PiecesZerosAndHolesHashAsTheWholeFile) {
  std::string bytes(300000, '\0');
  for (std::size_t i = 0; i < bytes.size(); i += 7)
    bytes[i] = static_cast<char>(i);
  bytes.replace(100000, 150000, 150000, '\0');  // a long run of zeros
  qev::ContentHasher whole;
  whole.Update(Data(bytes), bytes.size());

  qev::ContentHasher pieces;
  pieces.Update(Data(bytes), 100000);
  pieces.UpdateZeros(150000);
  pieces.Update(Data(bytes) + 250000, 1);
  pieces.Update(Data(bytes) + 250001, bytes.size() - 250001);
  EXPECT_EQ(whole.Id(), pieces.Id());

  // A sparse file: data, a hole of several MiB, data, and a hole at the end.
  TempDir dir;
  const std::string path = dir.Path("sparse");
  WriteFile(path, "head");
  const std::string tail = "tail";
  {
    const int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(4, pwrite(fd, tail.data(), tail.size(), 5 << 20));
    ASSERT_EQ(0, ftruncate(fd, (9 << 20) + 3));
    close(fd);
  }
  const std::string content = ReadFile(path);
  qev::ContentHasher read;
  read.Update(Data(content), content.size());
  const qev::io::Result<qev::io::File> file = qev::io::File::OpenRead(path);
  ASSERT_TRUE(file.ok());
  qev::ContentId id;
  ASSERT_TRUE(qev::HashFile(file.value, &id));
  EXPECT_EQ(read.Id(), id);
  EXPECT_EQ(content.size(), id.size);
}

// Applying a list behind a fingerprint leaves every target exactly as the
// list alone does, on the mapped, positioned-write and pipe paths, even
// though the fingerprint's Offsets lie far past these small targets.
TEST(Fingerprint, AppliersPassOverIt) {
  TempDir dir;
  const std::string target = dir.Path("target");
  const std::string patch = dir.Path("patch");
  const std::string fingerprint = Encoded(Sample());
  for (const qev_test::RecordCase& c : qev_test::RecordCases()) {
    SCOPED_TRACE(c.name);
    for (int path = 0; path < 3; ++path) {
      SCOPED_TRACE(path);
      auto apply = [&](const std::string& list) {
        WriteFile(target, c.target);
        WriteFile(patch, PatchBuilder().Raw(list).bytes());
        const int t = open(target.c_str(), O_RDWR);
        int p = open(patch.c_str(), O_RDONLY);
        int ends[2] = {-1, -1};
        if (path == 2) {
          // The pipe holds the whole list, so it can be filled up front.
          EXPECT_EQ(0, pipe(ends));
          EXPECT_EQ(static_cast<ssize_t>(list.size()),
                    write(ends[1], list.data(), list.size()));
          close(ends[1]);
          close(p);
          p = ends[0];
        }
        qev::ApplyOptions options;
        if (path == 1)
          options.target_access = qev::TargetAccess::kPositionedWrites;
        const qev::ApplyStatus status =
            qev::ApplyRecordList(qev::io::File::Adopt(p), qev::kHeaderSize,
                                 qev::io::File::Adopt(t), options)
                .status;
        return std::make_pair(status, ReadFile(target));
      };
      EXPECT_EQ(apply(c.list), apply(fingerprint + c.list));
    }
  }
}

}  // namespace
