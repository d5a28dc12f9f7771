// Option scanning and the option listing of the usage text.
#include "args.hpp"

#include <stdexcept>

#include "text.hpp"

namespace vorl::runner::args {
namespace {

// Comparison is exact and case-sensitive, and the first matching table row wins. The length test
// keeps an empty `name` from matching the empty `short_name` of a long-only option. A one-byte
// `name` is compared with the long names as well.
std::optional<std::size_t> find(std::span<const OptionDef> defs, std::string_view name) {
  for (std::size_t i = 0; i < defs.size(); ++i) {
    if ((name.size() == 1 && defs[i].short_name == name) || defs[i].long_name == name) return i;
  }
  return std::nullopt;
}

// Serves the Matches accessors, where an unknown name is a mistake in the calling code and so
// throws. Names typed by the user go through find() in scan(), which turns a miss into an error
// text instead.
std::size_t index_of(std::span<const OptionDef> defs, std::string_view name) {
  if (auto i = find(defs, name)) return *i;
  throw std::logic_error("option not in the table: " + std::string(name));
}

// The bytes of the character starting at `at`: a UTF-8 lead byte and the
// continuation bytes that follow it (one byte when it is not a lead byte).
std::size_t char_length(std::string_view s, std::size_t at) {
  const auto lead = static_cast<unsigned char>(s[at]);
  // The lead byte announces the length: 0xC3 gives 2 and 0xE2 gives 3. The loop below may stop
  // sooner, at the end of the text or at a byte that is no continuation, so a cut-off character
  // yields just the bytes that are there.
  const std::size_t want = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  std::size_t n = 1;
  while (n < want && at + n < s.size() && (static_cast<unsigned char>(s[at + n]) & 0xC0) == 0x80) ++n;
  return n;
}

std::string quoted_name(std::string_view text, std::string_view name) {
  std::string out(text);
  out += " '";
  out += name;
  out += "'";
  return out;
}

}  // namespace

bool Matches::present(std::string_view name) const { return !values[index_of(defs, name)].empty(); }

// A flag that was given yields "", which differs from nullopt for an option that was not given.
std::optional<std::string> Matches::value(std::string_view name) const {
  const auto& v = values[index_of(defs, name)];
  if (v.empty()) return std::nullopt;
  return v.front();
}

std::vector<std::string> Matches::values_of(std::string_view name) const { return values[index_of(defs, name)]; }

std::variant<Matches, std::string> scan(std::span<const OptionDef> defs, std::span<const std::string> args) {
  // Row `id` of the table owns `values[id]`, so both must keep the same size and order. `defs` is
  // stored as a span, so the table has to outlive the Matches.
  Matches m{defs, std::vector<std::vector<std::string>>(defs.size()), {}};
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--") {
      // The inner loop advances the same `i`, so the remaining words become free arguments even
      // when they start with a dash.
      for (++i; i < args.size(); ++i) m.free.push_back(args[i]);
      break;
    }
    // Words shorter than two bytes stop here, so the cluster further down has at least one letter.
    if (arg.size() < 2 || arg[0] != '-') {
      m.free.emplace_back(arg);
      continue;
    }
    if (arg.starts_with("--")) {
      std::string_view name = arg.substr(2);
      std::optional<std::string> attached;
      // Splitting at the first "=" keeps later ones in the value: "--a1=b=c" gives the name "a1"
      // and the value "b=c". "--name=" attaches an empty value, which still counts as given.
      if (const auto eq = name.find('='); eq != std::string_view::npos) {
        attached = std::string(name.substr(eq + 1));
        name = name.substr(0, eq);
      }
      // The length test rejects "--q", since find() would otherwise accept it as the short name
      // "q".
      const auto id = name.size() > 1 ? find(defs, name) : std::nullopt;
      if (!id) return "Unrecognized option: '" + std::string(name) + "'";
      const OptionDef& def = defs[*id];
      if (!def.takes_argument()) {
        if (attached) return quoted_name("Option", def.name()) + " does not take an argument";
        m.values[*id].emplace_back();
      } else if (attached) {
        m.values[*id].push_back(*attached);
      } else if (i + 1 < args.size()) {
        // The next word is taken whatever it looks like, even "--" or another option, and stepping
        // `i` keeps it from being scanned again.
        m.values[*id].push_back(args[++i]);
      } else {
        return quoted_name("Argument to option", def.name()) + " missing";
      }
      continue;
    }
    // A cluster of short options; the first one that takes an argument takes
    // the rest of the word (after an optional "="), or the next word.
    const std::string_view cluster = arg.substr(1);
    for (std::size_t j = 0; j < cluster.size(); ++j) {
      const std::string_view name = cluster.substr(j, 1);
      const auto id = find(defs, name);
      if (!id) return "Unrecognized option: '" + text::utf8_lossy(cluster.substr(j, char_length(cluster, j))) + "'";
      const OptionDef& def = defs[*id];
      if (!def.takes_argument()) {
        m.values[*id].emplace_back();
        continue;
      }
      std::string_view rest = cluster.substr(j + 1);
      if (rest.starts_with('=')) rest.remove_prefix(1);
      // This asks whether anything followed the letter, not whether `rest` is empty: "-n="
      // therefore stores an empty value instead of taking the next word.
      if (j + 1 < cluster.size()) {
        m.values[*id].emplace_back(rest);
      } else if (i + 1 < args.size()) {
        m.values[*id].push_back(args[++i]);
      } else {
        return quoted_name("Argument to option", def.name()) + " missing";
      }
      break;
    }
  }
  for (std::size_t id = 0; id < defs.size(); ++id) {
    // Short and long spellings share one list, so "-q --quiet" counts as two uses of a single
    // option.
    if (!defs[id].multi && m.values[id].size() > 1) {
      return quoted_name("Option", defs[id].name()) + " given more than once";
    }
  }
  return m;
}

std::string usage_options(std::span<const OptionDef> defs) {
  constexpr std::size_t kHelpColumn = 24;
  std::string out;
  for (const OptionDef& def : defs) {
    if (def.hidden) continue;
    std::string left = "    ";
    // Four blanks stand in for "-x, " when there is no short name, so the long names line up.
    left += def.short_name.empty() ? "    " : "-" + std::string(def.short_name) + (def.long_name.empty() ? "" : ", ");
    if (!def.long_name.empty()) left += "--" + std::string(def.long_name);
    if (def.takes_argument()) left += " " + std::string(def.hint);
    out += left;
    // A left part of 23 bytes gets one blank before the help text; at 24 or more the help starts
    // on a line of its own.
    if (left.size() < kHelpColumn) out.append(kHelpColumn - left.size(), ' ');
    else out += "\n" + std::string(kHelpColumn, ' ');
    // Help lines after the first keep a two-blank indent when they had one,
    // so lists inside a help text stay visibly nested.
    std::string_view help = def.help;
    bool first = true;
    while (true) {
      const auto nl = help.find('\n');
      std::string_view line = help.substr(0, nl);
      if (!first) {
        const bool indented = line.starts_with(' ');
        while (line.starts_with(' ')) line.remove_prefix(1);
        if (!line.empty()) out += std::string(kHelpColumn, ' ') + (indented ? "  " : "");
      }
      out += line;
      out += '\n';
      first = false;
      // An empty help text still passes through once and so ends its entry with a line end.
      if (nl == std::string_view::npos) break;
      help.remove_prefix(nl + 1);
    }
  }
  return out;
}

}  // namespace vorl::runner::args
