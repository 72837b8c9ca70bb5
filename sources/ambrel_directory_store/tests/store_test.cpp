/*
 * Exercises the directory store in memory and on disk, the mapping between keys and file names,
 * and the record of the store's own writes. One shared routine runs against both stores, holding
 * them to the same notification rules. The disk tests work in a fresh temporary directory with an
 * io context that runs only while a test drives it. A store's own write therefore calls back
 * inside the call, while a change made by another process needs the context to be driven first.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "ambrel_directory_store/directory.hpp"
#include "ambrel_directory_store/disk_directory_store.hpp"
#include "coroutine_harness/coroutine_harness.hpp"
#include "diagnostics/issue.hpp"
#include "../src/own_writes.hpp"

namespace ambrel_directory_store {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

// Counts the callbacks of one registration.
struct Counter {
  // Shared with every callback handed out, so a callback the store still holds stays valid after
  // the Counter is gone.
  std::shared_ptr<int> n = std::make_shared<int>(0);
  std::function<void()> callback() {
    return [n = n] { ++*n; };
  }
  int operator*() const { return *n; }
};

// Expects a store without "ambrel-mac-a" and removes that key again before returning.
void expect_notifying_store(const AmbrelDirectoryStoreClient& store) {
  Counter first, second;
  const auto cancel_first = store.observe(first.callback());
  const auto cancel_second = store.observe(second.callback());
  // Removing an absent key still notifies, and so does setting an equal value: one removal and two
  // sets make 3.
  store.remove("ambrel-mac-absent");
  EXPECT_EQ(*first, 1);
  store.set("ambrel-mac-a", bytes("1"));
  store.set("ambrel-mac-a", bytes("1"));
  EXPECT_EQ(*first, 3);
  EXPECT_EQ(*second, 3);
  cancel_first();
  // A second cancel must do nothing; in particular it must not drop the other registration, which
  // goes on to 4.
  cancel_first();
  store.set("ambrel-mac-a", bytes("2"));
  EXPECT_EQ(*first, 3);
  EXPECT_EQ(*second, 4);
  EXPECT_EQ(store.values().at("ambrel-mac-a"), bytes("2"));
  store.remove("ambrel-mac-a");
  EXPECT_FALSE(store.values().contains("ambrel-mac-a"));
  cancel_second();
}

TEST(InMemoryStoreTest, WritesNotifyEveryCallbackOnce) {
  expect_notifying_store(AmbrelDirectoryStoreClient::in_memory());
}

TEST(InMemoryStoreTest, CopiesShareOneStore) {
  // "other" lacks the directory prefix: the memory store returns it, whereas the disk store passes
  // such keys over.
  const auto store = AmbrelDirectoryStoreClient::in_memory({{"other", bytes("x")}});
  const auto copy = store;
  Counter seen;
  const auto cancel = store.observe(seen.callback());
  copy.set("ambrel-grant-g", bytes("y"));
  EXPECT_EQ(*seen, 1);
  EXPECT_EQ(store.values(), (StoreValues{{"ambrel-grant-g", bytes("y")}, {"other", bytes("x")}}));
  cancel();
}

TEST(KeyFileNamesTest, EveryKeyHasOneNameAndBack) {
  // Escaping works byte by byte with uppercase hex, so the two bytes of \xc3\xa9 become %C3%A9. A
  // dot is escaped only at the start, which keeps key files apart from the ".tmp-" files.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ambrel-mac-abc.DEF_1", "ambrel-mac-abc.DEF_1"},
      {"ambrel-grant-a/b", "ambrel-grant-a%2Fb"},
      {".hidden", "%2Ehidden"},
      {"a b%", "a%20b%25"},
      {"\xc3\xa9", "%C3%A9"},
  };
  for (const auto& [key, name] : cases) {
    EXPECT_EQ(file_name_of_key(key), name);
    EXPECT_EQ(key_of_file_name(name), key);
  }
  // Names the encoder would not produce are refused. Accepting "a%2f" beside "a%2F" would give the
  // key "a/" two files.
  for (const char* foreign : {"a%2", "a%zz", "a%2f", ".tmp-123", "a b", ""}) EXPECT_FALSE(key_of_file_name(foreign)) << foreign;
}

class DiskStoreTest : public ::testing::Test {
 protected:
  DiskStoreTest() {
    // mkdtemp replaces the X characters in place, so this has to be a writable array.
    char pattern[] = "/tmp/directory-store-XXXXXX";
    root_ = ::mkdtemp(pattern);
    // Only named here: opening a store creates it, and a test that writes files earlier must
    // create it itself.
    dir_ = root_ / "kestrune-ambrel" / "directory";
  }
  ~DiskStoreTest() override {
    // With an error code, a failed cleanup does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  AmbrelDirectoryStoreClient open() { return on_disk(dir_, io_.get_executor()); }
  // Bypasses the store. The temporary stream closes at the end of the statement, so the content is
  // written by the time this returns.
  void write_file(const std::string& name, std::string_view content) { std::ofstream(dir_ / name) << content; }
  static unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    // The mask drops the file type bits. A failed stat leaves the zeroed struct, so a missing file
    // reads as mode 0.
    return st.st_mode & 0777;
  }

  boost::asio::io_context io_;
  fs::path root_;
  fs::path dir_;
};

TEST_F(DiskStoreTest, WritesNotifyOnceAndKeepTheirModes) {
  const auto store = open();
  EXPECT_EQ(mode_of(dir_), 0700u);
  expect_notifying_store(store);
  store.set("ambrel-retire-x", bytes("r"));
  EXPECT_EQ(mode_of(dir_ / "ambrel-retire-x"), 0600u);

  // The watch sees the store's own writes and does not announce them again.
  Counter seen;
  const auto cancel = store.observe(seen.callback());
  store.set("ambrel-retire-x", bytes("s"));
  store.remove("ambrel-retire-x");
  EXPECT_EQ(*seen, 2);
  // Gives the watch time to deliver the events of both writes; without it the second check would
  // prove nothing.
  coroutine_harness::drive_for(io_, std::chrono::milliseconds(100));
  EXPECT_EQ(*seen, 2);
  cancel();
}

TEST_F(DiskStoreTest, ValuesKeepDirectoryKeysAndPassOverWhatTheyCannotRead) {
  const auto store = open();
  store.set("ambrel-grant-ok", bytes("{}"));
  write_file("ambrel-mac-x", "garbage");                  // read, decodes as nothing
  write_file("ambrel-mac", "no prefix");                  // the prefix without its hyphen
  write_file("other-key", "no prefix");                   //
  write_file(".tmp-abc123", "a torn write");              // a temporary file
  write_file("ambrel%2", "not a name this store writes");  //
  fs::create_directory(dir_ / "ambrel-mac-dir");          // not a file
  const auto values = store.values();
  EXPECT_EQ(values, (StoreValues{{"ambrel-grant-ok", bytes("{}")}, {"ambrel-mac-x", bytes("garbage")}}));

  // The garbage is reported at decoding, left out, and left on disk.
  diagnostics::IssueCapture issues;
  const auto entries = decode_directory_entries(values);
  EXPECT_EQ(issues.count(), 2u);  // the empty grant and the garbage host
  EXPECT_EQ(entries, AmbrelDirectoryEntries{});
  std::ifstream garbage(dir_ / "ambrel-mac-x");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(garbage), {}), "garbage");
  // Reading only passes over temporary files; clearing them belongs to opening, which came before
  // this one was written.
  EXPECT_TRUE(fs::exists(dir_ / ".tmp-abc123"));
}

TEST_F(DiskStoreTest, TemporaryFilesLeftByCutWritesGoWhenTheStoreOpens) {
  fs::create_directories(dir_);
  write_file(".tmp-cut001", "a write cut short");
  write_file(".tmp-cut002", "another");
  write_file(".tmp-fresh1", "a write in progress");
  write_file("ambrel-mac-old", "{}");
  const auto long_ago = fs::file_time_type::clock::now() - kAbandonedAfter - std::chrono::minutes(1);
  // The key file is aged as well, showing that age alone removes nothing: the name must also be a
  // temporary one.
  for (const char* name : {".tmp-cut001", ".tmp-cut002", "ambrel-mac-old"}) fs::last_write_time(dir_ / name, long_ago);
  const auto store = open();
  EXPECT_FALSE(fs::exists(dir_ / ".tmp-cut001"));
  EXPECT_FALSE(fs::exists(dir_ / ".tmp-cut002"));
  EXPECT_TRUE(fs::exists(dir_ / ".tmp-fresh1"));  // perhaps another process's, about to be renamed
  EXPECT_EQ(store.values(), (StoreValues{{"ambrel-mac-old", bytes("{}")}}));
}

TEST(OwnWritesTest, AnExpectationTheWatchTookIsForgottenWithoutHarm) {
  // The store expects its removal of a file that another process removes at
  // the same moment; the watch takes the expectation for the other's event,
  // and the store's own removal then fails and forgets it.
  OwnWrites own;
  own.expect("ambrel-mac-a");
  EXPECT_TRUE(own.take("ambrel-mac-a"));
  // Nothing is outstanding here. A count that fell to -1 would show below, where two expectations
  // less one would then leave 0 instead of 1.
  own.forget("ambrel-mac-a");
  EXPECT_FALSE(own.take("ambrel-mac-a"));

  // Expectations of one name are counted; forgetting drops one.
  own.expect("ambrel-mac-a");
  own.expect("ambrel-mac-a");
  own.expect("ambrel-mac-b");
  own.forget("ambrel-mac-a");
  // Forgetting a name that was never expected has no effect on the others.
  own.forget("ambrel-mac-c");
  EXPECT_TRUE(own.take("ambrel-mac-a"));
  EXPECT_FALSE(own.take("ambrel-mac-a"));
  EXPECT_TRUE(own.take("ambrel-mac-b"));
}

TEST_F(DiskStoreTest, AnotherProcessesWriteReachesTheCallbacks) {
  const auto store = open();
  Counter seen;
  const auto cancel = store.observe(seen.callback());
  // Writes under a temporary name and renames, so the key's file appears complete. The temporary
  // file itself must cause no callback, hence exactly 1 below.
  const auto script = "printf hello > '" + (dir_ / ".tmp-other").string() + "' && mv '" +
                      (dir_ / ".tmp-other").string() + "' '" + (dir_ / "ambrel-mac-other").string() + "'";
  ASSERT_EQ(std::system(script.c_str()), 0);
  // Drives the context in 10 ms turns, at most 200 of them (about 2 s), and stops at the first
  // callback.
  for (int i = 0; i < 200 && *seen == 0; ++i) coroutine_harness::drive_for(io_, std::chrono::milliseconds(10));
  EXPECT_EQ(*seen, 1);
  EXPECT_EQ(store.values().at("ambrel-mac-other"), bytes("hello"));

  ASSERT_EQ(std::system(("rm '" + (dir_ / "ambrel-mac-other").string() + "'").c_str()), 0);
  for (int i = 0; i < 200 && *seen == 1; ++i) coroutine_harness::drive_for(io_, std::chrono::milliseconds(10));
  EXPECT_EQ(*seen, 2);
  cancel();
}

TEST_F(DiskStoreTest, AStoreLeftAloneStopsWatching) {
  { const auto store = open(); }
  // The watch is the only work the store leaves on the io context: once it has ended, the
  // context runs out of work and stops, long before the bound.
  io_.restart();
  // Returns early once no work is left; a watch still waiting would use up the ten seconds and
  // leave stopped() false.
  io_.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(io_.stopped());
}

}  // namespace
}  // namespace ambrel_directory_store
