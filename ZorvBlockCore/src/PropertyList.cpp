#include "zorv/PropertyList.hpp"

#include <plist/plist.h>
#include <unicode/utf8.h>

#include <cmath>
#include <limits>
#include <memory>

namespace zorv {
namespace {

// Far deeper than any record nests; stops a hostile file from exhausting the stack.
constexpr int maximumDepth = 256;

struct PlistDeleter {
  void operator()(void* node) const { plist_free(node); }
};
using Node = std::unique_ptr<void, PlistDeleter>;

bool isWellFormedUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    return false;
  for (std::int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

PropertyList fromNode(plist_t node, int depth) {
  if (depth > maximumDepth) throw PropertyListError("property list nested too deeply");
  switch (plist_get_node_type(node)) {
    case PLIST_BOOLEAN: {
      std::uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return PropertyList(value != 0);
    }
    case PLIST_UINT: {
      std::uint64_t value = 0;
      plist_get_uint_val(node, &value);
      // The format stores integers as signed 64-bit; the library hands back the bits.
      return PropertyList(static_cast<std::int64_t>(value));
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      return PropertyList(value);
    }
    case PLIST_STRING: {
      std::uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      return PropertyList(std::string(text ? text : "", text ? length : 0));
    }
    case PLIST_DATE: {
      std::int32_t seconds = 0, microseconds = 0;
      plist_get_date_val(node, &seconds, &microseconds);
      // The library splits a date before 2001 into seconds truncated toward zero and the
      // fraction's magnitude: -1.25 comes back as (-1, 250000). Less than a second before
      // 2001 the sign is lost altogether, and such a date reads as just after it.
      const double fraction = std::abs(microseconds) / 1e6;
      return PropertyList(Date::fromSecondsSinceReferenceDate(seconds < 0 ? seconds - fraction
                                                                          : seconds + fraction));
    }
    case PLIST_DATA: {
      std::uint64_t length = 0;
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(plist_get_data_ptr(node, &length));
      return PropertyList(bytes ? PropertyList::Data(bytes, bytes + length) : PropertyList::Data{});
    }
    case PLIST_ARRAY: {
      PropertyList::Array array;
      const std::uint32_t size = plist_array_get_size(node);
      array.reserve(size);
      for (std::uint32_t i = 0; i < size; ++i)
        array.push_back(fromNode(plist_array_get_item(node, i), depth + 1));
      return PropertyList(std::move(array));
    }
    case PLIST_DICT: {
      PropertyList::Dictionary dictionary;
      plist_dict_iter iterator = nullptr;
      plist_dict_new_iter(node, &iterator);
      if (!iterator) throw PropertyListError("unreadable dictionary");
      std::unique_ptr<void, decltype(&std::free)> iteratorOwner(iterator, &std::free);
      for (;;) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, iterator, &key, &item);
        if (!item) {
          std::free(key);
          break;
        }
        std::unique_ptr<char, decltype(&std::free)> keyOwner(key, &std::free);
        if (!key) throw PropertyListError("dictionary key is not a text");
        dictionary.insert_or_assign(std::string(key), fromNode(item, depth + 1));
      }
      return PropertyList(std::move(dictionary));
    }
    case PLIST_KEY:
    case PLIST_UID:
    case PLIST_NONE:
      break;
  }
  throw PropertyListError("unsupported property-list value");
}

plist_t newNode(const PropertyList& value);

void checkText(const std::string& value) {
  if (value.find('\0') != std::string::npos) throw PropertyListError("text holds a NUL character");
  if (!isWellFormedUtf8(value)) throw PropertyListError("text is not UTF-8");
}

struct NodeBuilder {
  plist_t operator()(bool value) const { return plist_new_bool(value ? 1 : 0); }
  plist_t operator()(std::int64_t value) const {
    return plist_new_uint(static_cast<std::uint64_t>(value));
  }
  plist_t operator()(double value) const { return plist_new_real(value); }
  plist_t operator()(const std::string& value) const {
    checkText(value);
    return plist_new_string(value.c_str());
  }
  plist_t operator()(Date value) const {
    const double since2001 = value.secondsSinceReferenceDate();
    if (!std::isfinite(since2001)) throw PropertyListError("date is not finite");
    double whole = std::floor(since2001);
    double micro = std::round((since2001 - whole) * 1e6);
    if (micro >= 1e6) {
      whole += 1;
      micro = 0;
    }
    if (whole < std::numeric_limits<std::int32_t>::min() ||
        whole > std::numeric_limits<std::int32_t>::max())
      throw PropertyListError("date outside the range a property list holds");
    return plist_new_date(static_cast<std::int32_t>(whole), static_cast<std::int32_t>(micro));
  }
  plist_t operator()(const PropertyList::Data& value) const {
    return plist_new_data(reinterpret_cast<const char*>(value.data()), value.size());
  }
  plist_t operator()(const PropertyList::Array& value) const {
    Node array(plist_new_array());
    for (const auto& item : value) plist_array_append_item(array.get(), newNode(item));
    return array.release();
  }
  plist_t operator()(const PropertyList::Dictionary& value) const {
    Node dictionary(plist_new_dict());
    for (const auto& [key, item] : value) {
      checkText(key);
      plist_dict_set_item(dictionary.get(), key.c_str(), newNode(item));
    }
    return dictionary.release();
  }
};

plist_t newNode(const PropertyList& value) { return std::visit(NodeBuilder{}, value.value()); }

}  // namespace

std::optional<bool> PropertyList::boolean() const {
  if (const auto* value = get<bool>()) return *value;
  return std::nullopt;
}

std::optional<double> PropertyList::number() const {
  if (const auto* value = get<double>()) return *value;
  if (const auto* value = get<std::int64_t>()) return static_cast<double>(*value);
  return std::nullopt;
}

std::optional<std::int64_t> PropertyList::integer() const {
  if (const auto* value = get<std::int64_t>()) return *value;
  if (const auto* value = get<double>()) {
    const double d = *value;
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
        d < 9223372036854775808.0)
      return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

PropertyList PropertyList::parse(std::string_view bytes) {
  if (bytes.empty()) throw PropertyListError("empty property list");
  if (bytes.size() > std::numeric_limits<std::uint32_t>::max())
    throw PropertyListError("property list too large");
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  if (!root) throw PropertyListError("not a property list");
  Node owner(root);
  return fromNode(root, 0);
}

std::string PropertyList::binary() const {
  Node root(newNode(*this));
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(root.get(), &bytes, &length);
  if (!bytes) throw PropertyListError("property list could not be written");
  std::string result(bytes, length);
  plist_to_bin_free(bytes);
  return result;
}

}  // namespace zorv
