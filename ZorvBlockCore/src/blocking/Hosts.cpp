#include "zorv/blocking/Hosts.hpp"

#include <algorithm>
#include <cstdint>

#include "zorv/text/Unicode.hpp"

namespace zorv {
namespace {

constexpr std::string_view ipv4Prefix = "0.0.0.0 ";
constexpr std::string_view ipv6Prefix = ":: ";

bool isBlankOrTab(char c) { return c == ' ' || c == '\t'; }

std::string_view trimBlanksAndTabs(std::string_view text) {
  while (!text.empty() && isBlankOrTab(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlankOrTab(text.back())) text.remove_suffix(1);
  return text;
}

bool equalsIgnoringAsciiCase(std::string_view text, std::string_view lowerCaseWord) {
  if (text.size() != lowerCaseWord.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lowerCaseWord[i]) return false;
  }
  return true;
}

// The two lines that point one name at the unspecified addresses.
void appendLines(std::string& text, std::string_view domain) {
  text += ipv4Prefix;
  text += domain;
  text += '\n';
  text += ipv6Prefix;
  text += domain;
  text += '\n';
}

// Every length a resolver host has, as bits: most names can be told apart from all the
// resolvers by their length alone. (A host of 64 characters or more fails the build here.)
constexpr std::uint64_t resolverLengths = [] {
  std::uint64_t bits = 0;
  for (const std::string_view host : DoH::hosts) bits |= std::uint64_t{1} << host.size();
  return bits;
}();

bool hasResolverLength(std::string_view name) {
  return name.size() < 64 && ((resolverLengths >> name.size()) & 1) != 0;
}

bool isAsciiDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string Hosts::stanza(const std::vector<std::string>& domains) { return stanza(domains, {}); }

namespace {

std::size_t stanzaSize(const std::vector<std::string>& domains,
                       const std::vector<std::string_view>& more) {
  constexpr std::size_t perName = ipv4Prefix.size() + ipv6Prefix.size() + 2;
  std::size_t size = Hosts::beginMarker.size() + Hosts::endMarker.size() + 2;
  for (const auto& d : domains) size += 2 * d.size() + perName;
  for (const auto d : more) size += 2 * d.size() + perName;
  return size;
}

void appendStanza(std::string& text, const std::vector<std::string>& domains,
                  const std::vector<std::string_view>& more) {
  text += Hosts::beginMarker;
  text += '\n';
  for (const auto& d : domains) appendLines(text, d);
  for (const auto d : more) appendLines(text, d);
  text += Hosts::endMarker;
  text += '\n';
}

// `text` without its old blocks, ending on a line of its own, with room for `more` bytes.
// A marker on a line of its own, also where an editor has given the file CR LF line ends:
// a block whose markers the strip did not know would stay in force for good. The user's
// lines are kept as they are, carriage returns included.
bool isMarkerLine(std::string_view line, std::string_view marker) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line == marker;
}

std::string strippedWithRoom(std::string_view text, std::size_t more) {
  std::string result;
  result.reserve(text.size() + 1 + more);
  Hosts::stripInto(result, text);
  if (!result.empty() && result.back() != '\n') result += '\n';
  return result;
}

}  // namespace

std::string Hosts::stanza(const std::vector<std::string>& domains,
                          const std::vector<std::string_view>& more) {
  std::string text;
  text.reserve(stanzaSize(domains, more));
  appendStanza(text, domains, more);
  return text;
}

std::string Hosts::apply(std::string_view text, const std::vector<std::string>& domains,
                         const std::vector<std::string_view>& more) {
  // Straight into the file's new text: the block is most of it, and a list of thousands
  // of names would otherwise be built twice.
  std::string result = strippedWithRoom(text, stanzaSize(domains, more));
  appendStanza(result, domains, more);
  return result;
}

std::string Hosts::strip(std::string_view text) {
  std::string output;
  output.reserve(text.size());
  stripInto(output, text);
  return output;
}

void Hosts::stripInto(std::string& output, std::string_view text) {
  bool inside = false;
  bool firstKept = true;
  // Every line feed ends a line, and the text after the last one is a line too (empty
  // when the text ends in a line feed), so joining the kept lines with line feeds gives
  // the untouched parts back exactly.
  std::size_t start = 0;
  while (true) {
    const std::size_t feed = text.find('\n', start);
    const std::string_view line =
        text.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start);
    if (isMarkerLine(line, beginMarker)) {
      inside = true;
    } else if (isMarkerLine(line, endMarker)) {
      inside = false;
    } else if (!inside) {
      if (!firstKept) output += '\n';
      output += line;
      firstKept = false;
    }
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
}

std::string Hosts::apply(std::string_view text, std::string_view stanza) {
  std::string result = strippedWithRoom(text, stanza.size());
  result += stanza;
  return result;
}

std::vector<std::string> DoH::applied(const std::vector<std::string>& domains) {
  const std::vector<std::string_view> missing = missingFrom(domains);
  std::vector<std::string> result;
  result.reserve(domains.size() + missing.size());
  result.insert(result.end(), domains.begin(), domains.end());
  result.insert(result.end(), missing.begin(), missing.end());
  return result;
}

std::vector<std::string_view> DoH::missingFrom(const std::vector<std::string>& domains) {
  std::array<bool, hosts.size()> held{};
  for (const std::string& name : domains) {
    if (!hasResolverLength(name)) continue;
    for (std::size_t i = 0; i < hosts.size(); ++i)
      if (name == hosts[i]) held[i] = true;
  }
  std::vector<std::string_view> missing;
  for (std::size_t i = 0; i < hosts.size(); ++i)
    if (!held[i]) missing.push_back(hosts[i]);
  return missing;
}

std::string PF::rules(const std::vector<std::string>&) { return {}; }

std::optional<std::string> PF::enableToken(std::string_view pfctlOutput) {
  std::size_t start = 0;
  while (start <= pfctlOutput.size()) {
    const std::size_t feed = pfctlOutput.find('\n', start);
    const std::size_t end = feed == std::string_view::npos ? pfctlOutput.size() : feed;
    const std::string_view line = pfctlOutput.substr(start, end - start);
    start = end + 1;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (!equalsIgnoringAsciiCase(trimBlanksAndTabs(line.substr(0, colon)), "token")) continue;
    const std::string_view value = trimBlanksAndTabs(line.substr(colon + 1));
    if (isAsciiDigits(value)) return std::string(value);
  }
  return std::nullopt;
}

bool PrivateRelay::isRelayIngress(std::string_view host) {
  const std::string lower = Unicode::lowercased(host);
  return std::find(maskHosts.begin(), maskHosts.end(), lower) != maskHosts.end();
}

}  // namespace zorv
