// qevtool's progress line text and the nearest-word guess behind "did you
// mean".

#include "progress.h"

#include <gtest/gtest.h>

#include "usage.h"

namespace {

// Three rules hold here. With no elapsed time the rate is left out. The byte count shown stops at
// the total, but the rate uses the real one: 2000 bytes in 1 s is 1.95 KiB/s, shown as 2.0. A
// total of zero means unknown, which drops the percentage and the "of" part.
TEST(ProgressLine, PercentBytesAndRate) {
  struct Case {
    std::uint64_t done, total;
    double seconds;
    const char* want;
  };
  const Case kCases[] = {
      {0, 1 << 20, 0, "create: 0% 0 B of 1.0 MiB"},
      {512 << 10, 1 << 20, 1, "create: 50% 512.0 KiB of 1.0 MiB, 512.0 KiB/s"},
      {std::uint64_t{3} << 30, std::uint64_t{4} << 30, 2,
       "create: 75% 3.0 GiB of 4.0 GiB, 1.5 GiB/s"},
      // More than the total (a file that grew): never past 100%.
      {2000, 1000, 1, "create: 100% 1000 B of 1000 B, 2.0 KiB/s"},
      // Unknown total: no percentage.
      {1536, 0, 0.5, "create: 1.5 KiB, 3.0 KiB/s"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.want,
              qevtool::ProgressLine("create", c.done, c.total, c.seconds));
  }
}

TEST(NearestWord, MisspellingsPrefixesAndStrangers) {
  const std::vector<std::string> subs = {"create", "info", "check", "apply"};
  struct Case {
    const char* word;
    const char* want;
  };
  // A prefix counts only when it settles on one word: "cr" leads to "create", while "c" begins
  // both "create" and "check" and gets no guess.
  const Case kCases[] = {
      {"crate", "create"}, {"creat", "create"}, {"craete", "create"},
      {"inof", "info"},    {"inf", "info"},     {"chekc", "check"},
      {"aply", "apply"},   {"cr", "create"},    {"c", ""},
      {"frobnicate", ""},  {"xyz", ""},         {"", ""},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(c.want, qevtool::NearestWord(c.word, subs)) << c.word;
  }
  EXPECT_EQ("--json",
            qevtool::NearestWord("--jsn", {"--help", "--json", "--records"}));
  // The two dashes shared with the candidates are not enough likeness for a guess.
  EXPECT_EQ("",
            qevtool::NearestWord("--bogus", {"--help", "--json", "--records"}));
}

}  // namespace
