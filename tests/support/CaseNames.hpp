#pragma once

#include <gtest/gtest.h>

#include <charconv>
#include <string>
#include <string_view>

namespace zorv {

// Names for the cases of a parameterised table, so that ctest's list and a failing case
// say which case it is instead of printing the case's bytes. Pass one of the generators as
// the last argument of INSTANTIATE_TEST_SUITE_P.
struct CaseNames {
  // A sentence as a test name: letters, digits and underscores are kept, every run of
  // anything else becomes one underscore, and none is left at either end. A sentence with
  // nothing to keep is "empty".
  static std::string identifier(std::string_view sentence) {
    std::string name;
    for (const char c : sentence) {
      if (isKept(c))
        name += c;
      else if (!name.empty() && name.back() != '_')
        name += '_';
    }
    while (!name.empty() && name.back() == '_' && !endsKept(sentence)) name.pop_back();
    return name.empty() ? "empty" : name;
  }

  // A number in its shortest exact form, spelled so that no two numbers share a name:
  // -2.5 is "minus_2_point_5", 1e-300 is "1e_minus_300".
  static std::string number(double value) {
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    std::string spelled;
    for (const char* c = digits; c != end; ++c) spelled += spelling(*c);
    return identifier(spelled);
  }

  // For tables whose cases carry a `name`.
  struct ByName {
    template <class Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const {
      return identifier(info.param.name);
    }
  };
  static constexpr ByName byName{};

  // For tables keyed by an input text, which may read the same once its punctuation is
  // gone: the case's place in the table keeps the names apart ("3_https_example_com").
  template <class Case, class Text>
  static auto numberedBy(Text Case::*text) {
    return [text](const ::testing::TestParamInfo<Case>& info) {
      return std::to_string(info.index) + "_" + identifier(info.param.*text);
    };
  }

  // For tables keyed by a number: distinct numbers have distinct names.
  template <class Case>
  static auto byNumberIn(double Case::*field) {
    return
        [field](const ::testing::TestParamInfo<Case>& info) { return number(info.param.*field); };
  }

  // For tables of plain numbers.
  struct ByNumber {
    std::string operator()(const ::testing::TestParamInfo<double>& info) const {
      return number(info.param);
    }
  };
  static constexpr ByNumber byNumber{};

 private:
  static bool isKept(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  }
  // A name that itself ends in an underscore keeps it.
  static bool endsKept(std::string_view sentence) {
    return !sentence.empty() && sentence.back() == '_';
  }
  static std::string spelling(char c) {
    switch (c) {
      case '-':
        return " minus ";
      case '+':
        return " plus ";
      case '.':
        return " point ";
      default:
        return std::string(1, c);
    }
  }
};

}  // namespace zorv
