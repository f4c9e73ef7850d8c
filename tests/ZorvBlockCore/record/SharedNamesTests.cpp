#include "zorv/record/SharedNames.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "zorv/record/LockdownState.hpp"

namespace zorv {
namespace {

using Names = std::vector<std::string>;

TEST(SharedNames, ACopySharesTheNamesUntilOneOfThemChanges) {
  const std::vector<std::pair<const char*, std::function<void(SharedNames&)>>> changes = {
      {"push_back", [](SharedNames& n) { n.push_back("c.com"); }},
      {"emplace_back", [](SharedNames& n) { n.emplace_back("c.com"); }},
      {"assignment", [](SharedNames& n) { n = Names{"c.com"}; }},
      {"braces", [](SharedNames& n) { n = {"c.com"}; }},
      {"assign",
       [](SharedNames& n) {
         const Names other{"c.com"};
         n.assign(other.begin(), other.end());
       }},
      {"clear", [](SharedNames& n) { n.clear(); }},
      {"in place", [](SharedNames& n) { n.mutableList()[0] = "c.com"; }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    const SharedNames original = Names{"a.com", "b.com"};
    SharedNames copy = original;
    EXPECT_EQ(&copy.list(), &original.list());  // no name copied
    change(copy);
    EXPECT_EQ(original, (Names{"a.com", "b.com"}));
    EXPECT_NE(copy, original);
  }
}

TEST(SharedNames, ReadsAndComparesAsAVector) {
  const SharedNames none;
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none, Names{});
  EXPECT_EQ(none, SharedNames(Names{}));

  const SharedNames names = {"a.com", "b.com"};
  const Names& list = names;
  EXPECT_EQ(list, (Names{"a.com", "b.com"}));
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1], "b.com");
  EXPECT_EQ(names.front(), "a.com");
  EXPECT_EQ(Names(names.begin(), names.end()), list);
  // Equal names held apart are equal; the same names in another order are not.
  EXPECT_EQ(names, SharedNames(Names{"a.com", "b.com"}));
  EXPECT_NE(names, SharedNames(Names{"b.com", "a.com"}));
  EXPECT_NE(names, SharedNames(Names{"a.com"}));
}

// The record's copy with only its progress changed keeps the very same names, so telling
// that nothing else changed costs no walk over them.
TEST(SharedNames, ARecordWithANewCheckpointKeepsItsNames) {
  LockdownState state;
  state.domains = Names{"a.com", "b.com"};
  const LockdownState next = state.withCheckpoint(std::nullopt);
  EXPECT_EQ(&next.domains.list(), &state.domains.list());
  EXPECT_EQ(next, state);
}

}  // namespace
}  // namespace zorv
