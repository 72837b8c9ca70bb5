/*
 * Drives the clipboard checks with small hand-built inputs and the client with a real io_context.
 * Dib describes a bitmap field by field and turns it into bytes, so each table row changes just
 * what its case is about. The RTF and whole-content tests sit on the edges of the limits and on
 * which error comes first. The client tests run each operation to its end and compare both its
 * result and the issues reported meanwhile.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstring>
#include <functional>
#include <string>

#include "dependencies/dependencies.hpp"
#include "dependencies/unimplemented.hpp"
#include "diagnostics/issue.hpp"
#include "remote_clipboard/remote_clipboard_client.hpp"
#include "remote_clipboard/remote_clipboard_sanitizer.hpp"
#include "runtime/executor.hpp"

namespace {

using namespace remote_clipboard;
using Error = RemoteClipboardSanitizationError;
namespace Sanitizer = RemoteClipboardSanitizer;

// Low byte first, the order checkDIB expects; the cast drops the high bits.
void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The defaults form a valid 24-bit bitmap of 2 by 2 pixels: 40 header bytes plus 16 of pixels, 56
// in all. Changing a field does not adjust the others, so a case that needs a table or another row
// size sets extra and pixelBytes itself.
struct Dib {
  std::uint32_t header = 40;
  std::int32_t width = 2;
  std::int32_t height = 2;
  std::uint16_t planes = 1;
  std::uint16_t bits = 24;
  std::uint32_t compression = 0;
  std::uint32_t colorsUsed = 0;
  std::size_t extra = 0;         // masks and colour table
  std::size_t pixelBytes = 16;   // 2 rows of 8 (6 bytes padded to 8)
  std::ptrdiff_t trim = 0;       // bytes cut off the end

  // Fields are written up to offset 36 whatever header says, so header, extra and pixelBytes
  // together must come to at least that. The 12-byte header case therefore asks for 40 pixel
  // bytes.
  Bytes bytes() const {
    Bytes b(header + extra + pixelBytes, 0);
    put32(b, 0, header);
    put32(b, 4, static_cast<std::uint32_t>(width));
    put32(b, 8, static_cast<std::uint32_t>(height));
    put16(b, 12, planes);
    put16(b, 14, bits);
    put32(b, 16, compression);
    put32(b, 32, colorsUsed);
    // Trimming comes last, so the header still describes the full bitmap while the end is missing.
    b.resize(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(b.size()) - trim));
    return b;
  }
};

// Lets a table row state its difference from the default bitmap in one expression.
template <class F>
Dib with(F change) {
  Dib d;
  change(d);
  return d;
}

TEST(RemoteClipboardSanitizerTest, BitmapsAreCheckedWithinTheirBytes) {
  struct Case {
    const char* name;
    Dib dib;
    // Empty means that the bitmap must pass. Several failing rows are built to get past the
    // earlier tests: 257 colours come with their 1028 bytes, so the count alone is at fault, and
    // 4096 by 8192 is exactly the 33554432 pixels allowed, so it fails for its missing bytes and
    // not for its size. At 8 bits a row of 2 pixels takes 4 bytes, hence pixelBytes = 8.
    std::optional<Error> expected;
  } cases[] = {
      {"24-bit bottom-up", Dib{}, std::nullopt},
      {"top-down", with([](Dib& d) { d.height = -2; }), std::nullopt},
      {"32-bit bit fields after the short header", with([](Dib& d) { d.bits = 32; d.compression = 3; d.extra = 12; }),
       std::nullopt},
      {"version 5 header", with([](Dib& d) { d.header = 124; d.bits = 32; d.compression = 3; }), std::nullopt},
      {"version 4 header", with([](Dib& d) { d.header = 108; }), std::nullopt},
      {"8-bit with a full colour table", with([](Dib& d) { d.bits = 8; d.extra = 1024; d.pixelBytes = 8; }),
       std::nullopt},
      {"8-bit with two colours", with([](Dib& d) { d.bits = 8; d.colorsUsed = 2; d.extra = 8; d.pixelBytes = 8; }),
       std::nullopt},
      {"too short for a header", with([](Dib& d) { d.header = 40; d.pixelBytes = 0; d.trim = 1; }), Error::InvalidDIB},
      {"core header", with([](Dib& d) { d.header = 12; d.pixelBytes = 40; }), Error::InvalidDIB},
      {"two planes", with([](Dib& d) { d.planes = 2; }), Error::InvalidDIB},
      {"run-length compressed", with([](Dib& d) { d.bits = 8; d.compression = 1; }), Error::InvalidDIB},
      {"JPEG inside", with([](Dib& d) { d.compression = 4; }), Error::InvalidDIB},
      {"bit fields at 24 bits", with([](Dib& d) { d.compression = 3; d.extra = 12; }), Error::InvalidDIB},
      {"zero width", with([](Dib& d) { d.width = 0; }), Error::InvalidImage},
      {"negative width", with([](Dib& d) { d.width = -2; }), Error::InvalidImage},
      {"zero height", with([](Dib& d) { d.height = 0; }), Error::InvalidImage},
      {"2 bits a pixel", with([](Dib& d) { d.bits = 2; }), Error::InvalidImage},
      {"pixels one byte short", with([](Dib& d) { d.trim = 1; }), Error::InvalidImage},
      {"colour table missing", with([](Dib& d) { d.bits = 8; d.pixelBytes = 8; }), Error::InvalidImage},
      {"more colours than the depth has", with([](Dib& d) { d.bits = 8; d.colorsUsed = 257; d.extra = 1028; }),
       Error::InvalidImage},
      {"a huge colour count", with([](Dib& d) { d.colorsUsed = 0xffffffff; }), Error::InvalidImage},
      {"8193 pixels wide", with([](Dib& d) { d.width = 8193; }), Error::ImageDimensionsExceeded},
      {"8193 pixels high, top-down", with([](Dib& d) { d.height = -8193; }), Error::ImageDimensionsExceeded},
      {"the most negative height", with([](Dib& d) { d.height = INT32_MIN; }), Error::ImageDimensionsExceeded},
      {"64 megapixels", with([](Dib& d) { d.width = 8192; d.height = 8192; }), Error::ImageDimensionsExceeded},
      {"32 megapixels claimed by a few bytes", with([](Dib& d) { d.width = 4096; d.height = 8192; }),
       Error::InvalidImage},
  };
  for (const auto& c : cases) {
    // The temporary bytes last until the end of this statement, and the result holds numbers only,
    // so nothing points into them afterwards.
    auto r = Sanitizer::checkDIB(c.dib.bytes());
    if (c.expected) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), *c.expected) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name;
    }
  }
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(RemoteClipboardSanitizerTest, RichTextStartsWithItsMarkAndHasALimit) {
  EXPECT_TRUE(Sanitizer::checkRTF(bytes_of("{\\rtf1\\ansi hello}")));
  EXPECT_TRUE(Sanitizer::checkRTF(bytes_of("{\\rtf")));
  // The first two are shorter than the five-character mark; the others show that case counts and
  // that leading space is not skipped.
  for (std::string_view bad : {"", "{\\rt", "{\\RTF1}", " {\\rtf1}", "<html>"})
    EXPECT_EQ(Sanitizer::checkRTF(bytes_of(bad)).error(), Error::InvalidRTF) << bad;
  Bytes big = bytes_of("{\\rtf1 ");
  // Fills up to exactly 16 MiB, the largest size accepted; the single byte pushed below goes over
  // it.
  big.resize(Sanitizer::kMaximumRTFBytes, 'a');
  EXPECT_TRUE(Sanitizer::checkRTF(big));
  big.push_back('}');
  EXPECT_EQ(Sanitizer::checkRTF(big).error(), Error::InvalidRTF);
}

TEST(RemoteClipboardSanitizerTest, ContentPassesWholeOrNotAtAll) {
  // The values follow the field order: dib, html, rtf, text.
  RemoteClipboardContent good{Dib{}.bytes(), "<b>x</b>", bytes_of("{\\rtf1 x}"), "x"};
  auto r = Sanitizer::sanitize(good);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, good);
  // Absent parts are not checked, so content with nothing in it passes.
  EXPECT_TRUE(Sanitizer::sanitize(RemoteClipboardContent{}));

  auto bad_rtf = good;
  bad_rtf.rtf = bytes_of("plain");
  EXPECT_EQ(Sanitizer::sanitize(bad_rtf).error(), Error::InvalidRTF);
  auto bad_both = bad_rtf;
  // Three bytes cannot hold a header. With both parts wrong the dib's error is returned, because
  // it is checked first.
  bad_both.dib = Bytes{1, 2, 3};
  EXPECT_EQ(Sanitizer::sanitize(bad_both).error(), Error::InvalidDIB);
}

TEST(RemoteClipboardContentTest, AbsentDiffersFromEmpty) {
  RemoteClipboardContent a{std::nullopt, std::nullopt, std::nullopt, "hi"};
  // An empty string is a present field, so b differs from a until reset() takes it away.
  RemoteClipboardContent b{std::nullopt, std::string(), std::nullopt, "hi"};
  EXPECT_NE(a, b);
  b.html.reset();
  EXPECT_EQ(a, b);
  RemoteClipboardContent empty_dib;
  empty_dib.dib = Bytes{};
  EXPECT_NE(empty_dib, RemoteClipboardContent{});
}

TEST(RemoteClipboardSanitizationErrorTest, EachCaseEqualsOnlyItself) {
  const Error all[] = {Error::InvalidDIB, Error::InvalidImage, Error::InvalidRTF, Error::ImageDimensionsExceeded};
  // Compares each pair in both orders, the diagonal being the equal ones. Another enumerator would
  // have to be added to the array and to both bounds.
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 4; ++j) EXPECT_EQ(all[i] == all[j], i == j);
  EXPECT_EQ(std::hash<Error>{}(Error::InvalidRTF), std::hash<Error>{}(Error::InvalidRTF));
}

// Owns the io_context on which a test's operations run one after another.
class RemoteClipboardClientTest : public ::testing::Test {
 protected:
  template <class T>
  auto run(runtime::Awaitable<T> op) {
    // Returns the finished operation's value, so the tests read results without being coroutines
    // themselves.
    return runtime::block_on(io, std::move(op));
  }
  boost::asio::io_context io;
};

TEST_F(RemoteClipboardClientTest, PreviewDoesNothing) {
  // Placed before the first call so that an issue from any of the operations below would be
  // counted.
  diagnostics::IssueCapture issues;
  auto client = RemoteClipboardClient::preview_value();
  EXPECT_TRUE(run(client.setContent(RemoteClipboardContent{std::nullopt, std::nullopt, std::nullopt, "x"})));
  auto content = run(client.content());
  ASSERT_TRUE(content);
  EXPECT_EQ(*content, RemoteClipboardContent{});
  auto changed = run(client.changedContent());
  ASSERT_TRUE(changed);
  // The result succeeded, as asserted above; this looks at the optional inside it.
  EXPECT_FALSE(*changed);
  EXPECT_FALSE(run(client.text()));
  EXPECT_EQ(issues.count(), 0u);
}

TEST_F(RemoteClipboardClientTest, TestValueReportsEachOperation) {
  // Comes before get(), which is expected to hand out the test value under this scope.
  dependencies::TestScope scope;
  auto client = dependencies::get<RemoteClipboardClient>();
  struct Case {
    const char* operation;
    // The operations return different result types; each lambda reduces its own to the error, or
    // nothing on success, so that one loop can treat them alike. text() has no error to give and
    // is checked separately below.
    std::function<std::optional<diagnostics::Error>()> call;
  } cases[] = {
      {"setContent", [&] { auto r = run(client->setContent({})); return r ? std::nullopt : std::optional(r.error()); }},
      {"content", [&] { auto r = run(client->content()); return r ? std::nullopt : std::optional(r.error()); }},
      {"changedContent",
       [&] { auto r = run(client->changedContent()); return r ? std::nullopt : std::optional(r.error()); }},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so the comparison with a one-element list also proves that the
    // operation reported once.
    diagnostics::IssueCapture issues;
    auto error = c.call();
    ASSERT_TRUE(error) << c.operation;
    EXPECT_EQ(dependencies::unimplemented_operation(*error), c.operation);
    EXPECT_EQ(issues.messages(), std::vector<std::string>{std::string("Unimplemented: 'RemoteClipboardClient.") +
                                                          c.operation + "'"});
  }
  diagnostics::IssueCapture issues;
  // An empty answer by itself would look like the preview client's; the reported issue is what
  // tells them apart.
  EXPECT_FALSE(run(client->text()));
  EXPECT_TRUE(issues.contains("Unimplemented: 'RemoteClipboardClient.text'"));
}

}  // namespace
