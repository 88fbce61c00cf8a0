/*
 * Feeds hand-built byte strings to the patch header parser, the single-record parser and the list
 * scanner, and compares status, decoded fields and totals with values worked out by hand. Most
 * inputs come from the support helpers rather than from the library's own writers, so a mistake
 * shared by reader and writer would still show; one test then holds the writers to the same
 * helper-built bytes. Tests share no state, and each builds its own input.
 */
#include "qev/format.h"

#include <gtest/gtest.h>

#include <string>

#include "support/patch_builder.h"

namespace {

using qev::HeaderStatus;
using qev::ListStatus;
using qev::RecordStatus;
using qev_test::Data;
using qev_test::HeaderBytes;
using qev_test::Le32;
using qev_test::PatchBuilder;

TEST(PatchHeader, AcceptsOnlyExactMagicAndMethodZero) {
  struct Case {
    const char* name;
    std::string bytes;
    HeaderStatus want;
  };
  // The five magic bytes alone are accepted even though no method byte follows, while four bytes
  // are not. The embedded-NUL case needs its explicit length of 5, and its literal is split
  // because "\00" would be read as a single octal escape.
  const Case kCases[] = {
      {"valid", HeaderBytes("QEV10", 0, "abc"), HeaderStatus::kOk},
      {"lower-case magic", HeaderBytes("qev10", 0, "abc"), HeaderStatus::kBadMagic},
      {"next version", HeaderBytes("QEV11", 0, "abc"), HeaderStatus::kBadMagic},
      {"NUL inside magic", HeaderBytes(std::string("QEV\0" "0", 5), 0, ""),
       HeaderStatus::kBadMagic},
      {"method 1", HeaderBytes("QEV10", 1, ""), HeaderStatus::kUnknownMethod},
      {"method 255", HeaderBytes("QEV10", 255, ""), HeaderStatus::kUnknownMethod},
      {"magic only", "QEV10", HeaderStatus::kOk},
      {"shorter than magic", "QEV1", HeaderStatus::kBadMagic},
      {"empty", "", HeaderStatus::kBadMagic},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qev::Header h;
    EXPECT_EQ(c.want, qev::ParseHeader(Data(c.bytes), c.bytes.size(), &h));
  }
}

TEST(PatchHeader, DescriptionEndsAtFirstNulOrAfterFiftyBytes) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  const std::string fifty(50, 'D');
  // The "tail" case proves that bytes after the fifty-byte field do not leak into the description.
  // The lengths 9 and 6 keep the method byte, a NUL at which a plain C string would stop.
  const Case kCases[] = {
      {"short text", HeaderBytes("QEV10", 0, "abc"), "abc"},
      {"fifty bytes, no NUL", HeaderBytes("QEV10", 0, fifty) + "tail", fifty},
      {"text after a NUL is not shown",
       HeaderBytes("QEV10", 0, std::string("ab\0cd", 5)), "ab"},
      {"file ends inside the description", std::string("QEV10\0hel", 9), "hel"},
      {"no description at all", std::string("QEV10\0", 6), ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    qev::Header h;
    ASSERT_EQ(HeaderStatus::kOk, qev::ParseHeader(Data(c.bytes), c.bytes.size(), &h));
    EXPECT_EQ(c.want, h.description);
  }
}

TEST(PatchRecords, ParsesBothKindsLittleEndian) {
  // The literal is split after "\x03" because a, b and c are hex digits and would be absorbed into
  // the escape. Encoded size is 4 Offset bytes + 1 count + 3 data = 8.
  const std::string literal = Le32(0x01020304) + "\x03" "abc";
  qev::Record r;
  ASSERT_EQ(RecordStatus::kOk, qev::ParseRecord(Data(literal), literal.size(), &r));
  EXPECT_EQ(0x01020304, r.Offset);
  EXPECT_FALSE(r.IsFill());
  EXPECT_EQ("abc", std::string(reinterpret_cast<const char*>(r.bytes), r.Count()));
  EXPECT_EQ(8u, r.EncodedSize());

  // The value comes before the count.
  const std::string fill = Le32(7) + std::string("\0\xAA\x09", 3);
  // A zero where a literal has its count marks a fill. End is one past the last byte written: 7 +
  // 9 = 16.
  ASSERT_EQ(RecordStatus::kOk, qev::ParseRecord(Data(fill), fill.size(), &r));
  EXPECT_TRUE(r.IsFill());
  EXPECT_EQ(0xAA, r.data);
  EXPECT_EQ(9u, r.Count());
  EXPECT_EQ(16, r.End());
  EXPECT_EQ(7u, r.EncodedSize());

  // Parsing a single record accepts a negative Offset; it is the list scan that reports it as a
  // fault.
  const std::string negative = Le32(0xFFFFFFFEu) + "\x01" "z";
  ASSERT_EQ(RecordStatus::kOk, qev::ParseRecord(Data(negative), negative.size(), &r));
  EXPECT_EQ(-2, r.Offset);
}

TEST(PatchRecords, WritersProduceTheBytesTheReaderExpects) {
  std::string out;
  qev::AppendHeader(&out, "demo");
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  qev::AppendLiteral(&out, 0x01020304, abc, 3);
  qev::AppendFill(&out, 7, 0xAA, 9);
  EXPECT_EQ(PatchBuilder("demo").Literal(0x01020304, "abc").Fill(7, 0xAA, 9).bytes(), out);
}

// Every prefix of a sound list either ends cleanly on a record boundary
// (plus up to three stray bytes) or is reported cut, never misread.
TEST(PatchRecords, EveryPrefixIsWholeRecordsOrTruncated) {
  const std::string list =
      PatchBuilder::List().Literal(3, "hello").Fill(40, 'z', 200).Literal(1, "!").bytes();
  // Record ends: the literal takes 4 + 1 + 5 = 10 bytes, the fill 7 more (17), the last literal 4
  // + 1 + 1 = 6 more (23).
  const std::size_t boundaries[] = {0, 10, 17, 23};
  for (std::size_t len = 0; len <= list.size(); ++len) {
    SCOPED_TRACE(len);
    const qev::ListSummary s = qev::ScanRecords(Data(list), len);
    std::size_t whole = 0;
    std::size_t last_boundary = 0;
    for (std::size_t i = 1; i < 4; ++i) {
      if (boundaries[i] <= len) {
        whole = i;
        last_boundary = boundaries[i];
      }
    }
    EXPECT_EQ(whole, s.records());
    // Fewer than four leftover bytes cannot hold an Offset, so they count as stray. At len 13
    // three bytes follow the boundary at 10 and the scan is fine; at len 14 a record has begun,
    // and the fault points at its start, 10.
    if (len - last_boundary < 4) {
      EXPECT_EQ(ListStatus::kOk, s.status);
      EXPECT_EQ(len - last_boundary, s.stray_bytes);
    } else {
      EXPECT_EQ(ListStatus::kTruncated, s.status);
      EXPECT_EQ(last_boundary, s.fault_position);
    }
  }
}

TEST(PatchRecords, SummaryCountsWhatTheListWrites) {
  const std::string list = PatchBuilder::List()
                               .Literal(100, "abcd")
                               .Fill(20, 'x', 0)  // writes nothing: no offset counted
                               .Fill(50, 'y', 30)
                               .Raw("\x01\x02")
                               .bytes();
  // Bytes written are 4 + 30 = 34. The empty fill counts as a record, yet its Offset 20 does not
  // lower the minimum of 50. The highest end is the literal's 104, not the fill's 80, and a target
  // already longer than that keeps its size.
  const qev::ListSummary s = qev::ScanRecords(Data(list), list.size());
  EXPECT_EQ(ListStatus::kOk, s.status);
  EXPECT_EQ(1u, s.literal_records);
  EXPECT_EQ(2u, s.fill_records);
  EXPECT_EQ(34u, s.bytes_written);
  EXPECT_EQ(50, s.lowest_offset);
  EXPECT_EQ(104, s.highest_end);
  EXPECT_EQ(2u, s.stray_bytes);
  EXPECT_EQ(104, s.SizeAfter(10));
  EXPECT_EQ(500, s.SizeAfter(500));
}

TEST(PatchRecords, NegativeOffsetIsAFaultAtItsRecord) {
  // 0x80000000 is the lowest signed 32-bit value. The fill has count 0, so even a record that
  // writes nothing is refused for its Offset. The index is zero-based, and the position is the 6
  // bytes of the literal before it.
  const std::string list =
      PatchBuilder::List().Literal(0, "a").Fill(0x80000000u, 1, 0).Literal(0, "b").bytes();
  const qev::ListSummary s = qev::ScanRecords(Data(list), list.size());
  EXPECT_EQ(ListStatus::kNegativeOffset, s.status);
  EXPECT_EQ(1u, s.fault_index);
  EXPECT_EQ(6u, s.fault_position);
}

}  // namespace
