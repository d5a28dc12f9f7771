// Lossy UTF-8 decoding follows the "maximal subpart" practice: a sequence is
// cut at the first byte that cannot continue it, and the bytes consumed so far
// become one U+FFFD; the cutting byte starts the next attempt.
#include "text.hpp"

#include <charconv>
#include <cstdio>
#include <limits>
#include <system_error>

namespace vorl::runner::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Calls f(code point, its bytes) for each character; an invalid subsequence
// arrives as U+FFFD with the bytes it replaces.
template <class F>
void for_each_char(std::string_view s, F&& f) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      f(static_cast<char32_t>(b0), s.substr(i, 1));
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    char32_t cp = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
      cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      cp = b0 & 0x0F;
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      cp = b0 & 0x07;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      f(kReplacement, s.substr(i, 1));
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool complete = true;
    for (std::size_t k = 0; k < need; ++k, ++j) {
      if (j >= s.size()) {
        complete = false;
        break;
      }
      const auto b = static_cast<unsigned char>(s[j]);
      const unsigned char min = k == 0 ? lo : 0x80;
      const unsigned char max = k == 0 ? hi : 0xBF;
      if (b < min || b > max) {
        complete = false;
        break;
      }
      cp = (cp << 6) | (b & 0x3F);
    }
    f(complete ? cp : kReplacement, s.substr(i, j - i));
    i = j;
  }
}

bool xml_allowed(char32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Text that XML 1.0 accepts: invalid UTF-8 and disallowed characters replaced.
std::string xml_clean(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for_each_char(bytes, [&](char32_t cp, std::string_view raw) {
    if (cp == kReplacement || !xml_allowed(cp)) append_utf8(out, kReplacement);
    else out.append(raw);
  });
  return out;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for_each_char(bytes, [&](char32_t cp, std::string_view raw) {
    if (cp == kReplacement) append_utf8(out, kReplacement);
    else out.append(raw);
  });
  return out;
}

std::string json_escape(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for_each_char(bytes, [&](char32_t cp, std::string_view raw) {
    switch (cp) {
      case '"': out += "\\\""; return;
      case '\\': out += "\\\\"; return;
      case '\b': out += "\\b"; return;
      case '\t': out += "\\t"; return;
      case '\n': out += "\\n"; return;
      case '\f': out += "\\f"; return;
      case '\r': out += "\\r"; return;
      default: break;
    }
    if (cp < 0x20 || cp == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[(cp >> 4) & 0xF];
      out += kHex[cp & 0xF];
    } else if (cp == kReplacement) {
      append_utf8(out, kReplacement);
    } else {
      out.append(raw);
    }
  });
  return out;
}

std::string xml_attribute(std::string_view bytes) {
  std::string out;
  for (char c : xml_clean(bytes)) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string xml_cdata(std::string_view bytes) {
  const std::string text = xml_clean(bytes);
  std::string out = "<![CDATA[";
  std::string section;  // content of the section being built
  bool first = true;
  // Ends the current section. A section that is neither the first nor the
  // last and holds nothing is dropped; its line-feed separator stays. The
  // test is on the section's own content, never on the text around it, so
  // output that itself contains "<![CDATA[" is kept as it is.
  auto close = [&](std::string_view separator) {
    if (first || !section.empty()) {
      if (!first) out += "<![CDATA[";
      out += section;
      out += "]]>";
    }
    first = false;
    section.clear();
    out += separator;
  };
  const std::string_view s = text;
  for (std::size_t i = 0; i < s.size();) {
    if (s.substr(i, 3) == "]]>") {
      section += "]]";
      close("");
      section = ">";
      i += 3;
    } else if (s.substr(i, 2) == "<?") {
      section += "<";
      close("");
      section = "?";
      i += 2;
    } else if (s[i] == '\n') {
      close("&#xA;");
      ++i;
    } else {
      section += s[i];
      ++i;
    }
  }
  if (!first) out += "<![CDATA[";
  out += section;
  out += "]]>";
  return out;
}

std::string quoted(std::string_view bytes) { return "\"" + json_escape(bytes) + "\""; }

ParsedUint parse_u64(std::string_view digits) {
  if (digits.empty()) return {std::nullopt, "cannot parse integer from empty string"};
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return {std::nullopt, "invalid digit found in string"};
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      return {std::nullopt, "number too large to fit in target type"};
    }
    value = value * 10 + d;
  }
  return {value, {}};
}

std::string seconds_shortest(std::chrono::nanoseconds duration) {
  const double seconds = static_cast<double>(duration.count()) / 1e9;
  char buf[64];
  const auto result = std::to_chars(buf, buf + sizeof buf, seconds, std::chars_format::fixed);
  if (result.ec != std::errc{}) return "0";
  return std::string(buf, result.ptr);
}

std::string seconds_fixed(std::chrono::nanoseconds duration, int decimals) {
  const double seconds = static_cast<double>(duration.count()) / 1e9;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*fs", decimals, seconds);
  return buf;
}

}  // namespace vorl::runner::text
