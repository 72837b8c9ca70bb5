/*
 * Exercises Result as a holder of either a value or an error. A small digit parser supplies
 * successes and failures for the access, map, map_error and and_then checks; values that count
 * live objects and can throw on copy then test assignment between the two states. The counters and
 * the throw switch are static, so a check that uses them has to end with no live object and with
 * the switch off.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "diagnostics/result.hpp"

namespace {

enum class ParseErrc { Empty = 1, BadDigit };

const diagnostics::ErrorDomain& error_domain(ParseErrc) noexcept {
  // A function-local static is built once and lives until exit, so the returned reference stays
  // valid; the parameter goes unread because its type alone selects this overload.
  static const diagnostics::ErrorDomain domain{
      "ParseError",
      {{ParseErrc::Empty, "Empty", "empty input"}, {ParseErrc::BadDigit, "BadDigit", "bad digit"}}};
  return domain;
}

using diagnostics::Result;

// Each return converts to Result: a bare code, which takes its text from the domain table, an
// Error with its own text, or the number. For "42", v goes 0, 4, 42; for "4x" the loop stops at
// 'x'.
Result<int> parse(std::string_view s) {
  if (s.empty()) return ParseErrc::Empty;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9')
      return diagnostics::Error(ParseErrc::BadDigit, std::string("bad digit '") + c + "'");
    v = v * 10 + (c - '0');
  }
  return v;
}

TEST(DiagnosticsResult, ValueOrError) {
  auto ok = parse("42");
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok.has_value());
  EXPECT_EQ(ok.value(), 42);
  EXPECT_EQ(*ok, 42);
  EXPECT_THROW((void)ok.error(), diagnostics::BadResultAccess);

  auto bad = parse("4x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(ParseErrc::BadDigit));
  EXPECT_EQ(bad.error().to_string(), "bad digit 'x'");
  EXPECT_THROW((void)bad.value(), diagnostics::BadResultAccess);
  EXPECT_EQ(bad.value_or(-1), -1);
  EXPECT_EQ(ok.value_or(-1), 42);
}

TEST(DiagnosticsResult, ModuleEnumAsErrorAndAmbiguousTypes) {
  Result<std::string, ParseErrc> r = ParseErrc::Empty;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ParseErrc::Empty);

  // When the value and error types are alike, failure() says which one is meant.
  Result<std::string, std::string> value = std::string("fine");
  Result<std::string, std::string> error = diagnostics::failure(std::string("broken"));
  EXPECT_TRUE(value);
  EXPECT_EQ(*value, "fine");
  EXPECT_FALSE(error);
  EXPECT_EQ(error.error(), "broken");
}

TEST(DiagnosticsResult, MapAndThen) {
  auto doubled = parse("21").map([](int v) { return v * 2; });
  EXPECT_EQ(doubled.value(), 42);
  auto failed = parse("").map([](int v) { return v * 2; });
  EXPECT_TRUE(failed.error().is(ParseErrc::Empty));

  auto text = parse("").map_error([](const diagnostics::Error& e) { return e.to_string(); });
  EXPECT_EQ(text.error(), "empty input");

  // The return type is spelled out because the two returns differ, std::string and ParseErrc, and
  // a lambda cannot deduce one type from both. Here 7 > 5, so the value is seven stars.
  auto chained = parse("7").and_then([](int v) -> Result<std::string> {
    if (v > 5) return std::string(static_cast<std::size_t>(v), '*');
    return ParseErrc::BadDigit;
  });
  EXPECT_EQ(chained.value(), "*******");
  EXPECT_TRUE(parse("")
                  .and_then([](int) -> Result<std::string> { return std::string(); })
                  .error()
                  .is(ParseErrc::Empty));
}

TEST(DiagnosticsResult, MoveOnlyValues) {
  Result<std::unique_ptr<int>> r = std::make_unique<int>(5);
  // A unique_ptr cannot be copied, so value() is called on an rvalue to move the pointer out; map
  // on a temporary hands its value over the same way below.
  std::unique_ptr<int> p = std::move(r).value();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p, 5);
  auto m = Result<std::unique_ptr<int>>(std::make_unique<int>(6)).map([](std::unique_ptr<int> q) {
    return *q + 1;
  });
  EXPECT_EQ(m.value(), 7);
}

TEST(DiagnosticsResult, Void) {
  Result<void> ok;
  EXPECT_TRUE(ok);
  EXPECT_NO_THROW(ok.value());
  EXPECT_THROW((void)ok.error(), diagnostics::BadResultAccess);

  Result<void> bad = ParseErrc::Empty;
  EXPECT_FALSE(bad);
  EXPECT_THROW(bad.value(), diagnostics::BadResultAccess);
  EXPECT_TRUE(bad.error().is(ParseErrc::Empty));

  // Counts callback runs: map on the success raises it to 1, and map on the failure must leave it
  // there, which shows the callback was not called.
  int calls = 0;
  auto after = ok.map([&] { return ++calls; });
  EXPECT_EQ(after.value(), 1);
  auto skipped = bad.map([&] { return ++calls; });
  EXPECT_FALSE(skipped);
  EXPECT_EQ(calls, 1);
}

}  // namespace

namespace {

TEST(DiagnosticsResult, AnErrorIsNeverTakenForABooleanValue) {
  // Error converts to bool explicitly; a Result<bool> made from one is still a failure.
  diagnostics::Result<bool> r = diagnostics::Error(ParseErrc::Empty);
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(ParseErrc::Empty));
  diagnostics::Result<bool> v = true;
  EXPECT_TRUE(v.value());
  diagnostics::Result<bool> f = false;
  EXPECT_TRUE(f.has_value());
  EXPECT_FALSE(f.value());
}

}  // namespace

namespace {

// A value that counts how many of its kind are alive, and whose copies throw while `fail` is set;
// `NothrowMove` picks whether moving it may throw, which decides how a Result replaces an error by
// such a value.
template <bool NothrowMove>
struct Counted {
  static inline int alive = 0;
  static inline bool fail = false;
  int v = 0;
  explicit Counted(int x) : v(x) { ++alive; }
  // The throw comes before the increment, since an object whose constructor throws is never
  // destroyed and would leave alive one too high.
  Counted(const Counted& o) : v(o.v) {
    if (fail) throw std::runtime_error("copy failed");
    ++alive;
  }
  // Moves count as well, because the moved-from object still runs its destructor and lowers alive.
  Counted(Counted&& o) noexcept(NothrowMove) : v(o.v) { ++alive; }
  Counted& operator=(const Counted& o) {
    if (fail) throw std::runtime_error("copy failed");
    v = o.v;
    return *this;
  }
  Counted& operator=(Counted&& o) noexcept(NothrowMove) {
    v = o.v;
    return *this;
  }
  ~Counted() { --alive; }
};

using Held = Counted<true>;
using R = Result<Held, std::string>;

R held(bool ok, int v) { return ok ? R(Held(v)) : R(diagnostics::failure("error " + std::to_string(v))); }

void expect_holds(const R& r, bool ok, int v) {
  ASSERT_EQ(r.has_value(), ok);
  if (ok)
    EXPECT_EQ(r.value().v, v);
  else
    EXPECT_EQ(r.error(), "error " + std::to_string(v));
}

TEST(DiagnosticsResult, CopiesAndMovesBetweenEveryPairOfStates) {
  for (bool from : {true, false})
    for (bool to : {true, false})
      for (bool by_move : {false, true}) {
        SCOPED_TRACE(testing::Message() << "from " << (from ? "value" : "error") << " to "
                                        << (to ? "value" : "error") << (by_move ? " by move" : " by copy"));
        {
          R source = held(from, 1);
          R target = held(to, 2);
          if (by_move)
            target = std::move(source);
          else
            target = source;
          expect_holds(target, from, 1);
          // Only a copy must leave the source intact; a moved-from string has no specified
          // content.
          if (!by_move) expect_holds(source, from, 1);

          R made = by_move ? R(std::move(target)) : R(target);
          expect_holds(made, from, 1);
        }
        // Every value made was ended exactly once, whichever side each Result held.
        EXPECT_EQ(Held::alive, 0);
      }
}

template <class Value>
void check_failed_assignment_keeps_the_error() {
  using Either = Result<Value, std::string>;
  {
    Either target = diagnostics::failure(std::string("kept"));
    const Either source = Value(7);
    // Set only after source is built and cleared right after the throw: fail is static, so leaving
    // it on would break the retry below, which shows the target can still take the value.
    Value::fail = true;
    EXPECT_THROW(target = source, std::runtime_error);
    Value::fail = false;
    ASSERT_FALSE(target.has_value());
    EXPECT_EQ(target.error(), "kept");
    target = source;
    EXPECT_EQ(target.value().v, 7);
  }
  EXPECT_EQ(Value::alive, 0);
}

TEST(DiagnosticsResult, AFailedAssignmentKeepsWhatTheResultHeld) {
  // Both kinds throw on copy when told to; they differ only in whether their moves are declared
  // noexcept, and the old error must survive in either case.
  check_failed_assignment_keeps_the_error<Counted<true>>();
  check_failed_assignment_keeps_the_error<Counted<false>>();
}

TEST(DiagnosticsResult, CopyableAndTrivialExactlyWhenItsSidesAre) {
  enum class Errc { Failed = 1 };
  static_assert(std::is_trivially_copyable_v<Result<int, Errc>>);
  static_assert(!std::is_trivially_copyable_v<Result<std::string, Errc>>);
  static_assert(!std::is_copy_constructible_v<Result<std::unique_ptr<int>>>);
  static_assert(std::is_nothrow_move_constructible_v<Result<std::unique_ptr<int>>>);
  static_assert(std::is_copy_constructible_v<Result<std::string>>);

  Result<int, Errc> a = Errc::Failed;
  Result<int, Errc> b = 3;
  b = a;
  EXPECT_EQ(b.error(), Errc::Failed);
  // With int on both sides the type cannot tell value from error, so the assignment must carry
  // over which side is held: other goes from value 5 to error 4.
  Result<int, int> same = diagnostics::failure(4);
  Result<int, int> other = 5;
  other = same;
  EXPECT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), 4);
}

}  // namespace
