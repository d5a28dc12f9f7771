// Result rules. The three-line messages for an unexpected abort message put
// the two quoted texts under each other, labels right-aligned.
#include "result.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

#include "text.hpp"
#include "vorl/platform/panic/panic.hpp"

namespace vorl::runner {
namespace {

// What a test function did is reduced to a payload and then judged. call_catching runs the
// function and returns an empty optional for a normal end, or else the text or type name it ended
// with. calc_result holds such a payload against the test's should_panic setting and applies the
// time limit last. The visitor for that setting is put together by Overload, which inherits the
// call operators of several lambdas.
template <class... Fs>
struct Overload : Fs... {
  using Fs::operator()...;
};
// Lets Overload{...} work out Fs from the lambdas in its braces, whose types cannot be written
// down.
template <class... Fs>
Overload(Fs...) -> Overload<Fs...>;

// Gives a useful name only while an exception is being handled, so it has to be called from inside
// a catch block.
std::string current_exception_type_name() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "unknown";
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter. If it fails,
  // the raw type name is used.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type->name(), nullptr, nullptr, &status),
                                                   std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(type->name());
}

// A time exactly at the limit does not exceed it, and a test type without limits never does.
bool exceeds_critical(const TestDesc& desc, const TestTimeOptions& options, std::chrono::nanoseconds time) {
  const auto limits = thresholds_for(options, desc.test_type);
  return limits && time > limits->critical;
}

result::FailedMsg did_not_abort(const TestDesc& desc) {
  std::string message = "test did not abort as expected";
  // With a known position the message ends like "as expected at a.cpp:3:14"; without one it stops
  // after "expected".
  if (!desc.source_file.empty()) {
    message += " at " + std::string(desc.source_file) + ":" + std::to_string(desc.start_line) + ":" +
               std::to_string(desc.start_col);
  }
  return {message};
}

}  // namespace

TestResult calc_result(const TestDesc& desc, const std::optional<AbortPayload>& payload,
                       const std::optional<TestTimeOptions>& time_options,
                       std::optional<std::chrono::nanoseconds> exec_time) {
  TestResult result = std::visit(
      Overload{
          [&](const should_panic::No&) -> TestResult {
            if (payload) return result::Failed{};
            return result::Ok{};
          },
          [&](const should_panic::Yes&) -> TestResult {
            if (payload) return result::Ok{};
            return did_not_abort(desc);
          },
          [&](const should_panic::YesWithMessage& expected) -> TestResult {
            if (!payload) return did_not_abort(desc);
            if (const auto* text = std::get_if<abort_payload::Text>(&*payload)) {
              // A case-sensitive match anywhere in the message is enough: "wake-up" is found in
              // "lost wake-up".
              if (text->message.find(expected.text) != std::string::npos) return result::Ok{};
              return result::FailedMsg{"abort message did not contain the expected text\n"
                                       "      abort message: " +
                                       text::quoted(text->message) +
                                       "\n"
                                       " expected substring: " +
                                       text::quoted(expected.text)};
            }
            // Text has been dealt with above, so this must be Opaque; std::get would throw for any
            // other alternative.
            const auto& opaque = std::get<abort_payload::Opaque>(*payload);
            return result::FailedMsg{"expected an abort with a text message,\n"
                                     " found a value of type `" +
                                     opaque.type_name +
                                     "`\n"
                                     " expected substring: " +
                                     text::quoted(expected.text)};
          },
      },
      desc.should_panic);
  // Failures leave before the time check, so a slow failing test keeps its own result and message.
  if (!std::holds_alternative<result::Ok>(result)) return result;
  if (time_options && time_options->error_on_excess && exec_time &&
      exceeds_critical(desc, *time_options, *exec_time)) {
    return result::TimedFail{};
  }
  return result;
}

std::optional<AbortPayload> call_catching(TestFn fn) {
  try {
    TestFnResult returned = fn();
    // A returned message counts as an abort with that text, just like a thrown one, so it also
    // satisfies a should_panic test.
    if (returned) return abort_payload::Text{std::move(*returned)};
    return std::nullopt;
  } catch (const Panic& panic) {
    abort_payload::Text text{panic.message};
    // The origin stays unset when the panic names no file.
    if (panic.location.file != nullptr && *panic.location.file != '\0') {
      text.origin = abort_payload::Origin{panic.location.file, panic.location.line, panic.location.col};
    }
    return text;
  } catch (const std::exception& e) {
    return abort_payload::Text{e.what()};
  } catch (const char* message) {
    // A null pointer carries no text: reported as a value of its type.
    if (message == nullptr) return abort_payload::Opaque{"const char*"};
    return abort_payload::Text{message};
  } catch (const std::string& message) {
    return abort_payload::Text{message};
  } catch (...) {
    return abort_payload::Opaque{current_exception_type_name()};
  }
}

// Nothing forces a new result alternative to be considered here: unless it is added, it counts as
// no failure.
bool is_failure(const TestResult& result) {
  return std::holds_alternative<result::Failed>(result) || std::holds_alternative<result::FailedMsg>(result) ||
         std::holds_alternative<result::TimedFail>(result);
}

}  // namespace vorl::runner
