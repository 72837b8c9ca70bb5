/*
 * Checks what placeholder operations do when a test calls them without supplying its own.
 * `PresenceClient` has an operation for each kind of signature, and its test value fills them with
 * `unimplemented`, which answers a default, or `unimplemented_failing`, which gives an error or
 * throws. Each test opens a test scope to get that value, then captures issues or the log, so the
 * reports can be compared with the calls made.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>

#include "dependencies/dependencies.hpp"
#include "dependencies/unimplemented.hpp"
#include "diagnostics/issue.hpp"
#include "diagnostics/log.hpp"
#include "runtime/executor.hpp"

namespace {

namespace asio = boost::asio;
using diagnostics::Result;

struct Host {
  std::string name;
  friend bool operator==(const Host&, const Host&) = default;
};

// Counts from here to the first initializer in `test_value()`. Adding or removing a line in
// between, even a comment, makes the location check below fail unless the offset changes too.
const unsigned kTestValueLine = __LINE__ + 6;  // the line of `.isOnline` below

struct PresenceClient {
  static constexpr std::string_view dependency_key = "testPresence";
  static PresenceClient live_value() { return {}; }
  static PresenceClient test_value() {
    return {.isOnline = dependencies::unimplemented("PresenceClient", "isOnline", false),
            .thisHost = dependencies::unimplemented("PresenceClient", "thisHost"),
            .count = dependencies::unimplemented("PresenceClient", "count", 5),
            .forget = dependencies::unimplemented("PresenceClient", "forget"),
            .refresh = dependencies::unimplemented("PresenceClient", "refresh"),
            .name = dependencies::unimplemented("PresenceClient", "name", std::string("Mac")),
            .open = dependencies::unimplemented_failing("PresenceClient", "open"),
            .lookup = dependencies::unimplemented_failing("PresenceClient", "lookup"),
            .reg = dependencies::unimplemented_failing("PresenceClient", "register"),
            .check = dependencies::unimplemented_failing("PresenceClient", "check"),
            .paths = dependencies::unimplemented("PresenceClient", "paths",
                                                 [] { return std::make_unique<int>(-1); })};
  }

  // The members differ on purpose: plain or awaitable, with or without arguments, and with results
  // that do or do not have room for an error.
  std::function<asio::awaitable<bool>(Host)> isOnline;
  std::function<asio::awaitable<std::optional<Host>>()> thisHost;
  std::function<int(int, const std::string&)> count;
  std::function<void(Host)> forget;
  std::function<asio::awaitable<void>()> refresh;
  std::function<std::string()> name;
  // A `Result` can carry the failure, so this operation answers an error instead of throwing.
  std::function<asio::awaitable<Result<int>>(int)> open;
  // A plain `Host` has no room for an error, so the failure has to be an exception.
  std::function<asio::awaitable<Host>(std::string)> lookup;
  // `register` is a reserved word in C++, so the member has a shorter name while the reported
  // operation is still "register".
  std::function<asio::awaitable<void>()> reg;
  std::function<Result<void>()> check;
  // For that reason its default is given as a function that makes the pointer, not as a ready
  // value.
  std::function<asio::awaitable<std::unique_ptr<int>>()> paths;  // a result that cannot be copied
};

// Drives one awaitable to its end on its own `io_context`, so tests can use coroutine results in
// ordinary statements.
template <class T>
runtime::ValueOf<T> run(asio::awaitable<T> a) {
  asio::io_context io;
  return runtime::block_on(io, std::move(a));
}

TEST(DependenciesUnimplemented, EachOperationReportsItsIssueAndAnswersTheDefault) {
  // Makes `get` choose `test_value()`. The live client is empty, and calling one of its operations
  // would throw `std::bad_function_call`.
  dependencies::TestScope scope;
  diagnostics::IssueCapture issues;
  auto c = dependencies::get<PresenceClient>();

  EXPECT_FALSE(run(c->isOnline(Host{"a"})));
  // No default was passed for this operation, so it answers the empty optional.
  EXPECT_EQ(run(c->thisHost()), std::nullopt);
  EXPECT_EQ(c->count(1, "x"), 5);
  c->forget(Host{"b"});
  run(c->refresh());
  EXPECT_EQ(c->name(), "Mac");
  auto paths = run(c->paths());
  // Stops the test before the next line would dereference a null pointer.
  ASSERT_NE(paths, nullptr);
  EXPECT_EQ(*paths, -1);

  // One message for each call, in the order of the calls above; operations without a result report
  // as well.
  EXPECT_EQ(issues.messages(), (std::vector<std::string>{
                                   "Unimplemented: 'PresenceClient.isOnline'",
                                   "Unimplemented: 'PresenceClient.thisHost'",
                                   "Unimplemented: 'PresenceClient.count'",
                                   "Unimplemented: 'PresenceClient.forget'",
                                   "Unimplemented: 'PresenceClient.refresh'",
                                   "Unimplemented: 'PresenceClient.name'",
                                   "Unimplemented: 'PresenceClient.paths'",
                               }));
  // The issue points at the test value's definition.
  const auto first = issues.issues().front();
  // `isOnline` was called first, so the front issue is its own. The location is where the
  // placeholder was written, not where the test called it.
  EXPECT_EQ(first.location.line(), kTestValueLine);
  EXPECT_NE(std::string(first.location.file_name()).find("unimplemented_test.cpp"), std::string::npos);
}

TEST(DependenciesUnimplemented, TheIssueIsReportedOnCallNotOnAwait) {
  dependencies::TestScope scope;
  diagnostics::IssueCapture issues;
  // The awaitable is held but not run, so an issue that is present on the next line must have been
  // reported by the call itself.
  auto pending = dependencies::get<PresenceClient>()->isOnline(Host{"a"});  // never awaited
  EXPECT_EQ(issues.messages(), std::vector<std::string>{"Unimplemented: 'PresenceClient.isOnline'"});
}

TEST(DependenciesUnimplemented, FailingOperationsCarryTheOperationName) {
  dependencies::TestScope scope;
  diagnostics::IssueCapture issues;
  auto c = dependencies::get<PresenceClient>();

  // A Result answers the container's error.
  Result<int> opened = run(c->open(3));
  // The lines below read `error()`, so the test must stop here if the operation succeeded.
  ASSERT_FALSE(opened);
  EXPECT_TRUE(opened.error().is(dependencies::DependencyErrc::Unimplemented));
  EXPECT_EQ(opened.error().to_string(), "Unimplemented: 'PresenceClient.open'");
  // The name comes from the error's "operation" field, not from its text.
  EXPECT_EQ(dependencies::unimplemented_operation(opened.error()), "open");
  Result<void> checked = c->check();
  ASSERT_FALSE(checked);
  EXPECT_EQ(dependencies::unimplemented_operation(checked.error()), "check");

  // Anything else throws, synchronously or when awaited.
  try {
    (void)run(c->lookup("x"));
    // Without this, an operation that returned normally would skip the handler and its checks, and
    // the test would pass.
    ADD_FAILURE() << "lookup returned";
  } catch (const dependencies::UnimplementedOperation& e) {
    EXPECT_EQ(e.operation(), "lookup");
    EXPECT_EQ(e.client(), "PresenceClient");
    EXPECT_STREQ(e.what(), "Unimplemented: 'PresenceClient.lookup'");
  }
  try {
    // An awaitable without a result cannot hand back an error either, so it takes the exception
    // path like `lookup`.
    run(c->reg());
    ADD_FAILURE() << "register returned";
  } catch (const dependencies::UnimplementedOperation& e) {
    EXPECT_EQ(e.operation(), "register");
  }

  // Failing operations report an issue too, besides the error or exception that the caller
  // receives.
  EXPECT_EQ(issues.messages(), (std::vector<std::string>{
                                   "Unimplemented: 'PresenceClient.open'",
                                   "Unimplemented: 'PresenceClient.check'",
                                   "Unimplemented: 'PresenceClient.lookup'",
                                   "Unimplemented: 'PresenceClient.register'",
                               }));
  // An error that was not made for an unimplemented operation has no name to give.
  EXPECT_EQ(dependencies::unimplemented_operation(diagnostics::Error()), std::nullopt);
}

TEST(DependenciesUnimplemented, WithoutCaptureTheProgramGoesOn) {
  dependencies::TestScope scope;
  diagnostics::LogCapture log;  // keeps the fault-level report off the output
  // With no `IssueCapture` in place, the report goes to the log at fault level and the call still
  // answers its default, 5.
  EXPECT_EQ(dependencies::get<PresenceClient>()->count(0, ""), 5);
  EXPECT_TRUE(log.contains(diagnostics::Level::Fault, "Unimplemented: 'PresenceClient.count'"));
}

}  // namespace
