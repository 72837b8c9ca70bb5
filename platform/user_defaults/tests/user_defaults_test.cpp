#include "user_defaults/user_defaults.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>


#include <boost/json.hpp>

#include "diagnostics/issue.hpp"
#include "diagnostics/log.hpp"

namespace user_defaults {
namespace {

struct TempDir {
  TempDir() {
    std::string t = "/tmp/kestrune-defaults-test-XXXXXX";
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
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

  // A file that does not parse reads as empty; the next write keeps it aside (see below).
  std::ofstream(file) << "{not json";
  EXPECT_FALSE(defaults.value("ambrelHelperHost"));
  ASSERT_TRUE(defaults.set("ambrelMenuBarItem", false));
  EXPECT_EQ(defaults.boolean("ambrelMenuBarItem"), false);
  stop();
  defaults.set("x", 1);
  EXPECT_EQ(notified, 3);
}

std::vector<std::filesystem::path> set_aside(const std::filesystem::path& file) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(file.parent_path()))
    if (e.path().filename().string().starts_with(file.filename().string() + ".unreadable-")) out.push_back(e.path());
  return out;
}

std::string contents(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(UserDefaultsTest, SettingsThatDoNotReadAreKeptAsideOnceAndNeverWrittenOver) {
  // Each holds what a damaged settings file might: a cut write, another program's text, no object.
  const std::vector<std::string> damaged = {
      R"({"ambrelConfirmedAccount":"a2VzdHJ1bmU=","ambrelHelperHost":{"$data":"AAE)",
      "not settings at all",
      R"(["ambrelPaused"])",
  };
  for (const auto& text : damaged) {
    TempDir temp;
    const auto file = temp.path / "standard.json";
    std::ofstream(file) << text;
    UserDefaults defaults(file);
    diagnostics::LogCapture log;
    EXPECT_FALSE(defaults.value("ambrelConfirmedAccount")) << text;
    EXPECT_TRUE(set_aside(file).empty()) << "reading alone moves nothing";
    EXPECT_TRUE(log.entries().empty());

    ASSERT_TRUE(defaults.set("ambrelPaused", true));
    const auto aside = set_aside(file);
    ASSERT_EQ(aside.size(), 1u) << text;
    EXPECT_EQ(contents(aside[0]), text);
    EXPECT_EQ(defaults.boolean("ambrelPaused"), true);
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_NE(log.messages()[0].find(aside[0].string()), std::string::npos) << log.messages()[0];

    // The new file reads: later writes set nothing more aside and log nothing.
    ASSERT_TRUE(defaults.set("ambrelMenuBarItem", false));
    EXPECT_EQ(set_aside(file).size(), 1u);
    EXPECT_EQ(log.entries().size(), 1u);

    // A second damaged file is kept beside the first, not over it.
    std::ofstream(file) << "{";
    ASSERT_TRUE(defaults.remove("ambrelPaused"));
    EXPECT_EQ(set_aside(file).size(), 2u);
    EXPECT_EQ(contents(aside[0]), text);
  }
}

TEST(UserDefaultsTest, SettingsThatCannotBeKeptAsideAreNotWritten) {
  TempDir temp;
  // A name so long that the name beside it cannot be made (the limit is 255 bytes).
  const auto file = temp.path / (std::string(240, 's') + ".json");
  std::ofstream(file) << "{cut";
  UserDefaults defaults(file);
  diagnostics::LogCapture log;
  EXPECT_FALSE(defaults.set("ambrelPaused", true));
  EXPECT_EQ(contents(file), "{cut");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp.path), std::filesystem::directory_iterator()), 1);
  EXPECT_EQ(log.entries().size(), 1u);
}

TEST(UserDefaultsTest, TheConfigDirectoryFollowsXdg) {
  ::setenv("XDG_CONFIG_HOME", "/somewhere", 1);
  EXPECT_EQ(config_directory(), "/somewhere/kestrune-ambrel");
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(config_directory(), "/home/u/.config/kestrune-ambrel");
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST(UserDefaultsTest, AReadOnlyFolderIsReportedAsSuch) {
  // A folder the process may not write in: as root only a read-only mount refuses, so the test
  // mounts one in a mount namespace of its own (and is skipped where it may not make one).
  TempDir temp;
  std::filesystem::create_directories(temp.path / "config" / "existing");
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no mount namespace here";
  }
  const auto config = temp.path / "config";
  ASSERT_EQ(::mount(config.c_str(), config.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(::mount(nullptr, config.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0);

  const struct {
    const char* name;
    std::filesystem::path file;
  } cases[] = {
      {"the settings folder cannot be made", config / "kestrune-ambrel" / "standard.json"},
      {"the settings folder cannot be written", config / "existing" / "standard.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    diagnostics::IssueCapture issues;
    UserDefaults defaults(c.file);
    EXPECT_FALSE(defaults.set("ambrelPaused", true));
    // Every later write fails alike and is not reported again.
    EXPECT_FALSE(defaults.set("ambrelMenuBarItem", true));
    EXPECT_FALSE(defaults.remove("ambrelPaused"));
    const auto reported = issues.messages();
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_NE(reported[0].find("is read-only (Read-only file system)"), std::string::npos) << reported[0];
    EXPECT_EQ(reported[0].find("No such file or directory"), std::string::npos) << reported[0];
    EXPECT_FALSE(defaults.value("ambrelPaused"));
  }
  ::umount(config.c_str());
}

}  // namespace
}  // namespace user_defaults
