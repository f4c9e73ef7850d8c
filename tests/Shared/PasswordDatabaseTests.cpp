/*
 * Checks password database lookups by name and by id: both must give the same entry, an unknown
 * user must give none, and the buffer must grow as needed but not past its limit.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "zorv/shared/PasswordDatabase.hpp"

namespace zorv {
namespace {

TEST(PasswordDatabaseTest, FindsRootByNameAndById) {
  const auto root = lookUpPasswordEntry("root");
  ASSERT_TRUE(root);
  EXPECT_EQ(root->uid, 0u);
  EXPECT_EQ(root->gid, 0u);
  EXPECT_EQ(root->name, "root");
  EXPECT_FALSE(root->homeDirectory.empty());
  // Compares the whole entry, so both lookups must agree on every field that equality covers.
  EXPECT_EQ(lookUpPasswordEntryById(0), root);
}

TEST(PasswordDatabaseTest, AnUnknownUserHasNoEntry) {
  EXPECT_EQ(lookUpPasswordEntry("zorv-no-such-user-here"), std::nullopt);
  EXPECT_EQ(lookUpPasswordEntryById(0xFFFFFFFEu), std::nullopt);
}

TEST(PasswordDatabaseTest, ABufferTooSmallForTheEntryIsGrownUntilItFits) {
  const auto self = lookUpPasswordEntryById(::getuid());
  ASSERT_TRUE(self) << "this process's user has no entry";
  // Even a first buffer of one byte must lead to the same entry as the default size.
  for (const std::size_t first : {1u, 7u, 64u}) {
    SCOPED_TRACE(first);
    EXPECT_EQ(lookUpPasswordEntryById(::getuid(), {.first = first}), self);
    EXPECT_EQ(lookUpPasswordEntry(self->name, {.first = first}), self);
  }
}

TEST(PasswordDatabaseTest, AnEntryLargerThanTheLargestBufferIsAbsentNotAskedForever) {
  // "root" and its terminator take five bytes, leaving three of the eight for the entry's other
  // strings, so growth stops at the limit with no result.
  EXPECT_EQ(lookUpPasswordEntry("root", {.first = 1, .largest = 8}), std::nullopt);
  EXPECT_EQ(lookUpPasswordEntryById(0, {.first = 2, .largest = 5}), std::nullopt);
  EXPECT_TRUE(lookUpPasswordEntry("root", {.first = 1, .largest = 1 << 16}));
}

}  // namespace
}  // namespace zorv
