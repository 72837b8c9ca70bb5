#include "user_defaults/user_defaults.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <boost/json.hpp>

namespace user_defaults {
namespace {

struct TempDir {
  TempDir() {
    std::string t = "/tmp/kestrune-defaults-test-XXXXXX";
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

TEST(UserDefaultsTest, ValuesSurviveAndOtherWritersAreSeen) {
  TempDir temp;
  const auto file = temp.path / "kestrune-ambrel" / "standard.json";
  UserDefaults defaults(file);
  EXPECT_FALSE(defaults.value("ambrelPaused"));
  int notified = 0;
  const auto stop = defaults.observe([&] { ++notified; });
  ASSERT_TRUE(defaults.set("ambrelPaused", true));
  ASSERT_TRUE(defaults.set_data("ambrelHelperHost", {0, 1, 0xff}));
  EXPECT_EQ(notified, 2);
  EXPECT_EQ(defaults.boolean("ambrelPaused"), true);
  EXPECT_EQ(defaults.data("ambrelHelperHost"), (std::vector<std::uint8_t>{0, 1, 0xff}));

  // Another process's write is read at the next read.
  UserDefaults other(file);
  ASSERT_TRUE(other.remove("ambrelPaused"));
  EXPECT_FALSE(defaults.boolean("ambrelPaused"));
  EXPECT_TRUE(defaults.data("ambrelHelperHost"));
  EXPECT_EQ(notified, 2);  // observers are per holder in this process

  // A file that does not parse reads as empty and is replaced by the next write.
  std::ofstream(file) << "{not json";
  EXPECT_FALSE(defaults.value("ambrelHelperHost"));
  ASSERT_TRUE(defaults.set("ambrelMenuBarItem", false));
  EXPECT_EQ(defaults.boolean("ambrelMenuBarItem"), false);
  stop();
  defaults.set("x", 1);
  EXPECT_EQ(notified, 3);
}

TEST(UserDefaultsTest, TheConfigDirectoryFollowsXdg) {
  ::setenv("XDG_CONFIG_HOME", "/somewhere", 1);
  EXPECT_EQ(config_directory(), "/somewhere/kestrune-ambrel");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(config_directory(), "/home/u/.config/kestrune-ambrel");
  ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace user_defaults
