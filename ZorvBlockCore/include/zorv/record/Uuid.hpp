#pragma once

#include <string>

namespace zorv {

struct Uuid {
  // A fresh random version-4 UUID in its canonical upper-case text form, drawn from the
  // kernel's random source ("5B0E7F0C-3A51-4F7B-8E0B-6F3C2D1A9B8E").
  static std::string random();
};

}  // namespace zorv
