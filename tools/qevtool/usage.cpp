/*
 * Turns a failed parse into one line that names the mistake, and adds the -q and -v flags to a
 * command level. UsageErrorText takes what the parser could not place, keeps the first stray
 * option and the first stray word, and tests the possible mistakes in a fixed order. Its
 * suggestions come from NearestWord, which tries a unique prefix first and EditDistance second.
 * The flags keep their state across all levels, so they must be added before parsing.
 */
#include "usage.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "report.h"

namespace qevtool {
namespace {

// Edits (insert, delete, replace, swap two neighbours) from a to b.
std::size_t EditDistance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance from the first i characters of a to the first j of b; row and column 0
  // are pure deletions and insertions.
  std::vector<std::vector<std::size_t>> d(
      a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t replace = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + replace});
      // A swap counts as one edit, not two replacements: "ifno" to "info" is 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

std::vector<std::string> SubcommandNames(const CLI::App& app) {
  std::vector<std::string> names;
  // The filter that accepts everything is needed: without one, the call returns only the
  // subcommands found while parsing.
  for (const CLI::App* sub :
       app.get_subcommands([](const CLI::App*) { return true; })) {
    names.push_back(sub->get_name());
  }
  return names;
}

// "create, info, check or apply"
std::string Alternatives(const std::vector<std::string>& names,
                         const char* last = " or ") {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? last : ", ";
    text += names[i];
  }
  return text;
}

// The long options of `app` and of its parent (-q, -v), as "--name".
std::vector<std::string> LongOptions(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::App* level = &app; level != nullptr;
       level = level->get_parent()) {
    for (const CLI::Option* opt : level->get_options()) {
      // The stored names lack their dashes, which must be put back to compare with the word as
      // typed.
      for (const std::string& name : opt->get_lnames())
        names.push_back("--" + name);
    }
  }
  return names;
}

// A lone "-" counts as a word, not an option.
bool LooksLikeOption(const std::string& word) {
  return word.size() > 1 && word[0] == '-';
}

bool Given(int argc, char** argv, const char* a, const char* b) {
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") break;
    if (word == a || word == b) return true;
  }
  return false;
}

}  // namespace

void AddVerbosityFlags(CLI::App* app) {
  // Either may stand before the subcommand and the other after it.
  static bool quiet = false, verbose = false;
  // The flags are static, so this needs no capture and its copies in the callbacks stay valid
  // after the function returns.
  const auto set = [](bool* given, Verbosity verbosity) {
    *given = true;
    // The flag is marked before the test, so whichever comes second throws, while repeating the
    // same one passes.
    if (quiet && verbose) {
      throw CLI::ValidationError("-q and -v cannot be given together");
    }
    SetVerbosity(verbosity);
  };
  app->add_flag_callback(
      "-q,--quiet", [set] { set(&quiet, Verbosity::kQuiet); },
      "Print nothing but errors; the exit status tells the result");
  app->add_flag_callback(
      "-v,--verbose", [set] { set(&verbose, Verbosity::kVerbose); },
      "Explain more of what was done");
}

std::string NearestWord(const std::string& word,
                        const std::vector<std::string>& candidates) {
  std::string started;
  std::size_t starts = 0;
  for (const std::string& c : candidates) {
    if (word.size() >= 2 && c.compare(0, word.size(), word) == 0) {
      started = c;
      ++starts;
    }
  }
  // A prefix of several candidates decides nothing: "--ver" starts both "--verbose" and
  // "--version", so the distances are tried instead.
  if (starts == 1) return started;
  std::string best;
  std::size_t best_distance = 3;
  for (const std::string& c : candidates) {
    const std::size_t d = EditDistance(word, c);
    // Short candidates allow fewer edits: one of three letters needs d < 2, one of four d < 3. On
    // a tie the earlier candidate stays.
    if (d < best_distance && d < c.size() / 2 + 1) {
      best = c;
      best_distance = d;
    }
  }
  return best;
}

std::string UsageErrorText(const CLI::App& app, const CLI::ParseError& error,
                           int argc, char** argv) {
  const std::vector<CLI::App*> chosen = app.get_subcommands();
  const CLI::App* sub = chosen.empty() ? nullptr : chosen[0];

  // What the parser could not place; past "--" everything is a word.
  std::string unknown_option, unknown_word;
  bool words_only = false;
  for (const std::string& word : app.remaining(true)) {
    if (word == "--" && !words_only) {
      words_only = true;
    } else if (!words_only && LooksLikeOption(word)) {
      if (unknown_option.empty()) unknown_option = word;
    } else if (unknown_word.empty()) {
      unknown_word = word;
    }
  }

  // This comes before the option test, since without a known subcommand its options cannot be
  // judged.
  if (sub == nullptr && !unknown_word.empty()) {
    const std::vector<std::string> names = SubcommandNames(app);
    const std::string near = NearestWord(unknown_word, names);
    return "unknown subcommand '" + unknown_word + "'; " +
           (near.empty() ? "the subcommands are " + Alternatives(names, " and ")
                         : "did you mean '" + near + "'?");
  }
  if (!unknown_option.empty()) {
    // Without the value, "--quite=1" is one swap from "--quiet"; with no '=' the whole word is
    // kept.
    const std::string name = unknown_option.substr(0, unknown_option.find('='));
    std::string text = (sub ? sub->get_name() + ": " : std::string()) +
                       "unknown option '" + unknown_option + "'";
    const std::string near =
        name.compare(0, 2, "--") == 0
            ? NearestWord(name, LongOptions(sub ? *sub : app))
            : "";
    if (!near.empty()) {
      text += "; did you mean '" + near + "'?";
    } else if (sub != nullptr) {
      text += " (a file whose name starts with '-' can be given as ./" +
              unknown_option + ", or after --)";
    }
    return text;
  }
  if (sub == nullptr) {
    std::string text =
        "a subcommand is required: " + Alternatives(SubcommandNames(app));
    // The parser has already consumed -v, so only argv still shows it.
    if (Given(argc, argv, "-v", "--verbose")) {
      text += " (-v is --verbose; -V or --version prints the version)";
    }
    return text;
  }
  if (!unknown_word.empty()) {
    return sub->get_name() + ": one argument too many: '" + unknown_word + "'";
  }
  // Nothing was left unplaced, so the parser's own message describes the error.
  return sub->get_name() + ": " + error.what();
}

}  // namespace qevtool
