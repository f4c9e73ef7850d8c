/*
 * Keeps a choice of sites as a document and turns it into one flat list of domains. The document
 * holds named lists and a composition, an ordered mix of single sites and references to lists by
 * id. Resolving the composition gives the domains, and reconciling removes references that lead
 * nowhere and puts absent presets back. The preset text helpers work on plain text with one site
 * per line, and migration turns such text into a document. Sites are compared without regard to
 * case, but keep the spelling they were first given.
 */
#include "zorv/apps/Blocklist.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "zorv/record/JsonCoding.hpp"
#include "zorv/record/Uuid.hpp"
#include "zorv/text/Unicode.hpp"

namespace zorv {
namespace {

// One site per line; only spaces and tabs are trimmed, as the older editor did.
std::vector<std::string> siteLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    // Without a further newline, find gives npos and the end is clamped to the text size; begin
    // then moves one past the size and the loop stops.
    const std::size_t end = std::min(text.find('\n', begin), text.size());
    std::string_view line = text.substr(begin, end - begin);
    const auto first = line.find_first_not_of(" \t");
    // A line with nothing but blanks has no first character, so it is dropped: " a.com\n\nb.com"
    // gives "a.com" and "b.com".
    if (first != std::string_view::npos) {
      const auto last = line.find_last_not_of(" \t");
      lines.emplace_back(line.substr(first, last - first + 1));
    }
    begin = end + 1;
  }
  return lines;
}

// Puts newlines between lines only, so the result has no trailing newline and an empty list gives
// an empty string.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text.push_back('\n');
    text += lines[i];
  }
  return text;
}

std::unordered_set<std::string> lowered(const std::vector<std::string>& values) {
  std::unordered_set<std::string> result;
  for (const std::string& value : values) result.insert(Unicode::lowercased(value));
  return result;
}

// Checks the type here so that fromJson can index the value as an array, and a wrong type is
// reported under the path of its own key.
const nlohmann::json& arrayMember(const JsonObjectReader& reader, std::string_view key) {
  const nlohmann::json& value = reader.required(key);
  if (!value.is_array())
    throw DecodingError(DecodingError::Kind::typeMismatch, reader.codingPath(key),
                        "expected an array");
  return value;
}

// For "lists" and index 2 this gives "lists[2]", so a decoding error points at the element that
// failed.
std::string elementPath(const std::string& arrayPath, std::size_t index) {
  return arrayPath + "[" + std::to_string(index) + "]";
}

}  // namespace

BlockPreset::BlockPreset(std::string id, std::string label, std::vector<std::string> domains)
    : id(std::move(id)), label(std::move(label)), domains(std::move(domains)) {}

// Built once, on the first call. The ids also serve as list ids in presetLists and decide in
// reconcilingPresets which stored lists are kept, so renaming one orphans the lists and references
// saved under the old id.
const std::vector<BlockPreset>& BlockPresets::all() {
  static const std::vector<BlockPreset> presets = {
      BlockPreset("social", "Social",
                  {"facebook.com", "instagram.com", "twitter.com", "x.com", "tiktok.com",
                   "reddit.com", "snapchat.com", "linkedin.com"}),
      BlockPreset("video", "Video",
                  {"youtube.com", "netflix.com", "twitch.tv", "hulu.com", "disneyplus.com",
                   "primevideo.com"}),
      BlockPreset("news", "News",
                  {"cnn.com", "nytimes.com", "bbc.com", "theguardian.com", "foxnews.com",
                   "washingtonpost.com"}),
      BlockPreset("shopping", "Shopping",
                  {"amazon.com", "ebay.com", "etsy.com", "walmart.com", "aliexpress.com"}),
  };
  return presets;
}

// Adds only the domains the text lacks: "X.com" with x.com and reddit.com becomes "X.com" and
// "reddit.com". Inserting into the seen set also stops a domain given twice from being added
// twice. Existing lines keep their order, but blank ones disappear.
std::string BlockPresets::appended(std::string_view text, const std::vector<std::string>& domains) {
  std::vector<std::string> lines = siteLines(text);
  std::unordered_set<std::string> seen = lowered(lines);
  for (const std::string& domain : domains)
    if (seen.insert(Unicode::lowercased(domain)).second) lines.push_back(domain);
  return joinLines(lines);
}

// Matches whole lines, not suffixes: removing x.com drops "X.com" and leaves "m.x.com".
std::string BlockPresets::removed(std::string_view text, const std::vector<std::string>& domains) {
  const std::unordered_set<std::string> drop = lowered(domains);
  std::vector<std::string> kept;
  for (std::string& line : siteLines(text))
    if (!drop.contains(Unicode::lowercased(line))) kept.push_back(std::move(line));
  return joinLines(kept);
}

// True only when every domain has its own line; an empty domain list is therefore contained in any
// text.
bool BlockPresets::contains(std::string_view text, const std::vector<std::string>& domains) {
  const std::unordered_set<std::string> present = lowered(siteLines(text));
  return std::all_of(domains.begin(), domains.end(), [&present](const std::string& domain) {
    return present.contains(Unicode::lowercased(domain));
  });
}

BlockList::BlockList(std::string id, std::string name, std::string color,
                     std::vector<std::string> domains)
    : id(std::move(id)),
      name(std::move(name)),
      color(std::move(color)),
      domains(std::move(domains)) {}

nlohmann::json BlockList::toJson() const {
  JsonObjectWriter writer(DateEncoding::secondsSince1970);
  writer.set("id", id);
  writer.set("name", name);
  writer.set("color", color);
  writer.set("domains", domains);
  return std::move(writer).json();
}

BlockList BlockList::fromJson(const nlohmann::json& json, const std::string& codingPath) {
  const JsonObjectReader reader(json, DateEncoding::secondsSince1970, codingPath);
  return BlockList(reader.string("id"), reader.string("name"), reader.string("color"),
                   reader.strings("domains"));
}

// The case name is the outer key and the value sits under "_0", as in {"text":{"_0":"x.com"}} or
// {"list":{"_0":"social"}}. fromJson reads the same shape, so the two must change together.
nlohmann::json BlockItem::toJson() const {
  JsonObjectWriter payload(DateEncoding::secondsSince1970);
  payload.set("_0", value_);
  JsonObjectWriter writer(DateEncoding::secondsSince1970);
  writer.set(kind_ == Kind::text ? "text" : "list", std::move(payload).json());
  return std::move(writer).json();
}

BlockItem BlockItem::fromJson(const nlohmann::json& json, const std::string& codingPath) {
  const JsonObjectReader reader(json, DateEncoding::secondsSince1970, codingPath);
  // A case is there when its key is, whatever its value: {"text":null,"list":…} names two.
  const bool hasText = json.contains("text");
  const bool hasList = json.contains("list");
  // Equal flags mean that both keys are there or neither is, so an empty object is refused as
  // well.
  if (hasText == hasList)
    throw DecodingError(DecodingError::Kind::typeMismatch, codingPath,
                        "Invalid number of keys found, expected one.");
  const Kind kind = hasText ? Kind::text : Kind::list;
  const JsonObjectReader payload = reader.object(hasText ? "text" : "list");
  return BlockItem(kind, payload.string("_0"));
}

std::ostream& operator<<(std::ostream& out, const BlockItem& item) {
  return out << (item.kind() == BlockItem::Kind::text ? "text(" : "list(") << item.value() << ")";
}

const std::vector<std::string>& BlocklistDoc::palette() {
  static const std::vector<std::string> colors = {"#7C5CFF", "#17A2A2", "#E0A83E",
                                                  "#E0556E", "#64748B", "#4F8CFF"};
  return colors;
}

const std::vector<BlockList>& BlocklistDoc::presetLists() {
  static const std::vector<BlockList> lists = [] {
    std::vector<BlockList> result;
    const auto& presets = BlockPresets::all();
    // Colors go out by position and wrap around: the four presets take the first four of six, and
    // a seventh preset would get the first color again.
    for (std::size_t i = 0; i < presets.size(); ++i)
      result.emplace_back(presets[i].id, presets[i].label, palette()[i % palette().size()],
                          presets[i].domains);
    return result;
  }();
  return lists;
}

std::vector<std::string> BlocklistDoc::effectiveDomains() const {
  // The keys and pointers borrow from the lists of this document, which must not change while the
  // map is in use.
  std::unordered_map<std::string_view, const BlockList*> byId;
  // try_emplace leaves an existing entry alone, so of two lists with the same id the first one is
  // used.
  for (const BlockList& list : lists) byId.try_emplace(list.id, &list);

  std::vector<std::string> result;
  std::unordered_set<std::string> seen;
  const auto add = [&](const std::string& site) {
    if (seen.insert(Unicode::lowercased(site)).second) result.push_back(site);
  };
  // Sites come out in composition order, each at its first appearance. With "X.com" as a text item
  // before the social list, the result starts with "X.com" and the x.com of that list is skipped.
  // A reference to an unknown id adds nothing.
  for (const BlockItem& item : composition) {
    if (item.kind() == BlockItem::Kind::text) {
      add(item.value());
    } else if (const auto found = byId.find(item.value()); found != byId.end()) {
      for (const std::string& site : found->second->domains) add(site);
    }
  }
  return result;
}

BlocklistDoc BlocklistDoc::reconcilingPresets() const {
  const auto isPresetId = [](std::string_view id) {
    const auto& presets = BlockPresets::all();
    return std::any_of(presets.begin(), presets.end(),
                       [id](const BlockPreset& preset) { return preset.id == id; });
  };
  BlocklistDoc doc;
  std::unordered_set<std::string> ids;
  for (const BlockList& list : lists) {
    // A stored list stays if its id is a canonical UUID or belongs to a preset. A stored copy of a
    // preset is kept as it is, with its own name, color and domains.
    if (Uuid::isCanonical(list.id) || isPresetId(list.id)) {
      doc.lists.push_back(list);
      ids.insert(list.id);
    }
  }
  for (const BlockList& preset : presetLists()) {
    if (!ids.contains(preset.id)) {
      doc.lists.push_back(preset);
      ids.insert(preset.id);
    }
  }
  // This has to come after the presets are filled in: only then is the id set complete, and a
  // reference to a preset that was just restored survives.
  for (const BlockItem& item : composition)
    if (item.kind() == BlockItem::Kind::text || ids.contains(item.value()))
      doc.composition.push_back(item);
  return doc;
}

BlocklistDoc BlocklistDoc::migrating(std::string_view raw) {
  BlocklistDoc doc;
  doc.lists = presetLists();
  // Each line becomes a text item, even one that a preset also covers. Repeated lines are kept
  // too; effectiveDomains drops them later.
  for (std::string& line : siteLines(raw))
    doc.composition.push_back(BlockItem::text(std::move(line)));
  return doc;
}

nlohmann::json BlocklistDoc::toJson() const {
  // Starts as an explicit array because a default json value is null: without it, a document with
  // no lists would be written as null, which arrayMember refuses on reading.
  nlohmann::json listArray = nlohmann::json::array();
  for (const BlockList& list : lists) listArray.push_back(list.toJson());
  nlohmann::json itemArray = nlohmann::json::array();
  for (const BlockItem& item : composition) itemArray.push_back(item.toJson());
  JsonObjectWriter writer(DateEncoding::secondsSince1970);
  writer.set("lists", std::move(listArray));
  writer.set("composition", std::move(itemArray));
  return std::move(writer).json();
}

BlocklistDoc BlocklistDoc::fromJson(const nlohmann::json& json, const std::string& codingPath) {
  const JsonObjectReader reader(json, DateEncoding::secondsSince1970, codingPath);
  const nlohmann::json& listArray = arrayMember(reader, "lists");
  const nlohmann::json& itemArray = arrayMember(reader, "composition");
  BlocklistDoc doc;
  // The first element that fails to decode throws, so the caller gets a whole document or none.
  for (std::size_t i = 0; i < listArray.size(); ++i)
    doc.lists.push_back(
        BlockList::fromJson(listArray[i], elementPath(reader.codingPath("lists"), i)));
  for (std::size_t i = 0; i < itemArray.size(); ++i)
    doc.composition.push_back(
        BlockItem::fromJson(itemArray[i], elementPath(reader.codingPath("composition"), i)));
  return doc;
}

}  // namespace zorv
