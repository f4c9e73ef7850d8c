/*
 * Checks a file-backed key-value store both through its own calls and through the files it leaves
 * on disk. GoogleTest builds the fixture anew for each test, so no test sees another's store
 * object. Nothing in the fixture creates the store's directory, so the first write has to make it;
 * the damaged-store test creates it by hand to plant its files first. Several tests open a second
 * store on the same directory and name, so that agreement must come from the files and not from
 * one object's memory.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>
#include <vector>

#include "TemporaryDirectory.hpp"
#include "zorv/storage/UserDefaults.hpp"

namespace zorv {
namespace {

using zorv::testing::TemporaryDirectory;
using Data = UserDefaults::Data;

// Gives 0 when stat fails, so a missing file fails a comparison with 0700 or 0600. The mask keeps
// the setuid, setgid and sticky bits, so a stray one fails it too.
unsigned modeOf(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

class UserDefaultsTest : public ::testing::Test {
 protected:
  TemporaryDirectory temp;
  // Members initialise in declaration order: this needs `temp` before it, and `defaults` needs
  // this.
  std::filesystem::path directory = temp / "config" / "zorv";
  StoreUserDefaults defaults{directory, "app.zorv.lockdown"};
};

TEST_F(UserDefaultsTest, ValuesWrittenByOneStoreAreReadByAnotherOnTheSameFiles) {
  defaults.setString("token", "abc");
  defaults.setData("blob", Data{0, 1, 255});
  StoreUserDefaults other(directory, "app.zorv.lockdown");
  EXPECT_EQ(other.string("token"), "abc");
  EXPECT_EQ(other.data("blob"), (Data{0, 1, 255}));
  other.remove("token");
  // `defaults` wrote this key itself, so a value remembered from that write would fail here.
  EXPECT_EQ(defaults.string("token"), std::nullopt);
  EXPECT_EQ(defaults.data("blob"), (Data{0, 1, 255}));
}

TEST_F(UserDefaultsTest, AKeyOfAnotherKindReadsAsNothing) {
  defaults.setData("token", Data{'a'});
  EXPECT_EQ(defaults.string("token"), std::nullopt);
  EXPECT_EQ(defaults.data("missing"), std::nullopt);
}

TEST_F(UserDefaultsTest, OnlyItsUserCanReachTheFiles) {
  defaults.setString("token", "secret");
  EXPECT_EQ(modeOf(directory), 0700u);
  for (const char* extension : {"plist", "commit", "backup", "lock"})
    EXPECT_EQ(modeOf(directory / (std::string("app.zorv.lockdown.") + extension)), 0600u)
        << extension;
}

TEST_F(UserDefaultsTest, AStoreThatCannotBeWrittenThrowsSecureStoreError) {
  // A regular file stands where a parent directory is needed, so the store's directory cannot be
  // created beneath it.
  std::ofstream(temp / "file") << "x";
  StoreUserDefaults blocked(temp / "file" / "zorv", "app.zorv.lockdown");
  EXPECT_THROW(blocked.setString("token", "abc"), SecureStoreError);
  EXPECT_EQ(blocked.string("token"), std::nullopt);
}

TEST_F(UserDefaultsTest, ADamagedStoreReadsAsNothingAndIsNotOverwritten) {
  std::filesystem::create_directories(directory);
  // All three files are spoiled, leaving no intact copy to fall back on.
  for (const char* extension : {"plist", "commit", "backup"})
    std::ofstream(directory / (std::string("app.zorv.lockdown.") + extension)) << "garbage";
  EXPECT_EQ(defaults.string("token"), std::nullopt);
  EXPECT_THROW(defaults.setString("token", "abc"), SecureStoreError);
  std::ifstream kept(directory / "app.zorv.lockdown.plist");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "garbage");
}

TEST_F(UserDefaultsTest, ModifyRemovesTheKeyWhenTheChangeGivesNothing) {
  defaults.setString("a", "1");
  // Starts empty, so the check below also fails if the callback never runs.
  std::optional<PropertyList> seen;
  defaults.modify("a", [&](const std::optional<PropertyList>& now) {
    seen = now;
    return std::optional<PropertyList>();
  });
  EXPECT_EQ(seen, PropertyList("1"));
  EXPECT_EQ(defaults.value("a"), std::nullopt);
}

// Each thread has its own store object, as separate programs would: only the file lock
// keeps their read-modify-writes apart.
TEST_F(UserDefaultsTest, ConcurrentModificationsLoseNoUpdate) {
  constexpr int threads = 4, rounds = 5;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      StoreUserDefaults mine(directory, "app.zorv.lockdown");
      for (int i = 0; i < rounds; ++i)
        mine.modify("count", [](const std::optional<PropertyList>& now) {
          // An absent or non-integer value counts as a fresh start at 1; 4 threads of 5 rounds
          // must therefore end at 20, and any lost update leaves less.
          return PropertyList(now && now->integer() ? *now->integer() + 1 : 1);
        });
    });
  // The workers use locals by reference, and the total is final only once all have ended.
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(defaults.value("count"), PropertyList(threads * rounds));
}

}  // namespace
}  // namespace zorv
