/*
 * Pins down which spellings count as a canonical UUID, and ties that check to the generator by
 * passing it a fresh random value.
 */
#include <gtest/gtest.h>

#include "zorv/record/Uuid.hpp"

namespace zorv {
namespace {

TEST(Uuid, IsCanonicalTakesOnlyTheHyphenatedHexadecimalForm) {
  for (const char* text :
       {"5B0E7F0C-3A51-4F7B-8E0B-6F3C2D1A9B8E", "5b0e7f0c-3a51-4f7b-8e0b-6f3c2d1a9b8e",
        "5b0E7f0C-3A51-4f7b-8E0B-6f3c2D1A9b8e", "00000000-0000-0000-0000-000000000000"})
    EXPECT_TRUE(Uuid::isCanonical(text)) << text;
  // The text with a leading space is still 36 characters long, so a check of the length alone
  // would let it through.
  for (const char* text :
       {"", "5B0E7F0C3A514F7B8E0B6F3C2D1A9B8E", "5B0E7F0C-3A51-4F7B-8E0B-6F3C2D1A9B8",
        "5B0E7F0C-3A51-4F7B-8E0B-6F3C2D1A9B8EF", "5B0E7F0C-3A514-F7B-8E0B-6F3C2D1A9B8E",
        "{5B0E7F0C-3A51-4F7B-8E0B-6F3C2D1A9B8E}", " 5B0E7F0C-3A51-4F7B-8E0B-6F3C2D1A9B8",
        "5B0E7F0G-3A51-4F7B-8E0B-6F3C2D1A9B8E", "5B0E7F0C_3A51_4F7B_8E0B_6F3C2D1A9B8E"})
    EXPECT_FALSE(Uuid::isCanonical(text)) << text;
  EXPECT_TRUE(Uuid::isCanonical(Uuid::random()));
}

}  // namespace
}  // namespace zorv
