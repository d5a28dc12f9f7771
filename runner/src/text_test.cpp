// Text conversions: lossy UTF-8, JSON strings, XML attributes and CDATA.
// The CDATA writer is checked by decoding its result the way an XML parser
// does, on crafted and on pseudo-random inputs.
#include "text.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vorl::runner::text {
namespace {

const std::string kFffd = "\xEF\xBF\xBD";

struct Row {
  std::string input;
  std::string expected;
  int line = __builtin_LINE();
};

TEST(RunnerText, Utf8LossyReplacesMaximalInvalidSubparts) {
  const std::vector<Row> rows = {
      {"plain ascii", "plain ascii"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"a\xFF" "b", "a" + kFffd + "b"},
      {"\xC0\xAF", kFffd + kFffd},                      // overlong lead bytes never start a sequence
      {"\xE2\x82", kFffd},                              // truncated at the end: one replacement
      {"\xE2\x82x", kFffd + "x"},                       // cut short by an ASCII byte
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},          // a surrogate is not valid
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},  // above U+10FFFF
      {"\xF0\x9F\x98", kFffd},
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},
  };
  for (const Row& row : rows) EXPECT_EQ(utf8_lossy(row.input), row.expected) << "row at line " << row.line;
}

TEST(RunnerText, JsonEscapes) {
  const std::vector<Row> rows = {
      {"say \"hi\" \\ bye", "say \\\"hi\\\" \\\\ bye"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {std::string("\0\x01\x1b\x1f\x7f", 5), "\\u0000\\u0001\\u001b\\u001f\\u007f"},
      {"caf\xC3\xA9 \xFF", "caf\xC3\xA9 " + kFffd},
      {"/ and ' stay", "/ and ' stay"},
  };
  for (const Row& row : rows) EXPECT_EQ(json_escape(row.input), row.expected) << "row at line " << row.line;
}

TEST(RunnerText, XmlAttributes) {
  const std::vector<Row> rows = {
      {"vorl_tests", "vorl_tests"},
      {"a&b<c>d\"e'f", "a&amp;b&lt;c&gt;d&quot;e'f"},
      {"two\nlines\tand\rreturn", "two&#xA;lines&#x9;and&#xD;return"},
      {"bell\a esc\x1b", "bell" + kFffd + " esc" + kFffd},
      {"\xEF\xBF\xBE", kFffd},  // U+FFFE is not an XML character
  };
  for (const Row& row : rows) EXPECT_EQ(xml_attribute(row.input), row.expected) << "row at line " << row.line;
}

TEST(RunnerText, CdataSplitsAsTheReportFormatFixes) {
  const std::vector<Row> rows = {
      {"one line", "<![CDATA[one line]]>"},
      {"a\nb", "<![CDATA[a]]>&#xA;<![CDATA[b]]>"},
      {"ends\n", "<![CDATA[ends]]>&#xA;<![CDATA[]]>"},
      {"\nstarts", "<![CDATA[]]>&#xA;<![CDATA[starts]]>"},
      {"a\n\n\nb", "<![CDATA[a]]>&#xA;&#xA;&#xA;<![CDATA[b]]>"},
      {"x]]>y", "<![CDATA[x]]]]><![CDATA[>y]]>"},
      {"<?xml?>", "<![CDATA[<]]><![CDATA[?xml?>]]>"},
      {"]]]>", "<![CDATA[]]]]]><![CDATA[>]]>"},
      // Text that itself holds "<![CDATA[" stays text, also before a line end.
      {"x<![CDATA[\ny", "<![CDATA[x<![CDATA[]]>&#xA;<![CDATA[y]]>"},
      {"tail <![CDATA[", "<![CDATA[tail <![CDATA[]]>"},
      {"bad \xFF and \x0c", "<![CDATA[bad " + kFffd + " and " + kFffd + "]]>"},
  };
  for (const Row& row : rows) EXPECT_EQ(xml_cdata(row.input), row.expected) << "row at line " << row.line;
}

// Decodes a sequence of CDATA sections and "&#xA;" references, as an XML
// parser reads the content of an element. Fails on anything else.
std::string decode_cdata(const std::string& xml) {
  std::string text;
  std::size_t i = 0;
  while (i < xml.size()) {
    if (xml.compare(i, 9, "<![CDATA[") == 0) {
      const auto end = xml.find("]]>", i + 9);
      if (end == std::string::npos) throw std::runtime_error("unterminated section");
      text += xml.substr(i + 9, end - (i + 9));
      i = end + 3;
    } else if (xml.compare(i, 5, "&#xA;") == 0) {
      text += '\n';
      i += 5;
    } else {
      throw std::runtime_error("unexpected text at " + std::to_string(i) + ": " + xml.substr(i, 20));
    }
  }
  return text;
}

TEST(RunnerText, CdataReadsBackAsTheTextForAnyInput) {
  const std::vector<std::string> crafted = {
      "", "\n", "\n\n", "]]>", "]]>]]>", "<?<?", "<![CDATA[", "<![CDATA[]]>", "<![CDATA[\n",
      "a<![CDATA[\n<![CDATA[\n", "]]]]>>", "<<??", "\n]]>\n<?\n", "]]\n>", "<\n?",
  };
  for (const std::string& input : crafted) EXPECT_EQ(decode_cdata(xml_cdata(input)), input) << input;

  // Inputs drawn from the characters that take part in the splitting.
  const std::string alphabet = "]><?![CDATA\na";
  std::mt19937 random(20240611);
  for (int round = 0; round < 20000; ++round) {
    std::string input;
    const int length = static_cast<int>(random() % 16);
    for (int i = 0; i < length; ++i) input += alphabet[random() % alphabet.size()];
    const std::string xml = xml_cdata(input);
    std::string decoded;
    EXPECT_NO_THROW(decoded = decode_cdata(xml)) << input;
    EXPECT_EQ(decoded, input) << "input \"" << input << "\" gave " << xml;
    if (decoded != input) break;
  }
}

TEST(RunnerText, ParseU64) {
  EXPECT_EQ(parse_u64("0").value, std::optional<std::uint64_t>(0));
  EXPECT_EQ(parse_u64("18446744073709551615").value, std::optional<std::uint64_t>(18446744073709551615ULL));
  EXPECT_EQ(parse_u64("18446744073709551616").error, "number too large to fit in target type");
  EXPECT_EQ(parse_u64("").error, "cannot parse integer from empty string");
  EXPECT_EQ(parse_u64("12a").error, "invalid digit found in string");
  EXPECT_EQ(parse_u64(" 1").error, "invalid digit found in string");
  EXPECT_EQ(parse_u64("-1").error, "invalid digit found in string");
}

TEST(RunnerText, Seconds) {
  using std::chrono::nanoseconds;
  EXPECT_EQ(seconds_shortest(nanoseconds(0)), "0");
  EXPECT_EQ(seconds_shortest(nanoseconds(250'000'000)), "0.25");
  EXPECT_EQ(seconds_shortest(nanoseconds(1'000'000'001)), "1.000000001");
  EXPECT_EQ(seconds_shortest(nanoseconds(3'000'000'000)), "3");
  EXPECT_EQ(seconds_fixed(nanoseconds(123'456'789), 3), "0.123s");
  EXPECT_EQ(seconds_fixed(nanoseconds(1'995'000'000), 2), "2.00s");
  EXPECT_EQ(seconds_fixed(nanoseconds(0), 2), "0.00s");
}

}  // namespace
}  // namespace vorl::runner::text
