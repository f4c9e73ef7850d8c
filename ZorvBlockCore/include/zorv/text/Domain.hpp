#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zorv {

// Site names as users type them ("HTTPS://WWW.Example.com:8080/path?q") become bare
// lower-case host names, each with its "www." counterpart.
struct Domain {
  // The host name and its counterpart, or nothing when the text is not a host name.
  static std::vector<std::string> normalize(std::string_view text);
  // normalize over a list, joined in first-seen order without duplicates.
  static std::vector<std::string> normalizeAll(const std::vector<std::string>& texts);
  // Whether the whole text is two or more dot-separated labels of a-z, 0-9 and "-".
  static bool isValidHostName(std::string_view text);
};

}  // namespace zorv
