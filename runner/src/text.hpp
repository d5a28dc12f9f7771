// Text conversions shared by the report formats: lossy UTF-8 decoding, JSON
// and XML escaping, quoted forms, number parsing and duration formatting.
//
// Every function here is total: any byte string is accepted, and the JSON
// and XML functions always produce text that is valid in their context.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vorl::runner::text {

// `bytes` read as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
// Valid UTF-8 comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

// The body of a JSON string (without the quotes): quote and backslash
// escaped; backspace, tab, line feed, form feed and carriage return as their
// two-character escapes; other control characters and DEL as \u00xx.
// Invalid UTF-8 is replaced first.
std::string json_escape(std::string_view bytes);

// An XML attribute value (without the quotes): &, <, >, " and the white space
// characters that attribute normalisation would change are written as
// references; invalid UTF-8 and characters XML 1.0 does not allow become
// U+FFFD. Ordinary names come back unchanged.
std::string xml_attribute(std::string_view bytes);

// `bytes` as XML character data in CDATA sections, kept on one line: each
// "]]>" and "<?" is split across two sections, each line feed becomes
// "&#xA;" between sections, and sections left empty between two line feeds
// are dropped (the first and the last section are always written). Invalid
// UTF-8 and characters XML 1.0 does not allow become U+FFFD. The result
// parses back to the (cleaned) text for every input.
std::string xml_cdata(std::string_view bytes);

// `bytes` in double quotes with JSON-style escapes: the quoted form used in
// failure messages.
std::string quoted(std::string_view bytes);

// A decimal unsigned number with no sign, blank or other character. On
// failure, `error` says why.
struct ParsedUint {
  std::optional<std::uint64_t> value;
  std::string error;
};
ParsedUint parse_u64(std::string_view digits);

// Seconds in fixed notation with the fewest digits that read back as the
// same double: "0", "0.25", "1.000000001".
std::string seconds_shortest(std::chrono::nanoseconds duration);
// Seconds with `decimals` digits after the point and a trailing "s": "0.123s".
std::string seconds_fixed(std::chrono::nanoseconds duration, int decimals);

}  // namespace vorl::runner::text
