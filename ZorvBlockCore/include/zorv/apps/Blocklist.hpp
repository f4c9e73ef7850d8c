#pragma once

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace zorv {

// A built-in list of sites.
struct BlockPreset {
  std::string id;
  std::string label;
  std::vector<std::string> domains;

  BlockPreset(std::string id, std::string label, std::vector<std::string> domains);

  friend bool operator==(const BlockPreset&, const BlockPreset&) = default;
};

// The presets, and edits of newline-separated site text with them. Lines are read
// trimmed of spaces and tabs, blank ones skipped; sites compare in any letter case.
struct BlockPresets {
  // "social", "video", "news", "shopping", in that order.
  static const std::vector<BlockPreset>& all();

  // Appends each domain not already in the text, in its given spelling; the existing
  // lines keep their order and spelling.
  static std::string appended(std::string_view text, const std::vector<std::string>& domains);
  // Drops every line naming one of the domains; the rest, duplicates included, stay.
  static std::string removed(std::string_view text, const std::vector<std::string>& domains);
  // Every domain is on some line (true for no domains).
  static bool contains(std::string_view text, const std::vector<std::string>& domains);
};

// A named, coloured list of sites; identified by `id` (a UUID for lists the user
// makes, the preset's id for preset lists).
struct BlockList {
  std::string id;
  std::string name;
  std::string color;
  std::vector<std::string> domains;

  BlockList(std::string id, std::string name, std::string color, std::vector<std::string> domains);

  nlohmann::json toJson() const;
  // Throws DecodingError.
  static BlockList fromJson(const nlohmann::json& json, const std::string& codingPath = {});

  friend bool operator==(const BlockList&, const BlockList&) = default;
};

// One entry of a composition: a site typed by the user, or a reference to a list.
class BlockItem {
 public:
  enum class Kind { text, list };

  static BlockItem text(std::string site) { return BlockItem(Kind::text, std::move(site)); }
  static BlockItem list(std::string listId) { return BlockItem(Kind::list, std::move(listId)); }

  Kind kind() const { return kind_; }
  // The site for `text`, the list's id for `list`.
  const std::string& value() const { return value_; }

  // {"text":{"_0":"site"}} or {"list":{"_0":"id"}}.
  nlohmann::json toJson() const;
  // Throws DecodingError; an object with neither member or both fails with
  // "Invalid number of keys found, expected one.".
  static BlockItem fromJson(const nlohmann::json& json, const std::string& codingPath = {});

  friend bool operator==(const BlockItem&, const BlockItem&) = default;

 private:
  BlockItem(Kind kind, std::string value) : kind_(kind), value_(std::move(value)) {}

  Kind kind_;
  std::string value_;
};

std::ostream& operator<<(std::ostream& out, const BlockItem& item);

// The user's lists and the composition that says which lists and sites are blocked.
struct BlocklistDoc {
  std::vector<BlockList> lists;
  std::vector<BlockItem> composition;

  static const std::vector<std::string>& palette();
  // The presets as lists, coloured from the palette in order.
  static const std::vector<BlockList>& presetLists();

  // The sites the composition names, in order, each once whatever its letter case (the
  // first spelling wins). Where two lists share an id, the first one is used.
  std::vector<std::string> effectiveDomains() const;
  // Drops lists whose id is neither a UUID nor a preset's, adds missing presets and
  // drops references to lists that are not there. Edited preset lists stay as they are.
  BlocklistDoc reconcilingPresets() const;
  // The older plain site text: one typed site per line, the presets available but unused.
  static BlocklistDoc migrating(std::string_view raw);

  nlohmann::json toJson() const;
  static BlocklistDoc fromJson(const nlohmann::json& json, const std::string& codingPath = {});

  friend bool operator==(const BlocklistDoc&, const BlocklistDoc&) = default;
};

}  // namespace zorv
