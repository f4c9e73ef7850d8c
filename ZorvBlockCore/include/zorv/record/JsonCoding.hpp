#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "zorv/record/Date.hpp"

namespace zorv {

// How a record writes and reads its points in time.
enum class DateEncoding {
  secondsSince1970,  // a JSON number, fractional
  iso8601,           // "2025-03-01T09:30:00Z": UTC, whole seconds
};

// A record could not be read. `codingPath` names the member ("checkpoint.elapsed",
// "domains[2]"); it is empty for the top level.
class DecodingError : public std::runtime_error {
 public:
  enum class Kind { keyNotFound, typeMismatch, dataCorrupted };

  DecodingError(Kind kind, std::string codingPath, std::string description);

  Kind kind() const { return kind_; }
  const std::string& codingPath() const { return codingPath_; }
  const std::string& description() const { return description_; }

 private:
  Kind kind_;
  std::string codingPath_;
  std::string description_;
};

// A record could not be written (a NaN or an infinity, text that is not UTF-8, a
// date the chosen form cannot express).
class EncodingError : public std::runtime_error {
 public:
  EncodingError(std::string codingPath, std::string description);

  const std::string& codingPath() const { return codingPath_; }
  const std::string& description() const { return description_; }

 private:
  std::string codingPath_;
  std::string description_;
};

// What JSON text from outside may hold before any of it is built. A value nested past
// `depth` would overflow the stack of whoever copies or prints it; an array of millions of
// empty texts costs hundreds of bytes of heap for every two bytes of frame. Each bound is
// checked in one pass over the text, before the parse.
struct JsonBounds {
  static constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();

  std::size_t depth = 128;            // arrays and objects inside one another
  std::size_t bytes = unbounded;      // the whole text
  std::size_t items = unbounded;      // members of any one array or object
  std::size_t values = unbounded;     // values in all, at any depth, the outermost included
  std::size_t textBytes = unbounded;  // any one text or key, as written (escapes included)
};

// Why `text` is beyond `bounds` ("nested deeper than 128"), or nothing when it is within
// them. Text that is not JSON may pass; the parse then refuses it.
std::optional<std::string> jsonBeyondBounds(std::string_view text, const JsonBounds& bounds);

// Parses JSON text; anything that is not one complete JSON value, or is beyond `bounds`, is a
// dataCorrupted error. Every parse of bytes another user or another host wrote comes through
// here, so the depth bound holds even where a caller names no other.
nlohmann::json parseJson(std::string_view text, const JsonBounds& bounds = {});

// The same, for callers that treat bad text as absent: nothing instead of an error.
std::optional<nlohmann::json> tryParseJson(std::string_view text, const JsonBounds& bounds = {});

// How JSON text is laid out: on one line, or with two-space indentation.
enum class JsonLayout { compact, pretty };

// Writes JSON text in `layout`. Keys of a plain nlohmann::json come out sorted; an
// ordered_json keeps insertion order.
std::string dumpJson(const nlohmann::json& value, JsonLayout layout);
std::string dumpJson(const nlohmann::ordered_json& value, JsonLayout layout);

std::string joinCodingPath(std::string_view parent, std::string_view key);

// Writes JSON text straight into a string, byte for byte as dumpJson lays out the same
// value, without building that value first: a list of thousands of names costs one pass.
// The caller gives each object's members in dumpJson's order (sorted keys for a plain
// nlohmann::json); nothing checks it.
class JsonTextWriter {
 public:
  // Appends to `out`, which must outlive the writer.
  JsonTextWriter(std::string& out, JsonLayout layout)
      : out_(out), pretty_(layout == JsonLayout::pretty) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // A member's name; it must need no escape.
  void key(std::string_view name);
  // Throws EncodingError, with dumpJson's message, for text that is not UTF-8.
  void string(std::string_view text);
  // An array of strings.
  void strings(const std::vector<std::string>& texts);
  // A value already in JSON form (encodedNumber, encodedDate, "true"); pretty text of an
  // object or array is given as it stands at the top level and indented here to its depth.
  void literal(std::string_view json);
  // Room for `bytes` more, so that a long text is not moved as it grows.
  void reserve(std::size_t bytes) { out_.reserve(out_.size() + bytes); }
  // The bytes `strings(texts)` adds here when none of them needs an escape.
  std::size_t plainStringsSize(const std::vector<std::string>& texts) const;

 private:
  void beforeItem();
  void newLine(std::size_t depth);
  void open(char bracket);
  void close(char bracket);

  std::string& out_;
  bool pretty_;
  bool afterKey_ = false;
  // One entry per open object or array: whether it has had an item yet.
  std::vector<bool> filled_;
};

// Scalars in JSON form, exactly as dumpJson writes them. The number and the date throw
// EncodingError, naming `codingPath`, where encodeDate and finiteForEncoding do.
std::string encodedNumber(double value, const std::string& codingPath);
std::string encodedInteger(std::int64_t value);
std::string encodedDate(Date date, DateEncoding encoding, const std::string& codingPath);

// The date forms, member-independent.
nlohmann::json encodeDate(Date date, DateEncoding encoding, const std::string& codingPath);
Date decodeDate(const nlohmann::json& value, DateEncoding encoding, const std::string& codingPath);

// Checks a double before it is written: JSON has no NaN or infinity.
double finiteForEncoding(double value, const std::string& codingPath);

// Strict, typed access to the members of one JSON object. A boolean is never a number,
// an integer member refuses 2.5, null counts as absent, unknown members are ignored.
class JsonObjectReader {
 public:
  // Throws typeMismatch unless `value` is an object. The reader keeps a reference.
  JsonObjectReader(const nlohmann::json& value, DateEncoding dates, std::string codingPath = {});

  DateEncoding dates() const { return dates_; }
  const std::string& codingPath() const { return codingPath_; }
  std::string codingPath(std::string_view key) const { return joinCodingPath(codingPath_, key); }

  // The member, or nullptr when it is missing or null.
  const nlohmann::json* member(std::string_view key) const;
  // The member; keyNotFound when missing, typeMismatch when null.
  const nlohmann::json& required(std::string_view key) const;

  double number(std::string_view key) const;
  std::optional<double> optionalNumber(std::string_view key) const;
  std::int64_t integer(std::string_view key) const;
  std::optional<std::int64_t> optionalInteger(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> optionalBoolean(std::string_view key) const;
  std::string string(std::string_view key) const;
  std::optional<std::string> optionalString(std::string_view key) const;
  std::vector<std::string> strings(std::string_view key) const;
  std::optional<std::vector<std::string>> optionalStrings(std::string_view key) const;
  Date date(std::string_view key) const;
  std::optional<Date> optionalDate(std::string_view key) const;
  JsonObjectReader object(std::string_view key) const;
  std::optional<JsonObjectReader> optionalObject(std::string_view key) const;

 private:
  const nlohmann::json& object_;
  DateEncoding dates_;
  std::string codingPath_;
};

// Value conversions shared by the reader and by code that reads array elements.
namespace json_value {
double number(const nlohmann::json& value, const std::string& codingPath);
std::int64_t integer(const nlohmann::json& value, const std::string& codingPath);
bool boolean(const nlohmann::json& value, const std::string& codingPath);
std::string string(const nlohmann::json& value, const std::string& codingPath);
std::vector<std::string> strings(const nlohmann::json& value, const std::string& codingPath);
}  // namespace json_value

// Builds one JSON object member by member. Absent optionals are left out; a NaN or an
// infinity fails the encode at once, naming the member.
template <class Json>
class BasicJsonObjectWriter {
 public:
  explicit BasicJsonObjectWriter(DateEncoding dates, std::string codingPath = {})
      : dates_(dates), codingPath_(std::move(codingPath)), object_(Json::object()) {}

  DateEncoding dates() const { return dates_; }
  std::string codingPath(std::string_view key) const { return joinCodingPath(codingPath_, key); }

  void set(std::string_view key, double value) {
    object_[std::string(key)] = finiteForEncoding(value, codingPath(key));
  }
  void set(std::string_view key, std::int64_t value) { object_[std::string(key)] = value; }
  void set(std::string_view key, bool value) { object_[std::string(key)] = value; }
  void set(std::string_view key, const std::string& value) { object_[std::string(key)] = value; }
  void set(std::string_view key, const char* value) { object_[std::string(key)] = value; }
  void set(std::string_view key, const std::vector<std::string>& value) {
    object_[std::string(key)] = value;
  }
  void set(std::string_view key, Date value) {
    object_[std::string(key)] = Json(encodeDate(value, dates_, codingPath(key)));
  }
  void set(std::string_view key, Json value) { object_[std::string(key)] = std::move(value); }

  template <class T>
  void set(std::string_view key, const std::optional<T>& value) {
    if (value) set(key, *value);
  }

  const Json& json() const& { return object_; }
  Json json() && { return std::move(object_); }

 private:
  DateEncoding dates_;
  std::string codingPath_;
  Json object_;
};

using JsonObjectWriter = BasicJsonObjectWriter<nlohmann::json>;
using OrderedJsonObjectWriter = BasicJsonObjectWriter<nlohmann::ordered_json>;

}  // namespace zorv
