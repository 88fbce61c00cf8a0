#include "text.h"

#include <cstdint>
#include <cstdio>

#include "os.h"

namespace qevtool {
namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

void AppendCodePoint(std::string* out, std::uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else {
    // Only U+0080 to U+00FF are ever needed here.
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

void AppendHexEscape(std::string* out, unsigned char c) {
  char buf[5];
  std::snprintf(buf, sizeof buf, "\\x%02x", c);
  out->append(buf);
}

// The length of the well-formed UTF-8 sequence at the start of `text`, with
// its code point in `*cp_out`; 0 when there is none.
std::size_t DecodeUtf8(std::string_view text, std::uint32_t* cp_out) {
  if (text.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(text[0]);
  if (b0 < 0x80) {
    *cp_out = b0;
    return 1;
  }
  std::size_t len = 0;
  std::uint32_t cp = 0;
  std::uint32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1Fu, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0Fu, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < len) return 0;
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (!IsContinuation(b)) return 0;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *cp_out = cp;
  return len;
}

// Characters that change the order or the lines in which a terminal shows
// what follows: bidirectional marks, embeddings, overrides and isolates, and
// the line and paragraph separators.
bool ReordersText(std::uint32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Appends `text` escaped for a terminal; `quoting` escapes '"' and '\\' too.
void AppendEscaped(std::string* out, std::string_view text, bool quoting) {
  while (!text.empty()) {
    const auto c = static_cast<unsigned char>(text[0]);
    std::uint32_t cp = 0;
    const std::size_t n = DecodeUtf8(text, &cp);
    if (n > 1) {
      if (cp < 0xA0) {  // a C1 control
        for (std::size_t i = 0; i < n; ++i) {
          AppendHexEscape(out, static_cast<unsigned char>(text[i]));
        }
      } else if (ReordersText(cp)) {
        char buf[9];  // room for any code point; those escaped take four digits
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
        out->append(buf);
      } else {
        out->append(text.substr(0, n));
      }
      text.remove_prefix(n);
      continue;
    }
    switch (c) {
      case '"':
        out->append(quoting ? "\\\"" : "\"");
        break;
      case '\\':
        out->append(quoting ? "\\\\" : "\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        if (n == 1 && c >= 0x20 && c != 0x7F) {
          out->push_back(static_cast<char>(c));
        } else {
          AppendHexEscape(out, c);
        }
    }
    text.remove_prefix(1);
  }
}

}  // namespace

std::size_t Utf8SequenceLength(std::string_view text) {
  std::uint32_t cp;
  return DecodeUtf8(text, &cp);
}

bool IsValidUtf8(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = Utf8SequenceLength(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::string QuoteForTerminal(std::string_view text) {
  std::string out = "\"";
  AppendEscaped(&out, text, true);
  out.push_back('"');
  return out;
}

std::string ShowName(std::string_view name) {
  if (os::kBackslashSeparatesFolders) {
    // Every full path holds backslashes there; they alone do not call for
    // quotes.
    if (!name.empty() && name.find('"') == std::string_view::npos &&
        SafeForTerminal(name) == name) {
      return std::string(name);
    }
    return QuoteForTerminal(name);
  }
  std::string quoted = QuoteForTerminal(name);
  if (!name.empty() && quoted.size() == name.size() + 2) {
    return std::string(name);
  }
  return quoted;
}

std::string SafeForTerminal(std::string_view text) {
  std::string out;
  AppendEscaped(&out, text, false);
  return out;
}

std::string ToJsonText(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const std::size_t n = Utf8SequenceLength(text);
    if (n > 0) {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    } else {
      AppendCodePoint(&out, static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
    }
  }
  return out;
}

std::string HexBytes(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0F]);
  }
  return out;
}

}  // namespace qevtool
