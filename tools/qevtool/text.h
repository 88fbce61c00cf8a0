#ifndef QEV_TOOLS_QEVTOOL_TEXT_H_
#define QEV_TOOLS_QEVTOOL_TEXT_H_

// Showing bytes that come from a patch (its description) or from the command
// line (file names): they may hold control bytes and need not be UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

namespace qevtool {

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0
// when it does not start with one (a stray continuation byte, an overlong
// form, a surrogate, a code point past U+10FFFF, a sequence cut short).
std::size_t Utf8SequenceLength(std::string_view text);

bool IsValidUtf8(std::string_view text);

// `text` in double quotes, safe to print on a terminal: UTF-8 is kept, a
// quote or backslash is escaped with a backslash, \n \r \t keep their
// names, and every other control byte and every byte that is not part of
// well-formed UTF-8 becomes \xNN (C1 controls, well-formed or not, too).
std::string QuoteForTerminal(std::string_view text);

// Well-formed UTF-8 for a JSON string: well-formed sequences are kept and
// each other byte 0xNN stands for the code point U+00NN, so that a JSON
// writer that escapes non-ASCII prints it as \u00NN.
std::string ToJsonText(std::string_view text);

// Lower-case hexadecimal, two digits per byte.
std::string HexBytes(std::string_view bytes);

}  // namespace qevtool

#endif  // QEV_TOOLS_QEVTOOL_TEXT_H_
