// scripts/setup.sh run as a user meets it on a machine with or without sudo, or as root: copied
// with install-deps.sh and the polkit policy into a folder of the test's own, with stand-ins for
// the build (cmake), the package database (dpkg-query, apt-get), sudo and the program, run as
// an unprivileged user in a mount namespace of its own whose polkit actions folder is empty. So
// nothing is built, installed or started, and the machine's own files are not touched.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ambrel_program/ambrel_program.hpp"
#include "bus_fixture/bus_fixture.hpp"
#include "kr_test_paths.h"
#include "test_ca/test_ca.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kPolicy = "platform/polkit/data/com.brevanolt.kestrune.ambrel.policy";
constexpr const char* kActions = "/usr/share/polkit-1/actions";
// The user the script runs as, unless a case runs it as root.
constexpr uid_t kNobody = 65534;

void write_program(const fs::path& path, const std::string& text) {
  std::ofstream(path) << "#!/bin/sh\n" << text;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

class SetupScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "not root here: the script's runs need a user and a mount namespace";
    for (const char* program : {"unshare", "setpriv", "mount"}) {
      if (!bus_fixture::have_program(program)) GTEST_SKIP() << "no " << program << " here";
    }
    if (!fs::is_directory(kActions)) GTEST_SKIP() << "no " << kActions << " here to stand in for";
    for (const char* file : {"scripts/setup.sh", "scripts/install-deps.sh", kPolicy}) {
      fs::create_directories((tree() / file).parent_path());
      fs::copy_file(fs::path(KR_SOURCE_ROOT) / file, tree() / file);
    }
    // The program as the build would leave it: it says it started, and with what.
    const auto program = tree() / "build/release/app/kestrune_ambrel/kestrune-ambrel";
    fs::create_directories(program.parent_path());
    write_program(program, "echo \"kestrune-ambrel started: $*\"\n");

    // Every program of the machine but sudo, and stand-ins that say what they were asked.
    fs::create_directories(bin());
    const std::vector<std::string> stand_ins = {"sudo", "cmake", "dpkg-query", "apt-get"};
    for (const char* dir : {"/usr/bin", "/usr/sbin", "/bin", "/sbin"}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir, ec)) {
        const auto name = e.path().filename().string();
        if (std::find(stand_ins.begin(), stand_ins.end(), name) != stand_ins.end()) continue;
        if (!fs::exists(bin() / name)) fs::create_symlink(e.path(), bin() / name);
      }
    }
    // KR_TEST_INSTALLED_BY names a policy file that root installs while the build runs.
    write_program(bin() / "cmake",
                  "echo \"cmake $*\"\n"
                  "[ -z \"$KR_TEST_INSTALLED_BY\" ] || cp \"$KR_TEST_INSTALLED_BY\" " +
                      std::string(kActions) + "/\n");
    // Every package is installed at a recent version, except those named in KR_TEST_MISSING.
    write_program(bin() / "dpkg-query",
                  "for p; do :; done\n"
                  "case \" $KR_TEST_MISSING \" in *\" $p \"*) exit 1 ;; esac\n"
                  "case \"$2\" in *Status*) printf 'install ok installed' ;; *) printf '99' ;; esac\n");
    write_program(bin() / "apt-get", "echo \"apt-get $*\"\n");
    write_program(dir_.path() / "sudo", "echo \"sudo $*\"\n");

    // The unprivileged user reaches and writes the test's folder.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
      ASSERT_EQ(::lchown(e.path().c_str(), kNobody, kNobody), 0) << e.path();
    }
  }

  fs::path tree() const { return dir_.path() / "tree"; }
  fs::path bin() const { return dir_.path() / "bin"; }

  struct Run {
    int status = -1;
    std::string output;
  };

  struct How {
    bool as_root = false;
    bool with_sudo = false;
    bool policy_installed = false;
    std::string missing;  // packages dpkg-query calls missing, separated by spaces
    std::string root_allowed;  // KR_RUN_AS_ROOT
    bool policy_installed_during_build = false;
  };

  // Runs `scripts/setup.sh run --headless` of the copy as `how` says, its standard error merged
  // into the output.
  Run run(const How& how) {
    std::string path = bin().string();
    if (how.with_sudo) {
      fs::create_directories(dir_.path() / "sudo-bin");
      fs::copy_file(dir_.path() / "sudo", dir_.path() / "sudo-bin/sudo", fs::copy_options::overwrite_existing);
      path = (dir_.path() / "sudo-bin").string() + ":" + path;
    }
    // Installed during the build, by a stand-in for root: the folder is open to the build's user.
    std::string inside = std::string("mount -t tmpfs -o mode=") +
                         (how.policy_installed_during_build ? "0777" : "0755") + " tmpfs " + kActions;
    if (how.policy_installed) {
      inside += " && cp '" + (tree() / kPolicy).string() + "' " + kActions + "/";
    }
    inside += " && exec ";
    if (!how.as_root) inside += "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    inside += "env PATH='" + path + "' '" + (tree() / "scripts/setup.sh").string() + "' run --headless 2>&1";
    bus_fixture::Spawn s;
    s.argv = {"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c", inside};
    s.env = {{"KR_TEST_MISSING", how.missing},
             {"KR_RUN_AS_ROOT", how.root_allowed},
             {"KR_TEST_INSTALLED_BY", how.policy_installed_during_build ? (tree() / kPolicy).string() : ""},
             {"SUDO_USER", ""},
             {"KR_JOBS", "1"},
             {"HOME", dir_.path().string()}};
    s.pipe_stdout = true;
    auto p = bus_fixture::spawn(s);
    Run r;
    r.status = ambrel_program::exit_status(p, r.output, 60s);
    return r;
  }

  test_ca::TempDir dir_;
};

TEST_F(SetupScriptTest, WithoutSudoItNamesTheCommandsForRootBeforeAndAfterItBuilds) {
  // The script names itself by its resolved path.
  const std::string install_deps = fs::canonical(tree() / "scripts/install-deps.sh").string();
  const std::string policy = (tree() / kPolicy).string();
  const std::string su_policy =
      "  su -c 'install -D -m 0644 " + policy + " " + kActions + "/com.brevanolt.kestrune.ambrel.policy'\n";
  const struct {
    const char* name;
    How how;  // as root, with sudo, the policy installed already, packages missing, KR_RUN_AS_ROOT,
              // the policy installed during the build
    int status;
    std::vector<std::string> said;      // in this order
    std::vector<std::string> not_said;
  } cases[] = {
      {"no sudo, every package there",
       {false, false, false, "", ""},
       0,
       {"there is no sudo here to install the polkit policy", "As root, run:\n" + su_policy,
        "install-deps: all ", "cmake --build build/release",
        // Said again once the build's output has buried it.
        "the polkit policy is still not installed (creating an invite fails without it); as root, run:\n" +
            su_policy,
        "kestrune-ambrel started: --headless"},
       {"apt-get", "sudo install", "sudo apt-get"}},
      {"no sudo, the policy installed by root during the build",
       {false, false, false, "", "", true},
       0,
       {"there is no sudo here to install the polkit policy", su_policy, "cmake --build build/release",
        "kestrune-ambrel started: --headless"},
       {"still not installed"}},
      {"no sudo, packages missing",
       {false, false, false, "libsodium-dev libngtcp2-dev", ""},
       1,
       {"there is no sudo here to install the polkit policy",
        "install-deps: these packages are missing and there is no sudo here to install them: libsodium-dev "
        "libngtcp2-dev",
        "As root, run:\n  su -c '" + install_deps + "'\n"},
       {"cmake", "apt-get", "kestrune-ambrel started"}},
      {"no sudo, the policy installed already",
       {false, false, true, "", ""},
       0,
       {"install-deps: all ", "cmake --build build/release", "kestrune-ambrel started: --headless"},
       {"no sudo", "su -c", "apt-get"}},
      {"sudo",
       {false, true, false, "", ""},
       0,
       {"cmake --build build/release",
        "sudo install -D -m 0644 " + std::string(kPolicy) + " " + kActions +
            "/com.brevanolt.kestrune.ambrel.policy",
        "kestrune-ambrel started: --headless"},
       {"no sudo", "su -c"}},
      {"sudo, packages missing",
       {false, true, false, "xvfb", ""},
       0,
       {"sudo apt-get update", "sudo apt-get install -y -qq --no-install-recommends xvfb",
        "cmake --build build/release", "sudo install -D -m 0644 ", "kestrune-ambrel started: --headless"},
       {"no sudo"}},
      {"root, not allowed",
       {true, false, false, "", ""},
       1,
       {"not as root", "Where root is the only user (a container), run it as root with KR_RUN_AS_ROOT=1."},
       {"cmake", "install-deps", "kestrune-ambrel started"}},
      {"root, allowed",
       {true, false, false, "", "1"},
       0,
       {"cmake --build build/release", "kestrune-ambrel started: --headless"},
       {"sudo install", "su -c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = run(c.how);
    EXPECT_EQ(r.status, c.status) << r.output;
    std::size_t at = 0;
    for (const auto& text : c.said) {
      const auto found = r.output.find(text, at);
      EXPECT_NE(found, std::string::npos) << "after what came before: " << text << "\n" << r.output;
      if (found != std::string::npos) at = found + text.size();
    }
    for (const auto& text : c.not_said) EXPECT_EQ(r.output.find(text), std::string::npos) << text << "\n" << r.output;
  }
}

}  // namespace
