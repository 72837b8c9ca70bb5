/*
 * Checks how an Error made from an enumeration case presents itself: display text, report,
 * identity, causes, std::error_code conversion, recorded location and structured form. The two
 * sample enumerations each have an error_domain overload returning a table of number, case name
 * and text, from which the expected strings follow. Location capture is a process-wide switch, so
 * the cases that depend on it set it through a guard that puts the earlier value back.
 */
#include <gtest/gtest.h>

#include <system_error>

#include "diagnostics/error.hpp"
#include "diagnostics/log.hpp"

namespace sample {

// Numbering starts at 1 because std::error_code treats 0 as no error.
enum class SendErrc { StreamError = 1, ExceedsMaxPacketSize, EmptyPacket, Quiet };
enum class DialErrc { Dial = 1, Timeout };

// The argument only selects the overload and its value is unused, so SendErrc{} serves as well as
// a real case. The table is built once, on the first call, and later calls return the same object.
const diagnostics::ErrorDomain& error_domain(SendErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "SendError",
      {{SendErrc::StreamError, "StreamError", "Stream error"},
       {SendErrc::ExceedsMaxPacketSize, "ExceedsMaxPacketSize", ""},
       {SendErrc::EmptyPacket, "EmptyPacket", "Attempted to send empty packet"},
       {SendErrc::Quiet, "Quiet", ""}}};
  return domain;
}

const diagnostics::ErrorDomain& error_domain(DialErrc) noexcept {
  static const diagnostics::ErrorDomain domain{
      "DialError",
      {{DialErrc::Dial, "Dial", "Failed to connect to relay server"}, {DialErrc::Timeout, "Timeout", ""}}};
  return domain;
}

std::error_code make_error_code(SendErrc e) noexcept {
  return diagnostics::make_error_code(e);
}

}  // namespace sample

// Lets a SendErrc convert implicitly to std::error_code, with sample::make_error_code found
// through the enumeration's own namespace. DialErrc is left without this conversion.
template <>
struct std::is_error_code_enum<sample::SendErrc> : std::true_type {};

namespace {

using diagnostics::Error;
using sample::DialErrc;
using sample::SendErrc;

// Location capture is process-wide; put it back after each case.
class LocationCapture {
 public:
  // The old setting is saved in the initializer, before the body changes it, so the destructor has
  // the right value to restore.
  explicit LocationCapture(bool on) : was_(diagnostics::location_capture()) {
    diagnostics::set_location_capture(on);
  }
  ~LocationCapture() { diagnostics::set_location_capture(was_); }

 private:
  bool was_;
};

TEST(DiagnosticsError, DisplayTextsComeFromTheTable) {
  struct Case {
    Error error;
    const char* text;
  };
  // 99 is in no row of the table, so the number itself takes the place of the case name in
  // "SendError::99".
  const Case cases[] = {
      {Error(SendErrc::StreamError), "Stream error"},
      {Error(SendErrc::EmptyPacket), "Attempted to send empty packet"},
      // A case without a text of its own shows its type and case name.
      {Error(SendErrc::Quiet), "SendError::Quiet"},
      // A text built for this value replaces the table's.
      {Error(SendErrc::ExceedsMaxPacketSize, "Exceeds max packet size (65536): 70000"),
       "Exceeds max packet size (65536): 70000"},
      {Error(sample::error_domain(SendErrc{}), 99), "SendError::99"},
      {Error(), ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.what(), c.text);
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

TEST(DiagnosticsError, DisplayTextNeverIncludesTheCauseButTheReportDoes) {
  // Dial over Timeout over StreamError gives two causes, which the report numbers from 0; the
  // single cause further down is printed without a number.
  Error e =
      Error(DialErrc::Dial).with_source(Error(DialErrc::Timeout).with_source(Error(SendErrc::StreamError)));
  EXPECT_EQ(e.to_string(), "Failed to connect to relay server");
  EXPECT_EQ(
      e.report(),
      "Failed to connect to relay server\n\nCaused by:\n    0: DialError::Timeout\n    1: Stream error");
  EXPECT_EQ(fmt::format("{:r}", e), e.report());

  Error one = Error(DialErrc::Dial).with_source(Error(SendErrc::EmptyPacket));
  EXPECT_EQ(one.report(),
            "Failed to connect to relay server\n\nCaused by:\n    Attempted to send empty packet");

  // Without a cause, the report is the display text alone.
  EXPECT_EQ(Error(SendErrc::StreamError).report(), "Stream error");
  // A detail is for the report only.
  Error detailed = Error(SendErrc::StreamError).with_detail("broken pipe");
  EXPECT_EQ(detailed.to_string(), "Stream error");
  EXPECT_EQ(detailed.report(), "Stream error (broken pipe)");
}

TEST(DiagnosticsError, IdentityAndCauses) {
  Error e = Error(DialErrc::Dial).with_source(Error(SendErrc::EmptyPacket));
  EXPECT_TRUE(e.is(DialErrc::Dial));
  EXPECT_FALSE(e.is(DialErrc::Timeout));
  EXPECT_FALSE(e.is(SendErrc::StreamError));  // same number, other enumeration
  EXPECT_EQ(e.code_as<DialErrc>(), DialErrc::Dial);
  EXPECT_EQ(e.code_as<SendErrc>(), std::nullopt);
  EXPECT_TRUE(e.has_cause(SendErrc::EmptyPacket));
  EXPECT_FALSE(e.has_cause(SendErrc::StreamError));
  EXPECT_EQ(e.domain_name(), "DialError");
  EXPECT_EQ(e.case_name(), "Dial");
  ASSERT_NE(e.source(), nullptr);
  EXPECT_TRUE(e.source()->is(SendErrc::EmptyPacket));
  // Equality does not look at the cause: e has a source and the right side has none.
  EXPECT_EQ(e, Error(DialErrc::Dial));
  EXPECT_TRUE(Error().empty());
  EXPECT_FALSE(static_cast<bool>(Error()));

  // Copies share the cause; changing a copy's cause leaves the original alone.
  Error copy = e;
  // with_source changes the object it is called on, so its result can be ignored here.
  copy.with_source(Error(SendErrc::StreamError));
  EXPECT_TRUE(e.source()->is(SendErrc::EmptyPacket));
  EXPECT_TRUE(copy.source()->is(SendErrc::StreamError));
}

TEST(DiagnosticsError, WorksWithStdErrorCode) {
  std::error_code ec = SendErrc::EmptyPacket;
  EXPECT_EQ(ec.message(), "Attempted to send empty packet");
  EXPECT_STREQ(ec.category().name(), "SendError");
  EXPECT_EQ(Error(SendErrc::EmptyPacket).error_code(), ec);

  // A code from a standard category belongs to no ErrorDomain, so the domain is null, the case
  // name is empty and the text is the category's own message.
  Error sys = Error::from_error_code(std::make_error_code(std::errc::connection_refused));
  EXPECT_EQ(sys.to_string(), std::make_error_code(std::errc::connection_refused).message());
  EXPECT_EQ(sys.domain(), nullptr);
  EXPECT_EQ(sys.case_name(), "");
}

TEST(DiagnosticsError, MetaIsRecordedOnlyWhenCaptureIsOn) {
  {
    // The block ends this guard before the next one starts, so each saves and restores in turn.
    LocationCapture off(false);
    Error e(SendErrc::StreamError);
    EXPECT_FALSE(e.meta().location.has_value());
    EXPECT_EQ(e.meta().to_string(), "None");
  }
  {
    LocationCapture on(true);
    // The Error has to stay on the line right after this one, since the location it records is
    // compared with that number.
    const unsigned line = __LINE__ + 1;
    Error e(SendErrc::StreamError);
    ASSERT_TRUE(e.meta().location.has_value());
    EXPECT_EQ(e.meta().location->line(), line);
    EXPECT_NE(std::string(e.meta().location->file_name()).find("error_test.cpp"), std::string::npos);
    // Never part of the texts.
    EXPECT_EQ(e.to_string(), "Stream error");
    EXPECT_EQ(e.report(), "Stream error");
  }
}

TEST(DiagnosticsError, StructuredFormNamesCaseFieldsSourceAndMeta) {
  // The expected strings contain "meta: None", which is what an error made with capture off
  // prints.
  LocationCapture off(false);
  // Field values are printed exactly as given: the url brings its own quotes and the timeout has
  // none. A source is nested in the same form, after the fields and before meta.
  Error e = Error(DialErrc::Dial)
                .with_field("url", "\"https://relay.example./\"")
                .with_source(Error(DialErrc::Timeout).with_field("timeout", "10s"));
  EXPECT_EQ(
      e.debug_structure(),
      "Dial { url: \"https://relay.example./\", source: Timeout { timeout: 10s, meta: None }, meta: None }");
  EXPECT_EQ(Error(SendErrc::EmptyPacket).debug_structure(), "EmptyPacket { meta: None }");
  EXPECT_EQ(Error().debug_structure(), "None");
}

}  // namespace
