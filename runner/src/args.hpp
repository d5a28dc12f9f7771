// A small command-line scanner: options by short or long name, with or
// without an argument, and free arguments, in any order.
//
// Accepted forms: "--name", "--name=value", "--name value", "-n", "-nvalue",
// "-n=value", "-n value", clusters of short flags ("-qh"); "--" ends the
// options; "-" alone is a free argument. Errors carry the option's name
// without dashes, in the fixed texts of scan().
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vorl::runner::args {

struct OptionDef {
  std::string_view short_name;  // one character, or empty
  std::string_view long_name;   // or empty
  std::string_view hint;        // non-empty: the option takes an argument
  std::string_view help;
  bool multi = false;  // may be given more than once
  bool hidden = false;  // left out of the usage listing

  bool takes_argument() const { return !hint.empty(); }
  // The name errors report: the long name when there is one.
  std::string_view name() const { return long_name.empty() ? short_name : long_name; }
};

// What scan() found: per option of the table (same index), every argument it
// was given ("" for a flag), in command-line order.
struct Matches {
  std::span<const OptionDef> defs;
  std::vector<std::vector<std::string>> values;
  std::vector<std::string> free;

  // By short or long name; the name must be in the table.
  bool present(std::string_view name) const;
  std::optional<std::string> value(std::string_view name) const;  // the first
  std::vector<std::string> values_of(std::string_view name) const;
};

// Errors, first found first: while scanning left to right "Unrecognized
// option: '{}'", "Argument to option '{}' missing", "Option '{}' does not
// take an argument"; then, in table order, "Option '{}' given more than once".
std::variant<Matches, std::string> scan(std::span<const OptionDef> defs, std::span<const std::string> args);

// The option listing: one entry per visible option, its names and hint on
// the left, the help text from column 24 (continuation lines there too).
std::string usage_options(std::span<const OptionDef> defs);

}  // namespace vorl::runner::args
