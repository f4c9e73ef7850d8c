#include "zorv/text/Domain.hpp"

#include <functional>
#include <stdexcept>

#include "zorv/text/Unicode.hpp"

namespace zorv {
namespace {

bool isLabelCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

std::string_view trimDots(std::string_view text) {
  const auto begin = text.find_first_not_of('.');
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of('.');
  return text.substr(begin, end - begin + 1);
}

std::string_view before(std::string_view text, std::string_view marker) {
  const auto at = text.find(marker);
  return at == std::string_view::npos ? text : text.substr(0, at);
}

// What one typed site yields: nothing, the host alone, or the host and its counterpart.
struct HostNames {
  std::string names[2];
  std::size_t count = 0;
};

HostNames hostNames(std::string_view text) {
  std::string lowered = Unicode::lowercased(Unicode::trimmingWhitespaceAndNewlines(text));
  std::string_view host = lowered;
  if (host.empty()) return {};
  if (const auto scheme = host.find("://"); scheme != std::string_view::npos)
    host.remove_prefix(scheme + 3);
  host = before(host, "/");
  host = before(host, "?");
  host = before(host, ":");
  host = trimDots(host);
  if (!Domain::isValidHostName(host)) return {};

  // The host is a piece of the lowered text: cut that down to it rather than copy it.
  const std::size_t offset = static_cast<std::size_t>(host.data() - lowered.data());
  lowered.resize(offset + host.size());
  lowered.erase(0, offset);
  HostNames result{{std::move(lowered), {}}, 1};
  const std::string_view name = result.names[0];
  if (name.starts_with("www.")) {
    // "www.com" must not yield "com": blocking matches suffixes, so a bare top-level
    // label would block every site under it.
    const std::string_view bare = name.substr(4);
    if (Domain::isValidHostName(bare)) result.names[result.count++] = std::string(bare);
    return result;
  }
  std::string counterpart;
  counterpart.reserve(4 + name.size());
  counterpart += "www.";
  counterpart += name;
  result.names[result.count++] = std::move(counterpart);
  return result;
}

// The names of a list in first-seen order, each kept once. Open addressing over the
// names' places in the list: one hash a name, no allocation a name, and a table sized
// once for all the names there can be.
class FirstSeen {
 public:
  FirstSeen(std::vector<std::string>& names, std::size_t mostNames)
      : names_(names), mostNames_(mostNames), slots_(tableSize(mostNames), empty) {}

  void add(std::string name) {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = std::hash<std::string_view>{}(name)&mask;; slot = (slot + 1) & mask) {
      if (slots_[slot] == empty) {
        // Past `mostNames` the table would fill up and the probe would never end.
        if (names_.size() == mostNames_) throw std::length_error("more names than announced");
        slots_[slot] = names_.size();
        names_.push_back(std::move(name));
        return;
      }
      if (names_[slots_[slot]] == name) return;
    }
  }

 private:
  static constexpr std::size_t empty = static_cast<std::size_t>(-1);

  // At most half full, so probes stay short.
  static std::size_t tableSize(std::size_t mostNames) {
    std::size_t size = 16;
    while (size < 2 * mostNames) size *= 2;
    return size;
  }

  std::vector<std::string>& names_;
  std::size_t mostNames_;
  std::vector<std::size_t> slots_;
};

}  // namespace

bool Domain::isValidHostName(std::string_view text) {
  // "^[a-z0-9-]+(\.[a-z0-9-]+)+$" over the whole text, by hand: every character it admits
  // is ASCII, so bytes are characters, and a pattern engine would cost a long list most of
  // its time.
  bool dotSeen = false;
  bool labelEmpty = true;
  for (const char c : text) {
    if (c == '.') {
      if (labelEmpty) return false;
      dotSeen = true;
      labelEmpty = true;
    } else if (isLabelCharacter(c)) {
      labelEmpty = false;
    } else {
      return false;
    }
  }
  return dotSeen && !labelEmpty;
}

std::vector<std::string> Domain::normalize(std::string_view text) {
  HostNames names = hostNames(text);
  std::vector<std::string> result;
  result.reserve(names.count);
  for (std::size_t i = 0; i < names.count; ++i) result.push_back(std::move(names.names[i]));
  return result;
}

std::vector<std::string> Domain::normalizeAll(const std::vector<std::string>& texts) {
  std::vector<std::string> result;
  result.reserve(2 * texts.size());
  FirstSeen seen(result, 2 * texts.size());
  for (const std::string& text : texts) {
    HostNames names = hostNames(text);
    for (std::size_t i = 0; i < names.count; ++i) seen.add(std::move(names.names[i]));
  }
  return result;
}

}  // namespace zorv
