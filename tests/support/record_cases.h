/*
 * Pairs small record lists with the status and exact target bytes that applying them must give.
 * PatchBuilder encodes the lists without a header, so a test can put one in front or send the list
 * through a pipe as it is. The refused rows expect an untouched target, which holds only where the
 * whole list is checked before the first write; a reader that applies records as they arrive needs
 * its expected target from ModelApply.
 */
#ifndef QEV_TESTS_SUPPORT_RECORD_CASES_H_
#define QEV_TESTS_SUPPORT_RECORD_CASES_H_

// Record lists with the target they must leave, shared by the engine tests
// and the tests of the built program.

#include <string>
#include <vector>

#include "qev/apply.h"
#include "support/patch_builder.h"

namespace qev_test {

struct RecordCase {
  const char* name;
  std::string target;  // before
  std::string list;    // the record list, after the header
  qev::ApplyStatus want;
  std::string want_target;  // after; the target before when refused
};

inline std::vector<RecordCase> RecordCases() {
  using qev::ApplyStatus;
  using L = PatchBuilder;
  const std::string digits = "0123456789";
  // A sound six-byte record placed before stray or cut bytes. Where the tail is ignored its x
  // shows up in the target; where the list is refused, unchanged digits prove that not even this
  // record was written.
  const std::string one = L::List().Literal(0, "x").bytes();
  // Fewer than four bytes left over end the list quietly, while four make an Offset and so a cut
  // record. Strings with inner NULs pass their length, or they would stop at the first one. "\x03"
  // stands apart from "ab" because a hex escape would swallow those letters too.
  return {
      {"empty list", digits, "", ApplyStatus::kOk, digits},
      {"literal at offset 0", digits, L::List().Literal(0, "ab").bytes(),
       ApplyStatus::kOk, "ab23456789"},
      {"literal inside", digits, L::List().Literal(4, "xyz").bytes(),
       ApplyStatus::kOk, "0123xyz789"},
      {"literal of 255 bytes lengthens", "0123",
       L::List().Literal(2, std::string(255, 'L')).bytes(), ApplyStatus::kOk,
       "01" + std::string(255, 'L')},
      {"fill 255 times 0xFF", digits, L::List().Fill(3, 0xFF, 255).bytes(),
       ApplyStatus::kOk, "012" + std::string(255, '\xFF')},
      {"fill count 0 writes nothing", digits, L::List().Fill(5, 'A', 0).bytes(),
       ApplyStatus::kOk, digits},
      {"fill count 0 past the end does not lengthen", digits,
       L::List().Fill(100, 'A', 0).bytes(), ApplyStatus::kOk, digits},
      {"later record wins", digits,
       L::List().Literal(2, "aaaa").Fill(3, 'b', 2).bytes(), ApplyStatus::kOk,
       "01abba6789"},
      {"gap past the end reads as zeros", "abc", L::List().Literal(6, "Z").bytes(),
       ApplyStatus::kOk, std::string("abc\0\0\0Z", 7)},
      {"empty target grows", "", L::List().Fill(2, 'q', 3).bytes(),
       ApplyStatus::kOk, std::string("\0\0qqq", 5)},
      {"one stray byte", digits, one + "\x01", ApplyStatus::kOk, "x123456789"},
      {"three stray bytes", digits, one + "\x01\x02\x03", ApplyStatus::kOk,
       "x123456789"},
      {"cut before Size", digits, one + Le32(5), ApplyStatus::kTruncated, digits},
      {"cut inside literal data", digits, one + Le32(5) + "\x03" "ab",
       ApplyStatus::kTruncated, digits},
      {"cut before fill value", digits, one + Le32(5) + std::string(1, '\0'),
       ApplyStatus::kTruncated, digits},
      {"cut before fill count", digits, one + Le32(5) + std::string("\0A", 2),
       ApplyStatus::kTruncated, digits},
      {"negative Offset after a sound record", digits,
       L::List().Literal(0, "x").Literal(0x80000000u, "y").bytes(),
       ApplyStatus::kNegativeOffset, digits},
      {"negative Offset on an empty fill", digits,
       L::List().Fill(0xFFFFFFFFu, 'A', 0).bytes(), ApplyStatus::kNegativeOffset,
       digits},
      {"first fault wins", digits,
       L::List().Literal(0x80000000u, "y").bytes() + Le32(1) + "\x05",
       ApplyStatus::kNegativeOffset, digits},
  };
}

}  // namespace qev_test

#endif  // QEV_TESTS_SUPPORT_RECORD_CASES_H_
