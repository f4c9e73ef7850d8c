#pragma once

#include <string>
#include <string_view>

namespace zorv {

struct Uuid {
  // A fresh random version-4 UUID in its canonical upper-case text form, drawn from the
  // kernel's random source ("5B0E7F0C-3A51-4F7B-8E0B-6F3C2D1A9B8E").
  static std::string random();
  // Whether `text` is a UUID in its standard text form: 8-4-4-4-12 hexadecimal digits of
  // either case, hyphens in their places, nothing around them. Version and variant bits
  // are not looked at: another device's identifier need not be random.
  static bool isCanonical(std::string_view text);
};

}  // namespace zorv
