// Tests of the logging layer: filter directives, line layout, span contexts,
// installation as a thread's default, and field rendering.
#include "vorl/platform/log/log.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "vorl/platform/capture/capture.hpp"

namespace demo {
// Drives the logging layer through its calls and compares whole rendered lines with expected text.
// The filter tests parse directive text and probe it with level and target pairs. The line tests
// install a collector with with_default, emit records and spans inside the callback, and read back
// what a Sink gathered through its writer. Each writer points at its sink, so a sink has to
// outlive the collector that writes to it. Ref is a value from outside the logging namespace,
// there to show that a foreign type can supply its own rendering.
struct Ref {
  std::string type;
  int index;
};
// Appends to `out` instead of replacing it, because the text before it, such as `state=`, is
// already there. The logging code never names this namespace, so the function has to stay beside
// Ref to be found through its argument. A Ref of type `State` and index 0 gives `Ref<State>(0)`.
void debug_fmt(std::string& out, const Ref& r) {
  out += "Ref<";
  out += r.type;
  out += ">(";
  out += std::to_string(r.index);
  out += ')';
}
}  // namespace demo

namespace vorl::log {
namespace {

// ---- filter directives ----------------------------------------------------

struct Probe {
  Level level;
  // May be empty, which stands for a record without a target; only the default or a bare level can
  // apply to it.
  const char* target;
  bool passes;
};

struct FilterCase {
  const char* text;
  // The most verbose level that the default and the directives still let through anywhere.
  // `vorl::rt=trace` gives Trace although other targets stay at Error, while
  // `vorl::rt=trace,vorl::rt=warn` gives Warn because the replaced directive no longer counts.
  Level max_level;
  std::vector<Probe> probes;
};

// Runs a table in which each row is one filter text with the probes that tell its reading apart
// from a near miss, such as `vorl::rtx` against a directive for `vorl::rt`.
TEST(Filter, Directives) {
  const std::vector<FilterCase> cases = {
      // Empty: the default (error) only.
      {"", Level::Error, {{Level::Error, "vorl::rt", true}, {Level::Warn, "vorl::rt", false}, {Level::Error, "", true}}},
      // A bare level applies to every target.
      {"info", Level::Info, {{Level::Info, "vorl::model", true}, {Level::Debug, "vorl::model", false}}},
      {"trace", Level::Trace, {{Level::Trace, "anything", true}}},
      // Level names are case-insensitive.
      {"InFo", Level::Info, {{Level::Info, "vorl::model", true}, {Level::Debug, "vorl::model", false}}},
      {"vorl::rt=TRACE", Level::Trace, {{Level::Trace, "vorl::rt", true}}},
      // Targets match on "::" boundaries.
      {"vorl::rt=trace",
       Level::Trace,
       {{Level::Trace, "vorl::rt", true},
        {Level::Trace, "vorl::rt::atomic", true},
        {Level::Trace, "vorl::rtx", false},
        {Level::Error, "vorl::rtx", true},
        {Level::Trace, "vorl", false},
        {Level::Warn, "vorl::model", false}}},
      // The most specific prefix wins, whatever the order of the directives.
      {"vorl::rt=trace,vorl::rt::atomic=warn",
       Level::Trace,
       {{Level::Warn, "vorl::rt::atomic", true},
        {Level::Info, "vorl::rt::atomic", false},
        {Level::Info, "vorl::rt::atomic::x", false},
        {Level::Trace, "vorl::rt::mutex", true},
        {Level::Trace, "vorl::rt::atomics", true}}},
      {"vorl::rt::atomic=warn,vorl::rt=trace",
       Level::Trace,
       {{Level::Info, "vorl::rt::atomic", false}, {Level::Trace, "vorl::rt::mutex", true}}},
      // A targeted directive may be stricter than the default.
      {"debug,vorl::rt=error",
       Level::Debug,
       {{Level::Debug, "vorl::model", true}, {Level::Warn, "vorl::rt::arc", false}, {Level::Error, "vorl::rt", true}}},
      // A bare target means trace for that target.
      {"vorl::rt", Level::Trace, {{Level::Trace, "vorl::rt::alloc", true}, {Level::Warn, "vorl::model", false}}},
      // off, bare and targeted.
      {"off", Level::Off, {{Level::Error, "vorl::rt", false}}},
      {"trace,vorl::rt=off", Level::Trace, {{Level::Error, "vorl::rt::arc", false}, {Level::Trace, "vorl::model", true}}},
      // A later directive for the same target replaces an earlier one.
      {"debug,warn", Level::Warn, {{Level::Warn, "x", true}, {Level::Info, "x", false}}},
      {"vorl::rt=trace,vorl::rt=warn", Level::Warn, {{Level::Info, "vorl::rt", false}, {Level::Warn, "vorl::rt", true}}},
      // Bad directives are skipped, the rest still apply.
      {"vorl::rt=bogus,info", Level::Info, {{Level::Debug, "vorl::rt", false}, {Level::Info, "vorl::rt", true}}},
      {"=debug,vorl::rt=debug=trace,vorl:rt=trace,vorl::=trace,::vorl=trace,a b=trace,[span]",
       Level::Error,
       {{Level::Warn, "vorl::rt", false}, {Level::Warn, "", false}}},
      {"nonsense!,vorl::model=info", Level::Info, {{Level::Info, "vorl::model", true}, {Level::Error, "nonsense!", true}}},
      // Blanks around directives and empty directives are ignored.
      {" vorl::rt = debug ,, info ,",
       Level::Debug,
       {{Level::Debug, "vorl::rt::notify", true}, {Level::Trace, "vorl::rt", false}, {Level::Info, "x", true}}},
  };
  for (const FilterCase& c : cases) {
    // Error is the fallback in every row, so a target that no directive covers passes Error and
    // blocks Warn.
    const Filter f = parse_filter(c.text, Level::Error);
    EXPECT_EQ(f.max_level, c.max_level) << '"' << c.text << '"';
    for (const Probe& p : c.probes) {
      // The message names text, level and target, since a failure inside this loop would otherwise
      // not show which row broke.
      EXPECT_EQ(f.enabled(p.level, p.target), p.passes)
          << '"' << c.text << "\" level " << level_label(p.level) << " target " << p.target;
    }
  }
}

// Tens of thousands of directives, each target given twice: one directive per
// target, in first-seen order, with the later level.
TEST(Filter, ManyDirectivesKeepOnePerTargetWithTheLastLevel) {
  // Two passes over 50000 targets make a text of 100000 directives, large enough for a search
  // through all earlier targets on each new one to be felt.
  constexpr int kTargets = 50000;
  std::string text;
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < kTargets; ++i) {
      // The first pass gives each target info. The second overrides it, with trace for even
      // numbers and off for odd ones, so no target should be left at info.
      text += "t" + std::to_string(i) + (pass == 0 ? "=info," : i % 2 == 0 ? "=trace," : "=off,");
    }
  }
  const Filter f = parse_filter(text, Level::Error);
  // 50000 and not 100000: the second directive for a target must update the first one, not add
  // another.
  ASSERT_EQ(f.directives.size(), static_cast<std::size_t>(kTargets));
  EXPECT_EQ(f.directives.front().target, "t0");
  EXPECT_EQ(f.directives.back().target, "t" + std::to_string(kTargets - 1));
  // 4 is even, so t4 ended at trace, and `t4::x` falls under it across the `::` boundary.
  EXPECT_TRUE(f.enabled(Level::Trace, "t4::x"));
  // 49999 is odd, so its last level is off, which blocks even Error although the default would
  // pass it.
  EXPECT_FALSE(f.enabled(Level::Error, "t49999"));
  // The even targets hold trace, and one such target is enough to raise the maximum.
  EXPECT_EQ(f.max_level, Level::Trace);
}

// With no directives in the text, both the verdicts and max_level have to come from the level
// passed in, here Info and not Error.
TEST(Filter, DefaultLevelIsTheCallers) {
  const Filter f = parse_filter("", Level::Info);
  EXPECT_TRUE(f.enabled(Level::Info, "x"));
  EXPECT_FALSE(f.enabled(Level::Debug, "x"));
  EXPECT_EQ(f.max_level, Level::Info);
  // A bare level in the text overrides it.
  EXPECT_FALSE(parse_filter("error", Level::Info).enabled(Level::Warn, "x"));
}

TEST(Filter, FromEnvironment) {
  // The environment belongs to the whole process, so the test keeps to a name of its own and
  // unsets it at the end.
  constexpr const char* var = "VORL_LOG_FILTER_TEST_VAR";
  struct Case {
    const char* value;  // null: unset
    // Whether Info passes for `vorl::model`. False means that only the default, Error, is in
    // force.
    bool info_passes;
  };
  // The last three rows carry a well-formed `info` ahead of the bad bytes. It must not take
  // effect: invalid UTF-8 discards the whole value, whereas a merely unknown directive is skipped
  // alone.
  const Case cases[] = {
      {nullptr, false},
      {"", false},
      {"info", true},
      {"vorl::rt=trace,\xC3\xA9,info", true},  // valid UTF-8; the bare "é" is skipped
      {"info\xFF", false},                     // not UTF-8: as if unset
      {"info,\xC0\xAF", false},                // overlong form
      {"info,\xED\xA0\x80", false},            // surrogate
      {"info,\xE2\x82", false},                // truncated sequence
  };
  for (const Case& c : cases) {
    // Unset and empty are separate states of a variable, and setenv needs a real string, so null
    // takes its own path. Unsetting also clears what an earlier row left behind.
    if (c.value == nullptr) {
      ::unsetenv(var);
    } else {
      ::setenv(var, c.value, 1);
    }
    const Filter f = filter_from_env(var, Level::Error);
    EXPECT_EQ(f.enabled(Level::Info, "vorl::model"), c.info_passes) << (c.value ? c.value : "(unset)");
    // Holds in every row, because the default passes Error and no row turns it off.
    EXPECT_TRUE(f.enabled(Level::Error, "vorl::model"));
  }
  ::unsetenv(var);
}

// ---- lines ----------------------------------------------------------------

struct Sink {
  // One element per call of the writer, with the closing newline included, so a line split over
  // two calls would show up as two elements.
  std::vector<std::string> lines;
  // The returned function captures `this`. The sink must therefore stay where it is while a
  // collector can still write.
  Collector::Writer writer() {
    // Builds an owned string from the view, so nothing here depends on how long the collector
    // keeps its buffer.
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
};

TEST(Lines, LevelLabels) {
  Sink sink;
  // Trace lets all five levels through, so each label gets a line.
  Collector c(parse_filter("trace", Level::Error), sink.writer());
  with_default(c, [] {
    VORL_LOG_EVENT(Level::Error, "t", "m");
    VORL_LOG_EVENT(Level::Warn, "t", "m");
    VORL_LOG_EVENT(Level::Info, "t", "m");
    VORL_LOG_EVENT(Level::Debug, "t", "m");
    VORL_LOG_EVENT(Level::Trace, "t", "m");
  });
  // Labels are filled on the left to five characters, which is why WARN and INFO begin with a
  // blank and the targets line up.
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"ERROR t: m\n", " WARN t: m\n", " INFO t: m\n", "DEBUG t: m\n",
                                                  "TRACE t: m\n"}));
}

TEST(Lines, RecordsWithoutSpans) {
  Sink sink;
  Collector c(parse_filter("trace", Level::Error), sink.writer());
  with_default(c, [] {
    VORL_LOG_EVENT_ROOT(Level::Info, "vorl::model", "Completed in 1 iterations");
    VORL_LOG_EVENT(Level::Trace, "vorl::rt::arc", "Arc::ref_inc", field("state", demo::Ref{"State", 0}),
                   field("ref_cnt", 2));
    // An empty message keeps the colon and blank after the target, so the line ends in `: ` before
    // its newline.
    VORL_LOG_EVENT(Level::Info, "vorl::model", "");
  });
  EXPECT_EQ(sink.lines, (std::vector<std::string>{
                            " INFO vorl::model: Completed in 1 iterations\n",
                            "TRACE vorl::rt::arc: Arc::ref_inc state=Ref<State>(0) ref_cnt=2\n",
                            " INFO vorl::model: \n",
                        }));
}

// The context is printed from the outermost span inwards, joined by colons, ahead of the target.
// Fields of a span go in braces, fields of the record follow its message.
TEST(Lines, NestedSpans) {
  Sink sink;
  Collector c(parse_filter("trace", Level::Error), sink.writer());
  with_default(c, [] {
    // A field called `message` gets no special treatment in a span; it prints as `message=1`. The
    // Entered object takes a temporary span, and the span stays entered until the object goes out
    // of scope.
    Entered iter(span(Level::Info, "vorl::model", "iter", Parent::current(), field("message", 1)));
    Entered thread(span(Level::Info, "vorl::rt", "thread", Parent::current(), field("id", 0)));
    VORL_LOG_EVENT(Level::Info, "vorl::rt::execution", "~~~~~~~~ THREAD 1 ~~~~~~~~");
    // A span without fields, and one with several.
    Entered bare(span(Level::Trace, "t", "bare", Parent::current()));
    // Strings print without quotes, so `x y` appears with its blank as it is. The span before this
    // one has no fields and prints no empty braces.
    Entered two(span(Level::Trace, "t", "two", Parent::current(), field("a", true), field("b", "x y")));
    VORL_LOG_EVENT(Level::Debug, "t", "m", field("k", -3));
    // A root record ignores the entered spans.
    VORL_LOG_EVENT_ROOT(Level::Info, "t", "root");
  });
  EXPECT_EQ(sink.lines, (std::vector<std::string>{
                            " INFO iter{message=1}:thread{id=0}: vorl::rt::execution: ~~~~~~~~ THREAD 1 ~~~~~~~~\n",
                            "DEBUG iter{message=1}:thread{id=0}:bare:two{a=true b=x y}: t: m k=-3\n",
                            " INFO t: root\n",
                        }));
}

// The context of a line follows the parent links of the innermost entered span, not the stack of
// entered spans. Each record below would read differently if the stack were printed.
TEST(Lines, ExplicitAndNoParents) {
  Sink sink;
  Collector c(parse_filter("trace", Level::Error), sink.writer());
  with_default(c, [&] {
    const Span outer = span(Level::Info, "t", "outer", Parent::current());
    // Created before `outer` is entered, so its current parent is nothing and it is a root. That
    // is why the second line starts with `other` and not with `outer:other`.
    const Span other = span(Level::Info, "t", "other", Parent::current());
    Entered in_outer(outer);
    // Created inside `outer` but with no parent.
    const Span lone = span(Level::Info, "t", "lone", Parent::none());
    // Created inside `outer` but under `other`, which is not entered.
    const Span under_other = span(Level::Info, "t", "child", Parent::of(other));
    {
      // Both `outer` and `lone` are entered now, yet the line shows `lone` alone because it has no
      // parent.
      Entered e(lone);
      VORL_LOG_EVENT(Level::Info, "t", "a");
    }
    {
      Entered e(under_other);
      VORL_LOG_EVENT(Level::Info, "t", "b");
    }
    VORL_LOG_EVENT(Level::Info, "t", "c");
    // Compares the identity of the span data and not its name: leaving the two inner scopes has to
    // bring back this very span.
    EXPECT_EQ(current_span().data(), outer.data());
  });
  EXPECT_EQ(sink.lines, (std::vector<std::string>{" INFO lone: t: a\n", " INFO other:child: t: b\n",
                                                  " INFO outer: t: c\n"}));
}

TEST(Lines, FilteredSpansAreAbsent) {
  Sink sink;
  // `vorl::model` falls under the bare `info` and `vorl::rt` under trace, so spans of the same
  // level can pass for one target and be rejected for the other.
  Collector c(parse_filter("info,vorl::rt=trace", Level::Error), sink.writer());
  with_default(c, [&] {
    Entered outer(span(Level::Info, "vorl::model", "outer", Parent::current()));
    // Trace exceeds the info that applies to `vorl::model`, so the call returns a disabled span.
    const Span hidden = span(Level::Trace, "vorl::model", "hidden", Parent::current());
    EXPECT_FALSE(hidden.is_enabled());
    // Entering a disabled span must leave the context alone; the record after it still shows
    // `outer`.
    Entered in_hidden(hidden);
    VORL_LOG_EVENT(Level::Trace, "vorl::rt", "a");
    // The current span is still `outer`, so a child hangs under it.
    Entered inner(span(Level::Trace, "vorl::rt", "inner", Parent::current()));
    VORL_LOG_EVENT(Level::Trace, "vorl::rt", "b");
    // An explicit disabled parent leaves a span at the root.
    Entered orphan(span(Level::Trace, "vorl::rt", "orphan", Parent::of(hidden)));
    // `outer` and `inner` are still entered here, but the line shows only `orphan`: a disabled
    // explicit parent does not fall back to the current span.
    VORL_LOG_EVENT(Level::Trace, "vorl::rt", "c");
  });
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"TRACE outer: vorl::rt: a\n", "TRACE outer:inner: vorl::rt: b\n",
                                                  "TRACE orphan: vorl::rt: c\n"}));
}

// Calls enter and exit by hand, because Entered objects leave in reverse order of construction and
// could not produce the out-of-order exits tested here.
TEST(Lines, ExitRemovesTheInnermostOccurrence) {
  Sink sink;
  Collector c(parse_filter("trace", Level::Error), sink.writer());
  with_default(c, [&] {
    const Span a = span(Level::Info, "t", "a", Parent::none());
    const Span b = span(Level::Info, "t", "b", Parent::none());
    a.enter();
    b.enter();
    // The same span may be entered twice; the stack is now a b a.
    a.enter();
    a.exit();  // stack: a b
    // Prints `b` alone: it is the innermost entered span, and the `a` below it on the stack is not
    // its parent.
    VORL_LOG_EVENT(Level::Info, "t", "1");
    a.exit();  // not on top; stack: b
    VORL_LOG_EVENT(Level::Info, "t", "2");
    a.exit();  // not entered: nothing happens
    VORL_LOG_EVENT(Level::Info, "t", "3");
    b.exit();
    VORL_LOG_EVENT(Level::Info, "t", "4");
    EXPECT_FALSE(current_span().is_enabled());
  });
  EXPECT_EQ(sink.lines,
            (std::vector<std::string>{" INFO b: t: 1\n", " INFO b: t: 2\n", " INFO b: t: 3\n", " INFO t: 4\n"}));
}

TEST(Lines, SpansOutliveTheirScopes) {
  Sink sink;
  Collector c(parse_filter("trace", Level::Error), sink.writer());
  with_default(c, [&] {
    // Declared outside the block so that it survives `parent`; the child alone has to keep the
    // parent's name and fields available.
    Span child;
    {
      const Span parent = span(Level::Info, "t", "parent", Parent::none(), field("n", 7));
      child = span(Level::Info, "t", "child", Parent::of(parent));
    }
    // The parent's handle is gone by now, yet the line still shows `parent{n=7}`.
    Entered e(child);
    VORL_LOG_EVENT(Level::Info, "t", "m");
  });
  EXPECT_EQ(sink.lines, (std::vector<std::string>{" INFO parent{n=7}:child: t: m\n"}));
}

// ---- filtering cost -------------------------------------------------------

TEST(Filtering, RejectedRecordsEvaluateNothing) {
  int evaluated = 0;
  // Counts its own calls, which reveals whether the macro evaluated the field arguments of a
  // record.
  auto value = [&] {
    ++evaluated;
    return 1;
  };
  Sink sink;
  // No collector at all.
  VORL_LOG_EVENT(Level::Error, "vorl::rt", "m", field("v", value()));
  EXPECT_FALSE(span(Level::Error, "vorl::rt", "s", Parent::current()).is_enabled());

  // Debug and less verbose records pass for `vorl::rt` and the targets under it; others need
  // Error.
  Collector c(parse_filter("vorl::rt=debug", Level::Error), sink.writer());
  with_default(c, [&] {
    // Rejected by the directive, as Trace is more verbose than debug. The next record is rejected
    // by the default instead, so both ways of refusal are covered.
    VORL_LOG_EVENT(Level::Trace, "vorl::rt::atomic", "m", field("v", value()));
    VORL_LOG_EVENT_ROOT(Level::Info, "vorl::model", "m", field("v", value()));
    EXPECT_EQ(evaluated, 0);
    VORL_LOG_EVENT(Level::Debug, "vorl::rt::atomic", "m", field("v", value()));
    // Exactly one evaluation for an accepted record; a macro that expanded its arguments twice
    // would give 2.
    EXPECT_EQ(evaluated, 1);
  });
  EXPECT_EQ(sink.lines, (std::vector<std::string>{"DEBUG vorl::rt::atomic: m v=1\n"}));
}

// ---- installation ---------------------------------------------------------

TEST(WithDefault, NestsAndRestores) {
  // Separate sinks show which of the two collectors received a record.
  Sink outer_sink, inner_sink;
  Collector outer(parse_filter("info", Level::Error), outer_sink.writer());
  Collector inner(parse_filter("info", Level::Error), inner_sink.writer());
  EXPECT_EQ(current_collector(), nullptr);
  with_default(outer, [&] {
    Entered s(span(Level::Info, "t", "outer_span", Parent::current()));
    with_default(inner, [&] {
      EXPECT_EQ(current_collector(), &inner);
      // The outer collector's entered spans are not this collector's context.
      VORL_LOG_EVENT(Level::Info, "t", "in");
    });
    EXPECT_EQ(current_collector(), &outer);
    // The span entered before the inner call is the context again, so this line carries
    // `outer_span`.
    VORL_LOG_EVENT(Level::Info, "t", "out");
  });
  EXPECT_EQ(current_collector(), nullptr);
  EXPECT_EQ(inner_sink.lines, (std::vector<std::string>{" INFO t: in\n"}));
  EXPECT_EQ(outer_sink.lines, (std::vector<std::string>{" INFO outer_span: t: out\n"}));
}

TEST(WithDefault, RestoresOnException) {
  Sink outer_sink, inner_sink;
  Collector outer(parse_filter("info", Level::Error), outer_sink.writer());
  Collector inner(parse_filter("info", Level::Error), inner_sink.writer());
  with_default(outer, [&] {
    // The throw is caught inside the outer call, so the next check sees the state right after
    // unwinding: the outer collector, not none.
    EXPECT_THROW(with_default(inner, [] { throw std::runtime_error("boom"); }), std::runtime_error);
    EXPECT_EQ(current_collector(), &outer);
  });
  // Throws an int, so restoring cannot rest on a handler for std::exception.
  EXPECT_THROW(with_default(outer, [] { throw 7; }), int);
  EXPECT_EQ(current_collector(), nullptr);
}

TEST(WithDefault, ThreadsKeepTheirOutputApart) {
  constexpr int records = 200;
  // Both threads meet here after installing their collectors and entering their spans, so the two
  // installations are in force at once when the records start.
  std::barrier start(2);
  auto run = [&](Sink& sink, int id) {
    Collector c(parse_filter("info", Level::Error), sink.writer());
    with_default(c, [&] {
      Entered s(span(Level::Info, "vorl::model", "thread", Parent::current(), field("id", id)));
      start.arrive_and_wait();
      for (int i = 0; i < records; ++i) VORL_LOG_EVENT(Level::Info, "vorl::model", "record", field("i", i));
    });
  };
  Sink sinks[2];
  // std::thread copies its arguments, and `run` takes a Sink&, so the sink has to be passed
  // through std::ref.
  std::thread t0(run, std::ref(sinks[0]), 0);
  std::thread t1(run, std::ref(sinks[1]), 1);
  // The sinks are filled without a lock. Both joins must come before the first read of their
  // lines.
  t0.join();
  t1.join();
  for (int id = 0; id < 2; ++id) {
    // ASSERT stops the test on a wrong count, so the loop below cannot index past the end.
    ASSERT_EQ(sinks[id].lines.size(), static_cast<std::size_t>(records));
    for (int i = 0; i < records; ++i) {
      EXPECT_EQ(sinks[id].lines[i],
                " INFO thread{id=" + std::to_string(id) + "}: vorl::model: record i=" + std::to_string(i) + "\n");
    }
  }
  // The calls were made on the other threads, so this one has no collector.
  EXPECT_EQ(current_collector(), nullptr);
}

TEST(WithDefault, DefaultWriterIsTheCapturedStandardOutput) {
  auto buffer = std::make_shared<capture::Buffer>();
  {
    capture::Scope scope(buffer);
    // No writer is given, so the lines go where standard output goes, which the scope above
    // redirects into the buffer.
    Collector c(parse_filter("info", Level::Error));
    with_default(c, [] { VORL_LOG_EVENT_ROOT(Level::Info, "vorl::model", "Completed in 3 iterations"); });
  }
  std::lock_guard lock(buffer->mutex);
  EXPECT_EQ(buffer->data, " INFO vorl::model: Completed in 3 iterations\n");
}

// ---- field values ---------------------------------------------------------

TEST(WriteValue, RendersEachKind) {
  // A generic lambda passes each value on with its own type, so the overload for that type is the
  // one tested.
  auto render = [](const auto& v) {
    std::string out;
    write_value(out, v);
    return out;
  };
  EXPECT_EQ(render(0), "0");
  // The lowest 64-bit value has no positive counterpart, so a renderer that negates first would
  // fail here.
  EXPECT_EQ(render(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(render(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  // std::uint8_t is a character type; written as text it would give one raw byte instead of the
  // digits.
  EXPECT_EQ(render(std::uint8_t{200}), "200");
  EXPECT_EQ(render(true), "true");
  EXPECT_EQ(render(false), "false");
  EXPECT_EQ(render(0.5), "0.5");
  EXPECT_EQ(render("text as is"), "text as is");
  EXPECT_EQ(render(std::string("owned")), "owned");
  EXPECT_EQ(render(std::string_view("view")), "view");
  EXPECT_EQ(render(demo::Ref{"vorl::rt::arc::State", 4}), "Ref<vorl::rt::arc::State>(4)");
  // Appends rather than replaces.
  std::string out = "x=";
  write_value(out, 12);
  EXPECT_EQ(out, "x=12");
}

}  // namespace
}  // namespace vorl::log
