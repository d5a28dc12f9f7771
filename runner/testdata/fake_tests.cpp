// The fake tests. Each writes a little through std::cout / std::cerr so that
// capture shows in the reports; names are chosen so that filters can pick
// the cases a golden test needs.
#include "fake_tests.hpp"

#include <iostream>
#include <stdexcept>
#include <string>

namespace vorl::runner::fake {
namespace {

// Supplies test bodies that end in different ways: a plain return, a returned error text, a thrown
// exception or a thrown int. Each body is paired with a constant descriptor that holds its
// registered name, source position and expected outcome, and the descriptors' addresses are
// gathered in one array that fake_table hands out. Only the function pointer ties a body to its
// descriptor, so an expectation such as should_panic must be changed together with what the body
// throws.
TestFnResult alpha_passes() {
  std::cout << "alpha says hello\n";
  return std::nullopt;
}

TestFnResult beta_fails() {
  std::cout << "beta line 1\n";
  std::cerr << "beta to stderr\n";
  throw std::runtime_error("beta broke: expected 1, got 2");
}

TestFnResult delta_passes_quietly() { return std::nullopt; }

// Fails by returning a text instead of throwing. The output has no final newline, so anything
// printed straight after it would join the same line.
TestFnResult epsilon_returns_error() {
  std::cout << "epsilon is about to fail";
  return std::string("epsilon returned an error");
}

// kGamma marks this entry as ignored, so the body is reached only if that mark is not honoured,
// and the throw then makes the mistake visible.
TestFnResult gamma_ignored() { throw std::logic_error("an ignored test must not run"); }

TestFnResult odd_output() {
  // The NUL is inserted as a one-character std::string because streaming a char pointer stops at
  // the first NUL, which would cut off the rest of that literal. The last line has no newline and
  // ends in an open CDATA marker, while an earlier one holds the "]]>" that would close such a
  // section.
  std::cout << "amp & lt < gt > quote \" apos '\n"
            << "cdata end ]]> and pi <?xml?>\n"
            << "\x1b[31mred\x1b[0m form feed \f bell \a nul " << std::string(1, '\0') << " del \x7f\n"
            << "bad utf-8: \xff\xfe \xc3( \xed\xa0\x80 truncated \xe2\x82\n"
            << "good utf-8: \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\n"
            << "tab\there, carriage return\r\n"
            << "ends a line with <![CDATA[\n"
            << "last line <![CDATA[";
  // The message itself spans two lines and ends in a control character, so the failure text needs
  // the same care as the captured output.
  throw std::runtime_error("odd message with & < > \" and\na second line\x01");
}

TestFnResult expected_abort() { throw std::runtime_error("went wrong as planned"); }

TestFnResult expected_message() { throw std::runtime_error("arithmetic overflow in counter"); }

// "underflow" does not contain "overflow", the text kWrong expects, so this body throws but with
// the wrong message.
TestFnResult wrong_message() { throw std::runtime_error("arithmetic underflow in counter"); }

// An int is not a std::exception and has no what(), so there is no message to compare with the
// "overflow" that kNonText asks for.
TestFnResult non_text_abort() { throw 42; }

TestFnResult no_abort() { return std::nullopt; }

constexpr std::string_view kFile = "runner/testdata/fake_tests.cpp";

// Positions are literals and do not follow the functions when they move. The end column is
// exclusive: alpha_passes has 12 characters, so 14 + 12 = 26. Designated initializers must keep
// the order in which the fields are declared.
const TestDescAndFn kAlpha{{.name = "fake::alpha_passes", .source_file = kFile, .start_line = 14, .start_col = 14,
                            .end_line = 14, .end_col = 26, .test_type = TestType::UnitTest},
                           &alpha_passes};
const TestDescAndFn kBeta{{.name = "fake::beta_fails", .source_file = kFile, .start_line = 19, .start_col = 14,
                           .end_line = 19, .end_col = 24, .test_type = TestType::UnitTest},
                          &beta_fails};
const TestDescAndFn kDelta{{.name = "fake::delta_passes_quietly", .source_file = kFile, .start_line = 25,
                            .start_col = 14, .end_line = 25, .end_col = 34, .test_type = TestType::UnitTest},
                           &delta_passes_quietly};
const TestDescAndFn kEpsilon{{.name = "fake::epsilon_returns_error", .source_file = kFile, .start_line = 27,
                              .start_col = 14, .end_line = 27, .end_col = 35, .test_type = TestType::UnitTest},
                             &epsilon_returns_error};
const TestDescAndFn kGamma{{.name = "fake::gamma_ignored", .ignore = true, .ignore_message = "waits for the registry",
                            .source_file = kFile, .start_line = 32, .start_col = 14, .end_line = 32, .end_col = 27,
                            .test_type = TestType::UnitTest},
                           &gamma_ignored};
// The registered name differs from the function's name on purpose of content: it carries <, & and
// a quote, which markup reports have to escape in names too.
const TestDescAndFn kOdd{{.name = "odd::output_<&\">", .source_file = kFile, .start_line = 34, .start_col = 14,
                          .end_line = 34, .end_col = 24, .test_type = TestType::UnitTest},
                         &odd_output};
const TestDescAndFn kExpected{{.name = "panics::expected_abort", .source_file = kFile, .start_line = 46,
                               .start_col = 14, .end_line = 46, .end_col = 28,
                               .should_panic = should_panic::Yes{}, .test_type = TestType::UnitTest},
                              &expected_abort};
const TestDescAndFn kMessage{{.name = "panics::expected_message", .source_file = kFile, .start_line = 48,
                              .start_col = 14, .end_line = 48, .end_col = 30,
                              .should_panic = should_panic::YesWithMessage{"overflow"},
                              .test_type = TestType::UnitTest},
                             &expected_message};
const TestDescAndFn kNoAbort{{.name = "panics::no_abort", .source_file = kFile, .start_line = 56, .start_col = 14,
                              .end_line = 56, .end_col = 22, .should_panic = should_panic::Yes{},
                              .test_type = TestType::UnitTest},
                             &no_abort};
const TestDescAndFn kNonText{{.name = "panics::non_text_abort", .source_file = kFile, .start_line = 54,
                              .start_col = 14, .end_line = 54, .end_col = 28,
                              .should_panic = should_panic::YesWithMessage{"overflow"},
                              .test_type = TestType::UnitTest},
                             &non_text_abort};
const TestDescAndFn kWrong{{.name = "panics::wrong_message", .source_file = kFile, .start_line = 52,
                            .start_col = 14, .end_line = 52, .end_col = 27,
                            .should_panic = should_panic::YesWithMessage{"overflow"},
                            .test_type = TestType::UnitTest},
                           &wrong_message};

// Kept in order of the registered names, not of the constants: kNoAbort precedes kNonText because
// '_' sorts before 'n'. A new descriptor is not part of the table until its address is inserted
// here at its sorted place.
const TestDescAndFn* const kTable[] = {&kAlpha,   &kBeta,    &kDelta,   &kEpsilon, &kGamma, &kOdd,
                                       &kExpected, &kMessage, &kNoAbort, &kNonText, &kWrong};

}  // namespace

TestTable fake_table() { return kTable; }

}  // namespace vorl::runner::fake
