/*
 * Checks the user's blocklist: preset groups of domains, the line-based text edits made with them,
 * and the document that combines named lists with typed sites. A document holds lists and a
 * composition; the composition decides what is in force, either as a typed domain or as a
 * reference to a list by id. Older plain text enters through migrating, reconcilingPresets repairs
 * the lists and references, and effectiveDomains flattens the result. The JSON tests fix the
 * stored form and the kind and path of each decoding error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "CaseNames.hpp"
#include "zorv/apps/Blocklist.hpp"
#include "zorv/record/JsonCoding.hpp"

namespace zorv {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string userId = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";

TEST(BlockPresets, FourPresetsBecomeFourColouredLists) {
  const auto& presets = BlockPresets::all();
  ASSERT_EQ(presets.size(), 4u);
  // Each row gives id, label, number of domains and colour. The order counts, since lists and
  // presets are compared by index, and the colours are the first four of the palette below.
  const std::vector<std::tuple<std::string, std::string, std::size_t, std::string>> expected = {
      {"social", "Social", 8, "#7C5CFF"},
      {"video", "Video", 6, "#17A2A2"},
      {"news", "News", 6, "#E0A83E"},
      {"shopping", "Shopping", 5, "#E0556E"},
  };
  const auto& lists = BlocklistDoc::presetLists();
  ASSERT_EQ(lists.size(), 4u);
  for (std::size_t i = 0; i < presets.size(); ++i) {
    const auto& [id, label, count, color] = expected[i];
    EXPECT_EQ(presets[i].id, id);
    EXPECT_EQ(presets[i].label, label);
    EXPECT_EQ(presets[i].domains.size(), count) << id;
    EXPECT_EQ(lists[i], BlockList(id, label, color, presets[i].domains));
  }
  EXPECT_EQ(BlocklistDoc::palette(), (std::vector<std::string>{"#7C5CFF", "#17A2A2", "#E0A83E",
                                                               "#E0556E", "#64748B", "#4F8CFF"}));
}

// Lines are compared without regard to case, and text already there keeps its spelling and its
// duplicates. New domains are added once each in the spelling met first: {"a.com", "A.COM",
// "a.com"} adds a single "a.com". Existing lines are trimmed and blank ones dropped, so the result
// has no trailing newline.
TEST(BlockPresets, AppendedAddsOnlyWhatIsMissing) {
  struct Case {
    const char* text;
    std::vector<std::string> domains;
    const char* expected;
  };
  for (const Case& c : {
           Case{"", {"a.com", "b.com"}, "a.com\nb.com"},
           Case{"A.com\nB.COM", {"a.com", "b.com"}, "A.com\nB.COM"},
           Case{"x.org", {"a.com", "A.COM", "a.com"}, "x.org\na.com"},
           Case{"  x.org\t\n\n \nY.org\n", {"y.ORG", "z.net"}, "x.org\nY.org\nz.net"},
           Case{"dup.com\ndup.com", {"new.com"}, "dup.com\ndup.com\nnew.com"},
           Case{"x.org\r\n", {"x.org"}, "x.org\r\nx.org"},  // only spaces and tabs are trimmed
           Case{"x.org", {}, "x.org"},
       }) {
    EXPECT_EQ(BlockPresets::appended(c.text, c.domains), c.expected) << c.text;
  }
}

// Matching is by whole trimmed line and ignores case, so three spellings of a.com go at once while
// both copies of keep.org stay.
TEST(BlockPresets, RemovedDropsEveryCopyAndKeepsTheRest) {
  EXPECT_EQ(
      BlockPresets::removed("keep.org\nA.com\n  a.COM \nother.net\nkeep.org\na.com", {"a.com"}),
      "keep.org\nother.net\nkeep.org");
  EXPECT_EQ(BlockPresets::removed("a.com\nb.com", {"a.com", "B.com"}), "");
  // Even with nothing to remove, the text is tidied: lines are trimmed and blank ones disappear.
  EXPECT_EQ(BlockPresets::removed("\n a.com \n\nb.com\n", {}), "a.com\nb.com");
}

TEST(BlockPresets, ContainsNeedsEveryDomain) {
  // With no domains asked for, there is nothing that could be missing, so the answer is true even
  // for empty text.
  EXPECT_TRUE(BlockPresets::contains("", {}));
  EXPECT_TRUE(BlockPresets::contains("  A.com\t\nb.com", {"a.com", "B.COM"}));
  EXPECT_FALSE(BlockPresets::contains("a.com", {"a.com", "b.com"}));
  // A subdomain does not stand for its parent; the whole line has to match.
  EXPECT_FALSE(BlockPresets::contains("sub.a.com", {"a.com"}));
  EXPECT_TRUE(BlockPresets::contains(BlockPresets::appended("", BlockPresets::all()[0].domains),
                                     BlockPresets::all()[0].domains));
}

BlocklistDoc doc(std::vector<BlockList> lists, std::vector<BlockItem> composition) {
  return BlocklistDoc{std::move(lists), std::move(composition)};
}

TEST(BlocklistDoc, EffectiveDomainsFollowTheComposition) {
  // Walks the composition in order and keeps the first spelling of each domain. "A.com" is typed
  // first, so "a.COM" from list L is dropped and only "b.com" is added from it; the later typed
  // "b.com" is then a duplicate. A reference to an absent list adds nothing, a list that is not
  // referenced has no effect, and " d.com " is passed on untrimmed.
  const BlocklistDoc d =
      doc({BlockList("L", "Mine", "#7C5CFF", {"a.COM", "b.com"}),
           BlockList("unused", "Other", "#17A2A2", {"c.com"})},
          {BlockItem::text("A.com"), BlockItem::list("L"), BlockItem::list("missing"),
           BlockItem::text("b.com"), BlockItem::text(" d.com ")});
  EXPECT_THAT(d.effectiveDomains(), ElementsAre("A.com", "b.com", " d.com "));
  EXPECT_THAT(doc({BlockList("L", "n", "c", {"a.com"})}, {}).effectiveDomains(), IsEmpty());
}

// Ids are not forced to be unique, so the order of lists decides which one a reference means.
// Reordering them could change what is blocked.
TEST(BlocklistDoc, AListIdUsedTwiceResolvesToTheFirstList) {
  const BlocklistDoc d =
      doc({BlockList("L", "first", "c", {"one.com"}), BlockList("L", "second", "c", {"two.com"})},
          {BlockItem::list("L")});
  EXPECT_THAT(d.effectiveDomains(), ElementsAre("one.com"));
}

TEST(BlocklistDoc, ReconcilingKeepsUserAndPresetListsAndRestoresMissingPresets) {
  // A list survives if its id is a UUID, in either case, or the id of a preset. "legacy" is
  // neither, one id is a character short at 35, and another has an X in place of the first dash,
  // so these three are dropped.
  const BlockList user(userId, "Work", "#64748B", {"chat.example"});
  const BlockList lowerUser("3f2504e0-4f89-11d3-9a0c-0305e82c3301", "Lower", "#4F8CFF", {});
  // This is a copy, so changing its domains leaves the shared preset lists as they were.
  BlockList editedNews = BlocklistDoc::presetLists()[2];
  editedNews.domains = {"only-this.example"};
  const BlocklistDoc d =
      doc({user, editedNews, BlockList("legacy", "Old", "#E0556E", {"old.example"}), lowerUser,
           BlockList("3F2504E0-4F89-11D3-9A0C-0305E82C330", "Short", "#E0556E", {}),
           BlockList("3F2504E0X4F89-11D3-9A0C-0305E82C3301", "Bad dash", "#E0556E", {})},
          {BlockItem::list("legacy"), BlockItem::text("typed.example"), BlockItem::list(userId),
           BlockItem::list("video"), BlockItem::list("news"), BlockItem::list("gone")});

  const BlocklistDoc fixed = d.reconcilingPresets();
  const auto& presets = BlocklistDoc::presetLists();
  // Surviving lists keep their order and their edits; the missing presets follow in preset order.
  // News is present with the user's own domains, so presets[2] is not added again.
  EXPECT_EQ(fixed.lists, (std::vector<BlockList>{user, editedNews, lowerUser, presets[0],
                                                 presets[1], presets[3]}));
  // "video" had no list on input but its reference stays, so references have to be checked after
  // the presets are restored. Checked earlier, the user's choice of that preset would be lost.
  // "legacy" and "gone" still have no list and are removed.
  EXPECT_EQ(fixed.composition,
            (std::vector<BlockItem>{BlockItem::text("typed.example"), BlockItem::list(userId),
                                    BlockItem::list("video"), BlockItem::list("news")}));
  // A second run must change nothing, so a document can be reconciled repeatedly without drifting.
  EXPECT_EQ(fixed.reconcilingPresets(), fixed);
}

TEST(BlocklistDoc, MigratingTurnsEachLineIntoATypedSite) {
  // Lines are trimmed and blank ones skipped, but both spellings of a.org become items; the
  // duplicate is dropped only in effectiveDomains. The presets are put in lists without being
  // referenced, so migrating adds no domain that was not in the text.
  const BlocklistDoc d = BlocklistDoc::migrating("\n  Example.com\n\t\nnews.net \na.org\nA.org\n");
  EXPECT_EQ(d.lists, BlocklistDoc::presetLists());
  EXPECT_EQ(d.composition,
            (std::vector<BlockItem>{BlockItem::text("Example.com"), BlockItem::text("news.net"),
                                    BlockItem::text("a.org"), BlockItem::text("A.org")}));
  EXPECT_THAT(d.effectiveDomains(), ElementsAre("Example.com", "news.net", "a.org"));
  EXPECT_THAT(BlocklistDoc::migrating("").composition, IsEmpty());
}

// The exact strings fix the stored form: an item is an object with one key naming its case, its
// payload sits under "_0", and keys come out in alphabetical order. Changing any of this would
// make the new output differ from documents already stored.
TEST(BlocklistJson, ItemsAndDocumentsRoundTripInTheirTaggedForm) {
  EXPECT_EQ(dumpJson(BlockItem::text("a.com").toJson(), JsonLayout::compact),
            R"({"text":{"_0":"a.com"}})");
  EXPECT_EQ(dumpJson(BlockItem::list("L").toJson(), JsonLayout::compact), R"({"list":{"_0":"L"}})");
  EXPECT_EQ(dumpJson(BlockList("L", "Mine", "#7C5CFF", {"a.com"}).toJson(), JsonLayout::compact),
            R"({"color":"#7C5CFF","domains":["a.com"],"id":"L","name":"Mine"})");

  // Only one preset is included on purpose: decoding returns the document as stored and does not
  // add the others. That is left to reconcilingPresets, and the empty document below stays empty
  // too.
  const BlocklistDoc original = doc(
      {BlockList(userId, "Work", "#64748B", {"a.com", "b.com"}), BlocklistDoc::presetLists()[1]},
      {BlockItem::text("x.org"), BlockItem::list(userId)});
  const std::string text = dumpJson(original.toJson(), JsonLayout::compact);
  EXPECT_TRUE(text.starts_with(R"({"composition":[{"text":{"_0":"x.org"}},{"list":{"_0":")"))
      << text;
  EXPECT_EQ(BlocklistDoc::fromJson(parseJson(text)), original);
  EXPECT_EQ(BlocklistDoc::fromJson(parseJson(R"({"lists":[],"composition":[]})")), doc({}, {}));
}

struct BadJson {
  const char* name;
  const char* json;
  DecodingError::Kind kind;
  // The path leads from the document's root to the failing value, with array positions in
  // brackets, as in "lists[0].domains[1]". It is empty when the root itself is wrong.
  const char* path;
  const char* description;  // checked when set
};

class BlocklistJsonErrors : public ::testing::TestWithParam<BadJson> {};

TEST_P(BlocklistJsonErrors, NameTheProblem) {
  const BadJson& c = GetParam();
  try {
    BlocklistDoc::fromJson(parseJson(c.json));
    // Reached only if decoding succeeds. An exception of another type is not caught here, and
    // gtest reports it as a failure.
    FAIL() << "decoded " << c.json;
  } catch (const DecodingError& error) {
    EXPECT_EQ(error.kind(), c.kind) << error.what();
    EXPECT_EQ(error.codingPath(), c.path) << error.what();
    if (c.description) {
      EXPECT_EQ(error.description(), c.description);
    }
  }
}

constexpr const char* keyCount = "Invalid number of keys found, expected one.";
using K = DecodingError::Kind;

// An item must have exactly one of the keys "text" and "list". A key counts even when its value is
// null, so null beside the other case is two keys and fails at the item, while a lone null passes
// the count and fails one step deeper, at "composition[0].text". An unknown key does not count, so
// "site" alone gives the same error as an empty object.
INSTANTIATE_TEST_SUITE_P(
    Documents, BlocklistJsonErrors,
    ::testing::Values(
        BadJson{"item_without_case", R"({"lists":[],"composition":[{}]})", K::typeMismatch,
                "composition[0]", keyCount},
        BadJson{"item_with_both_cases",
                R"({"lists":[],"composition":[{"text":{"_0":"a"},"list":{"_0":"b"}}]})",
                K::typeMismatch, "composition[0]", keyCount},
        BadJson{"item_with_a_null_case_beside_the_other",
                R"({"lists":[],"composition":[{"text":null,"list":{"_0":"b"}}]})", K::typeMismatch,
                "composition[0]", keyCount},
        BadJson{"item_with_only_a_null_case", R"({"lists":[],"composition":[{"text":null}]})",
                K::typeMismatch, "composition[0].text", nullptr},
        BadJson{"item_with_unknown_case_only",
                R"({"lists":[],"composition":[{"site":{"_0":"a"}}]})", K::typeMismatch,
                "composition[0]", keyCount},
        BadJson{"item_payload_missing", R"({"lists":[],"composition":[{"text":{}}]})",
                K::keyNotFound, "composition[0].text._0", nullptr},
        BadJson{"item_payload_not_text", R"({"lists":[],"composition":[{"list":{"_0":7}}]})",
                K::typeMismatch, "composition[0].list._0", nullptr},
        BadJson{"item_payload_bare_string", R"({"lists":[],"composition":[{"text":"a.com"}]})",
                K::typeMismatch, "composition[0].text", nullptr},
        BadJson{"item_not_object", R"({"lists":[],"composition":["a.com"]})", K::typeMismatch,
                "composition[0]", nullptr},
        BadJson{"list_without_color",
                R"({"lists":[{"id":"L","name":"n","domains":[]}],"composition":[]})",
                K::keyNotFound, "lists[0].color", nullptr},
        BadJson{
            "list_domain_not_text",
            R"({"lists":[{"id":"L","name":"n","color":"c","domains":["a",1]}],"composition":[]})",
            K::typeMismatch, "lists[0].domains[1]", nullptr},
        BadJson{"lists_missing", R"({"composition":[]})", K::keyNotFound, "lists", nullptr},
        BadJson{"composition_not_array", R"({"lists":[],"composition":{}})", K::typeMismatch,
                "composition", nullptr},
        BadJson{"not_an_object", R"([])", K::typeMismatch, "", nullptr}),
    CaseNames::byName);

TEST(BlocklistJson, BrokenTextIsADataError) {
  try {
    // The text ends inside the array, so the parser fails before decoding starts. It throws the
    // same DecodingError type, so one handler covers both broken text and a wrong structure.
    BlocklistDoc::fromJson(parseJson(R"({"lists":[)"));
    FAIL();
  } catch (const DecodingError& error) {
    EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
  }
}

}  // namespace
}  // namespace zorv
