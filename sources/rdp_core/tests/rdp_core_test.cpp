/*
 * Checks the key table, frame sizes, cursor shapes and event values of rdp_core through its public
 * functions. Most tests run a table of cases that sit on a limit or one step past it, so a shifted
 * bound shows up as a failure. Others pin down what equality means for each type, since pixel
 * buffers compare by identity while cursor images compare by content.
 */
#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

#include "rdp_core/rdp_events.hpp"
#include "rdp_core/rdp_frame.hpp"
#include "rdp_core/rdp_physical_key.hpp"

namespace {

using namespace rdp_core;
using K = RDPPhysicalKey;

TEST(RDPPhysicalKeyTest, TableOrderAndRawValues) {
  EXPECT_EQ(kAllPhysicalKeys.size(), 78u);
  std::set<std::uint32_t> raws;
  for (auto key : kAllPhysicalKeys) {
    raws.insert(rawValue(key));
    // Each key must survive the trip to its raw value and back, which fails if an earlier entry
    // has the same value.
    EXPECT_EQ(physicalKey(rawValue(key)), key);
  }
  // The set drops duplicates, so 78 entries mean that no two keys share a raw value.
  EXPECT_EQ(raws.size(), 78u);
  EXPECT_EQ(kAllPhysicalKeys.front(), K::ArrowDown);
  EXPECT_EQ(kAllPhysicalKeys.back(), K::Grave);
  EXPECT_EQ(kAllPhysicalKeys[34], K::H);  // h before g, as the table has it
  EXPECT_EQ(kAllPhysicalKeys[35], K::G);
  EXPECT_EQ(kAllPhysicalKeys[51], K::Digit6);
  EXPECT_EQ(kAllPhysicalKeys[52], K::Digit5);
  EXPECT_EQ(RDPPhysicalKeyHash{}(K::DeleteForward), 0x153u);
}

TEST(RDPPhysicalKeyTest, ScanCodesInAndOutOfTheSet) {
  struct Case {
    std::uint32_t raw;
    std::optional<K> key;
  } cases[] = {
      {0x01, K::Escape}, {0x1C, K::Enter}, {0x153, K::DeleteForward}, {0x15B, K::Command}, {0x58, K::F12},
      {0x147, K::Home}, {0x148, K::ArrowUp}, {0x149, K::PageUp}, {0x14B, K::ArrowLeft}, {0x14D, K::ArrowRight},
      {0x14F, K::End}, {0x150, K::ArrowDown}, {0x151, K::PageDown}, {0x152, K::Insert},
      // right-hand modifiers, keypad, locks
      {0x36, {}}, {0x11D, {}}, {0x138, {}}, {0x15C, {}}, {0x11C, {}}, {0x37, {}}, {0x3A, {}}, {0x45, {}},
      {0x46, {}}, {0x56, {}}, {0x14A, {}}, {0x14C, {}}, {0x14E, {}}, {0, {}}, {0xFFFFFFFF, {}}};
  // The raw value is printed in hex on failure, to match the way the cases are written.
  for (const auto& c : cases) EXPECT_EQ(physicalKey(c.raw), c.key) << std::hex << c.raw;
  // The unprefixed codes of the extended keys, and the ranges around the set.
  for (std::uint32_t raw = 0x47; raw <= 0x53; ++raw) EXPECT_FALSE(physicalKey(raw)) << std::hex << raw;
  // This range is the gap between F12 at 0x58 and Home at 0x147, the last one-byte code and the
  // first extended one.
  for (std::uint32_t raw = 0x59; raw <= 0x146; ++raw) EXPECT_FALSE(physicalKey(raw)) << std::hex << raw;
  // Command at 0x15B is the highest raw value, so everything from 0x15C up must be refused.
  for (std::uint32_t raw = 0x15C; raw < 0x1000; ++raw) EXPECT_FALSE(physicalKey(raw)) << std::hex << raw;
}

// Both buffers hold sixteen sevens, yet a and b differ because the comparison looks at the shared
// pointer and not at the bytes.
TEST(RDPFrameTest, PixelsAreEqualOnlyToThemselves) {
  RDPFramePixels a(Bytes(16, 7));
  RDPFramePixels b(Bytes(16, 7));
  RDPFramePixels a2 = a;
  EXPECT_EQ(a, a2);
  EXPECT_NE(a, b);
  EXPECT_EQ(&a.bytes(), &a2.bytes());  // a copy shares the bytes

  RDPFrameDamage damage{1, 2, {0, 0, 2, 2}};
  RDPFrameUpdate u1{damage, a, {2, 2}};
  RDPFrameUpdate u2{damage, a2, {2, 2}};
  // Differs from u1 only in its buffer, whose bytes are the same, so the identity rule must carry
  // through to the whole update.
  RDPFrameUpdate u3{damage, b, {2, 2}};
  EXPECT_EQ(u1, u2);
  EXPECT_NE(u1, u3);
  RDPFrameUpdate no_damage{std::nullopt, a, {2, 2}};
  RDPFrameUpdate empty_damage{RDPFrameDamage{1, 2, {0, 0, 0, 0}}, a, {2, 2}};
  // Absent damage and damage with an empty rectangle are distinct values.
  EXPECT_NE(no_damage, empty_damage);
}

// The accepted cases include an exact fit, a surplus and the longest side, where 4 * 16384 * 1 =
// 65536 bytes. The 16385 case brings more bytes than its size would need, so only the side can be
// the cause of its refusal. The INT64_MAX case would overflow if the sides were multiplied before
// being checked.
TEST(RDPFrameTest, FramesAreCheckedAgainstTheirSize) {
  struct Case {
    RDPDesktopSize size;
    std::size_t bytes;
    std::optional<RDPFrameError> error;
  } cases[] = {
      {{2, 2}, 16, {}},
      {{2, 2}, 20, {}},
      {{1, 1}, 4, {}},
      {{16384, 1}, 65536, {}},
      {{2, 2}, 12, RDPFrameError::invalidFrameLength(16, 12)},
      {{2, 2}, 0, RDPFrameError::invalidFrameLength(16, 0)},
      {{0, 2}, 0, RDPFrameError::invalidFrameDimensions()},
      {{2, -1}, 64, RDPFrameError::invalidFrameDimensions()},
      {{16385, 1}, 1 << 20, RDPFrameError::invalidFrameDimensions()},
      {{INT64_MAX, INT64_MAX}, 16, RDPFrameError::invalidFrameDimensions()},
      {{INT64_MIN, 1}, 16, RDPFrameError::invalidFrameDimensions()},
  };
  for (const auto& c : cases) {
    auto r = checkFrame(c.size, c.bytes);
    if (c.error) {
      // ASSERT stops the test here, because the next line reads an error that exists only on
      // failure.
      ASSERT_FALSE(r) << c.size.width << "x" << c.size.height;
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r) << c.size.width << "x" << c.size.height;
    }
  }
  // A huge frame is refused before any buffer is made for it.
  EXPECT_EQ(makeFrameUpdate({100000, 100000}, Bytes(16)).error(), RDPFrameError::invalidFrameDimensions());
  auto update = makeFrameUpdate({2, 2}, Bytes(16, 1));
  ASSERT_TRUE(update);
  // Passing the update's pixels on copies the handle, so the equality below holds only if the
  // snapshot shares the same buffer.
  auto snapshot = makeSnapshot({2, 2}, update->pixels, 3);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->pixels, update->pixels);
  // The same 16 bytes are too few for a 3 by 2 frame, which needs 4 * 3 * 2 = 24.
  EXPECT_EQ(makeSnapshot({3, 2}, update->pixels, 3).error(), RDPFrameError::invalidFrameLength(24, 16));
}

TEST(RDPFrameTest, ErrorEquality) {
  EXPECT_EQ(RDPFrameError::invalidFrameLength(16, 12), RDPFrameError::invalidFrameLength(16, 12));
  // The byte count received is part of the error's value, so 12 and 13 differ.
  EXPECT_NE(RDPFrameError::invalidFrameLength(16, 12), RDPFrameError::invalidFrameLength(16, 13));
  EXPECT_NE(RDPFrameError::invalidFrameLength(16, 12), RDPFrameError::invalidFrameDimensions());
}

// A hot spot at 383 is the last column of a 384-pixel side and is kept, while 2 in a 2-pixel side
// is already outside. The 385 case has its full 1540 bytes, so the side alone turns it into the
// arrow.
TEST(RDPCursorTest, UnusableImagesBecomeTheArrow) {
  const RDPCursor::Shape arrow = RDPCursor::Arrow{};
  struct Case {
    std::int64_t w, h, hx, hy;
    std::size_t bytes;
    bool kept;
  } cases[] = {
      {2, 2, 0, 0, 16, true},      {2, 2, 1, 1, 16, true},    {384, 1, 383, 0, 1536, true},
      {2, 2, 2, 0, 16, false},     {2, 2, 0, 2, 16, false},   {2, 2, -1, 0, 16, false},
      {2, 2, 0, 0, 15, false},     {0, 2, 0, 0, 16, false},   {385, 1, 0, 0, 1540, false},
      {INT64_MAX, 1, 0, 0, 16, false},
  };
  for (const auto& c : cases) {
    auto shape = cursorShape(Bytes(c.bytes), c.w, c.h, c.hx, c.hy);
    EXPECT_EQ(shape != arrow, c.kept) << c.w << "x" << c.h << " at " << c.hx << "," << c.hy;
  }
  auto a = cursorShape(Bytes(16, 1), 2, 2, 0, 0);
  auto b = cursorShape(Bytes(16, 1), 2, 2, 1, 1);
  // The pixels are the same and only the hot spot differs, which is enough to make the shapes
  // unequal.
  EXPECT_NE(a, b);
  // Separately built images with the same bytes are equal, unlike RDPFramePixels.
  EXPECT_EQ(a, cursorShape(Bytes(16, 1), 2, 2, 0, 0));
  EXPECT_NE(RDPCursor::Shape(RDPCursor::Hidden{}), arrow);
  EXPECT_NE(RDPCursor::Shape(RDPCursor::Hidden{}), a);
}

TEST(RDPEventsTest, ServerAndInputEvents) {
  // A missing reason and an empty one stay distinct.
  EXPECT_NE(RDPServerEvent(RDPDisconnected{}), RDPServerEvent(RDPDisconnected{std::string()}));
  EXPECT_EQ(RDPServerEvent(RDPDesktopSize{3, 4}), RDPServerEvent(RDPDesktopSize{3, 4}));
  EXPECT_NE(RDPInputEvent(RDPKeyEvent{true, 'a'}), RDPInputEvent(RDPKeyEvent{false, 'a'}));

  EXPECT_EQ(touchPhase(0), RDPTouchEvent::Phase::Began);
  EXPECT_EQ(touchPhase(3), RDPTouchEvent::Phase::Cancelled);
  EXPECT_FALSE(touchPhase(4));
  EXPECT_FALSE(touchPhase(-1));

  // The bytes C3 A9 form the one scalar U+00E9, and FF can never occur in valid UTF-8, so four
  // bytes give three scalars and six events.
  auto events = RDPInputTextMapper::keyEvents("a\xC3\xA9\xFF");
  std::vector<RDPKeyEvent> expected{{true, 'a'}, {false, 'a'}, {true, 0xE9}, {false, 0xE9}, {true, 0xFFFD},
                                    {false, 0xFFFD}};
  EXPECT_EQ(events, expected);
}

}  // namespace
