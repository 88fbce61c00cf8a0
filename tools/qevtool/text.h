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

// Every text qevtool prints that it did not write itself (file names, the
// description, messages that quote them) goes through the escaping below, so
// that it cannot drive the terminal or reorder the line it is on. UTF-8 is
// kept, except that:
//  - \n \r \t keep their names; every other C0 control and DEL become
//    \xNN, as does every byte that is not part of well-formed UTF-8;
//  - a C1 control (U+0080 to U+009F) becomes the \xNN of each of its bytes;
//  - the characters that reorder or break a line (U+061C, U+200E, U+200F,
//    U+2028 to U+202E, U+2066 to U+2069) become \uNNNN;
// all of it in lower-case hexadecimal.

// `text` in double quotes, escaped as above, with a quote or backslash
// escaped by a backslash too, so that the quoted form reads back to exactly
// `text`.
std::string QuoteForTerminal(std::string_view text);

// A file name as typed when it prints as itself (no character escaped
// above, no quote or backslash, not empty), else QuoteForTerminal. Where a
// backslash separates folders (Windows) it may be in a name shown as typed.
std::string ShowName(std::string_view name);

// `text` escaped as above, quotes and backslashes left as they are: for
// message text, which may already hold names shown by ShowName.
std::string SafeForTerminal(std::string_view text);

// Well-formed UTF-8 for a JSON string: well-formed sequences are kept and
// each other byte 0xNN stands for the code point U+00NN, so that a JSON
// writer that escapes non-ASCII prints it as \u00NN.
std::string ToJsonText(std::string_view text);

// Lower-case hexadecimal, two digits per byte.
std::string HexBytes(std::string_view bytes);

}  // namespace qevtool

#endif  // QEV_TOOLS_QEVTOOL_TEXT_H_
