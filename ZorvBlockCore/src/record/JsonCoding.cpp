/*
 * Turns values into JSON text and back, with errors that say where in the document they arose.
 * Reading takes three steps: one scan measures the text against limits, nlohmann's parser builds a
 * tree, and a reader takes typed members out of it, passing a path down as it descends. Writing
 * goes through an nlohmann tree or through a streaming writer that appends straight to a string
 * and borrows nlohmann's formatting for numbers and unusual text. The streaming writer keeps one
 * flag per open container and one for a key awaiting its value, so its calls must come in document
 * order, with every opening matched by a close.
 */
#include "zorv/record/JsonCoding.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "zorv/record/Iso8601.hpp"

namespace zorv {
namespace {

// Path "anchor.wallStart" and description "required member is missing" give "anchor.wallStart":
// required member is missing. An empty path stands for the whole document and adds no prefix.
std::string withPath(const std::string& codingPath, const std::string& description) {
  if (codingPath.empty()) return description;
  return "\"" + codingPath + "\": " + description;
}

// The three number kinds share one name because the difference between them is nlohmann's storage,
// not something visible in JSON.
const char* typeName(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "a boolean";
    case nlohmann::json::value_t::string:
      return "a string";
    case nlohmann::json::value_t::array:
      return "an array";
    case nlohmann::json::value_t::object:
      return "an object";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "a number";
    default:
      return "an unexpected value";
  }
}

[[noreturn]] void mismatch(const std::string& codingPath, const char* expected,
                           const nlohmann::json& found) {
  throw DecodingError(DecodingError::Kind::typeMismatch, codingPath,
                      std::string("expected ") + expected + ", found " + typeName(found));
}

// A template so that json and ordered_json share one path and one translation of errors. An indent
// of -1 is nlohmann's way to ask for a single line without spaces.
template <class Json>
std::string dump(const Json& value, JsonLayout layout) {
  try {
    return value.dump(layout == JsonLayout::pretty ? 2 : -1);
  } catch (const nlohmann::json::exception& error) {
    // Only text that is not valid UTF-8 gets here.
    throw EncodingError({}, error.what());
  }
}

}  // namespace

// The base class is initialised first, so withPath reads both strings before the members below
// move them away.
DecodingError::DecodingError(Kind kind, std::string codingPath, std::string description)
    : std::runtime_error(withPath(codingPath, description)),
      kind_(kind),
      codingPath_(std::move(codingPath)),
      description_(std::move(description)) {}

EncodingError::EncodingError(std::string codingPath, std::string description)
    : std::runtime_error(withPath(codingPath, description)),
      codingPath_(std::move(codingPath)),
      description_(std::move(description)) {}

namespace {

// One pass over the text, keeping only what the bounds need: for each open array or object,
// its kind, its member count and whether a key comes next.
class BoundsScan {
 public:
  // Bounds are held by reference and must outlive the scan.
  BoundsScan(std::string_view text, const JsonBounds& bounds) : text_(text), bounds_(bounds) {}

  // Returns the reason the text is beyond a bound, or nothing when it is within all of them. The
  // length is compared first, so an overlong text is refused without being read. The steps report
  // through beyond_, which ends the loop.
  std::optional<std::string> run() {
    if (text_.size() > bounds_.bytes)
      return "longer than " + std::to_string(bounds_.bytes) + " bytes";
    while (at_ < text_.size() && !beyond_) step(text_[at_]);
    return beyond_;
  }

 private:
  struct Open {
    bool object;
    bool keyNext;
    std::size_t items;
  };

  // Handles one token. Each branch moves at_ forward by at least one byte, which is what makes the
  // loop in run end. A colon is skipped like white space, since keyNext already tells a key from a
  // value.
  void step(char c) {
    switch (c) {
      case ' ':
      case '\t':
      case '\n':
      case '\r':
      case ':':
        ++at_;
        return;
      case '"':
        text();
        return;
      case '[':
      case '{':
        open(c == '{');
        return;
      case ']':
      case '}':
        // Brackets are not matched by kind, and a stray closing one is passed over: syntax is left
        // to the parser, which runs after the scan.
        if (!open_.empty()) open_.pop_back();
        ++at_;
        return;
      case ',':
        member();
        return;
      default:
        scalar();
    }
  }

  // Containers count as values, keys do not: {"a":[1,2]} has four, namely the object, the array, 1
  // and 2.
  void value() {
    if (++values_ > bounds_.values)
      beyond_ = "more than " + std::to_string(bounds_.values) + " values";
  }

  void open(bool object) {
    value();
    // An object starts by expecting a key, an array does not. The depth is the number of
    // containers open at once, so a bound of 2 admits [[1]] and refuses the third bracket of
    // [[[1]]].
    open_.push_back({object, object, 0});
    if (open_.size() > bounds_.depth)
      beyond_ = "nested deeper than " + std::to_string(bounds_.depth);
    ++at_;
  }

  void member() {
    ++at_;
    if (open_.empty()) return;
    Open& innermost = open_.back();
    // After a comma an object expects a key again. The items field counts commas, hence the 1
    // added below: with a bound of 3, the third comma gives 3 + 1 = 4 and is refused.
    innermost.keyNext = innermost.object;
    // A comma starts the second member and each one after it.
    if (++innermost.items + 1 > bounds_.items)
      beyond_ = "more than " + std::to_string(bounds_.items) + " members in one array or object";
  }

  // Measures keys and values alike, in bytes as written, so an escape such as \n counts as two.
  void text() {
    const std::size_t start = ++at_;
    at_ = closingQuote(start);
    if (std::min(at_, text_.size()) - start > bounds_.textBytes)
      beyond_ = "a text longer than " + std::to_string(bounds_.textBytes) + " bytes";
    // For a text without a closing quote this leaves at_ one past the end, which the loop
    // condition in run accepts as finished.
    ++at_;
    // The first text after an opening brace or a comma in an object is the key. Clearing the flag
    // makes the next one a value: in {"a":"b"} only "b" is counted.
    if (!open_.empty() && open_.back().keyNext) {
      open_.back().keyNext = false;
      return;
    }
    value();
  }

  // Takes a number, a word such as true, or any other run of bytes up to the next delimiter as one
  // value, without checking its spelling.
  void scalar() {
    value();
    do ++at_;
    while (at_ < text_.size() && !delimits(text_[at_]));
  }

  // Where the text opened before `from` ends, or the end of the text. A quote ends it
  // unless an odd run of backslashes escapes it; memchr finds the candidates.
  std::size_t closingQuote(std::size_t from) const {
    const char* const begin = text_.data();
    while (from < text_.size()) {
      const void* found = std::memchr(begin + from, '"', text_.size() - from);
      if (!found) return text_.size();
      const auto quote = static_cast<std::size_t>(static_cast<const char*>(found) - begin);
      // An even run of backslashes is made of escaped backslashes, so the quote after it is real;
      // an odd run leaves one over to escape the quote. One backslash before the quote continues
      // the text, two end it. Stopping at from keeps the count inside this text.
      std::size_t backslashes = 0;
      while (quote - backslashes > from && begin[quote - backslashes - 1] == '\\') ++backslashes;
      if (backslashes % 2 == 0) return quote;
      from = quote + 1;
    }
    return text_.size();
  }

  // These are exactly the characters that have their own case in step, so the two sets must change
  // together.
  static bool delimits(char c) {
    return std::string_view(" \t\n\r,:[]{}\"").find(c) != std::string_view::npos;
  }

  std::string_view text_;
  const JsonBounds& bounds_;
  // The next byte to read.
  std::size_t at_ = 0;
  std::size_t values_ = 0;
  // The innermost container is last.
  std::vector<Open> open_;
  // Empty while the text is within bounds.
  std::optional<std::string> beyond_;
};

}  // namespace

// Checks size and shape alone: text without a reason here can still be invalid JSON.
std::optional<std::string> jsonBeyondBounds(std::string_view text, const JsonBounds& bounds) {
  return BoundsScan(text, bounds).run();
}

nlohmann::json parseJson(std::string_view text, const JsonBounds& bounds) {
  // Scanning before parsing keeps nlohmann from building a tree for text beyond the bounds. The
  // reason completes the sentence, as in "JSON nested deeper than 8". The path is empty because
  // the error concerns the whole text.
  if (auto beyond = jsonBeyondBounds(text, bounds))
    throw DecodingError(DecodingError::Kind::dataCorrupted, {}, "JSON " + *beyond);
  try {
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& error) {
    // Syntax errors, and numbers beyond the range of a double (out_of_range).
    throw DecodingError(DecodingError::Kind::dataCorrupted, {},
                        std::string("not valid JSON: ") + error.what());
  }
}

// Drops the reason and keeps the outcome. The text null still yields a value, a JSON null, which
// differs from the empty optional given for a failure. Exceptions other than DecodingError pass
// through.
std::optional<nlohmann::json> tryParseJson(std::string_view text, const JsonBounds& bounds) {
  try {
    return parseJson(text, bounds);
  } catch (const DecodingError&) {
    return std::nullopt;
  }
}

std::string dumpJson(const nlohmann::json& value, JsonLayout layout) { return dump(value, layout); }
std::string dumpJson(const nlohmann::ordered_json& value, JsonLayout layout) {
  return dump(value, layout);
}

// "anchor" and "wallStart" give "anchor.wallStart"; at the root the key stands alone, without a
// leading dot.
std::string joinCodingPath(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  std::string path(parent);
  path += '.';
  path += key;
  return path;
}

// Two spaces per level, the same as the indent that dump asks of nlohmann.
void JsonTextWriter::newLine(std::size_t depth) {
  out_ += '\n';
  out_.append(2 * depth, ' ');
}

// Must run before each key and each value, because it alone decides on the separator. A value
// after its key needs none: the comma and line break went out with the key. At the top level there
// is no container to separate items in. Otherwise a comma follows an earlier item, and the
// container is marked as filled.
void JsonTextWriter::beforeItem() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (filled_.empty()) return;
  if (filled_.back()) out_ += ',';
  filled_.back() = true;
  if (pretty_) newLine(filled_.size());
}

void JsonTextWriter::open(char bracket) {
  // Runs before the push, since the new container is an item of its parent and the comma belongs
  // to the parent's level.
  beforeItem();
  out_ += bracket;
  filled_.push_back(false);
}

void JsonTextWriter::close(char bracket) {
  // Needs an open container. The flag is popped before the line break so that the depth is the
  // parent's, which lines the closing bracket up with the line that opened it.
  const bool filled = filled_.back();
  filled_.pop_back();
  // An empty object or array stays on its line: "{}", "[]".
  if (filled && pretty_) newLine(filled_.size());
  out_ += bracket;
}

void JsonTextWriter::beginObject() { open('{'); }
void JsonTextWriter::endObject() { close('}'); }
void JsonTextWriter::beginArray() { open('['); }
void JsonTextWriter::endArray() { close(']'); }

// The name goes out without escaping, so it must hold no quote, backslash, control character or
// invalid UTF-8.
void JsonTextWriter::key(std::string_view name) {
  beforeItem();
  out_ += '"';
  out_ += name;
  out_ += pretty_ ? "\": " : "\":";
  afterKey_ = true;
}

namespace {

// Printable ASCII other than the quote and the backslash goes out as it stands.
bool needsNoEscape(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes of 0x80 and above also fail here, so all non-ASCII text reaches the writer that checks
    // UTF-8.
    if (byte < 0x20 || byte > 0x7e || c == '"' || c == '\\') return false;
  }
  return true;
}

void appendString(std::string& out, std::string_view text) {
  if (needsNoEscape(text)) {
    out += '"';
    out += text;
    out += '"';
  } else {
    // Escapes and UTF-8 checks are rare in a record: nlohmann's own writer does them, so
    // they are its bytes and its errors.
    out += dump(nlohmann::json(std::string(text)), JsonLayout::compact);
  }
}

}  // namespace

void JsonTextWriter::string(std::string_view text) {
  beforeItem();
  appendString(out_, text);
}

// Meant to be called before the list is opened, hence the level added to the depth. It is an upper
// bound when no text needs escapes: for "ab" and "c" in pretty text inside one object it gives 7 +
// 10 + 9 = 26, while the list takes 23. Escapes can make the list longer.
std::size_t JsonTextWriter::plainStringsSize(const std::vector<std::string>& texts) const {
  // Each item: its quotes, a comma, and in pretty text a line break and the indentation
  // one level down; then the brackets and the closing line.
  const std::size_t depth = filled_.size() + 1;
  std::size_t size = 2 + 1 + 2 * depth;
  for (const auto& text : texts) size += text.size() + 3 + (pretty_ ? 1 + 2 * depth : 0);
  return size;
}

void JsonTextWriter::strings(const std::vector<std::string>& texts) {
  beginArray();
  if (!texts.empty()) {
    // The array is already open here, so the depth is that of its items.
    const std::size_t indent = pretty_ ? 2 * filled_.size() : 0;
    std::size_t size = 0;
    bool plain = true;
    for (const auto& text : texts) {
      size += text.size();
      plain = plain && needsNoEscape(text);
    }
    if (plain) {
      // Nearly every list: laid down in place, its length known to the byte. Each item has
      // its quotes, a comma before all but the first, and in pretty text a line of its own.
      const std::size_t perItem = 3 + (pretty_ ? 1 + indent : 0);
      const std::size_t start = out_.size();
      // The 1 taken off is the comma the first item lacks: "ab" and "c" in compact text take 3 + 2
      // * 3 - 1 = 8 bytes. The copies below write through a raw pointer without checks, so this
      // sum must match them exactly. An empty list must not get here, as the subtraction assumes a
      // first item.
      out_.resize(start + size + texts.size() * perItem - 1);
      // Taken after the resize, which may move the buffer.
      char* at = out_.data() + start;
      for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i != 0) *at++ = ',';
        if (pretty_) {
          *at++ = '\n';
          std::memset(at, ' ', indent);
          at += indent;
        }
        *at++ = '"';
        std::memcpy(at, texts[i].data(), texts[i].size());
        at += texts[i].size();
        *at++ = '"';
      }
      // The items bypassed beforeItem, so the flag is set by hand; without it endArray would leave
      // the bracket on the last item's line.
      filled_.back() = true;
    } else {
      // One text that needs escapes sends the whole list this way, as its length is not known
      // beforehand. The separators are those of beforeItem.
      for (const auto& text : texts) {
        if (filled_.back()) out_ += ',';
        filled_.back() = true;
        if (pretty_) newLine(filled_.size());
        appendString(out_, text);
      }
    }
  }
  endArray();
}

// Inserts JSON that is already encoded, without checking it. It must not be a view of the output
// string itself, because the resize can move that buffer.
void JsonTextWriter::literal(std::string_view json) {
  beforeItem();
  const std::size_t indent = pretty_ ? 2 * filled_.size() : 0;
  if (indent == 0) {
    out_ += json;
    return;
  }
  // Text one level down is the same text with every line after its first indented by two
  // more spaces: no string in JSON text holds a raw line break.
  const char* const end = json.data() + json.size();
  // A first pass counts the line breaks so that the output grows once to its exact size. An object
  // of 12 bytes over three lines, placed one level down, has two breaks and takes 12 + 2 * 2 = 16.
  std::size_t feeds = 0;
  for (const char* p = json.data(); (p = static_cast<const char*>(std::memchr(p, '\n', end - p)));
       ++p)
    ++feeds;
  const std::size_t start = out_.size();
  out_.resize(start + json.size() + feeds * indent);
  char* at = out_.data() + start;
  for (const char* from = json.data();;) {
    const char* feed = static_cast<const char*>(std::memchr(from, '\n', end - from));
    // Each piece includes its line break, and the indentation then goes in front of the next line.
    // The last piece has no break and ends the loop.
    const char* stop = feed ? feed + 1 : end;
    std::memcpy(at, from, static_cast<std::size_t>(stop - from));
    at += stop - from;
    if (!feed) return;
    std::memset(at, ' ', indent);
    at += indent;
    from = stop;
  }
}

// The digits come from nlohmann, so they equal those of a dumped tree.
std::string encodedNumber(double value, const std::string& codingPath) {
  return dump(nlohmann::json(finiteForEncoding(value, codingPath)), JsonLayout::compact);
}

std::string encodedInteger(std::int64_t value) {
  return dump(nlohmann::json(value), JsonLayout::compact);
}

std::string encodedDate(Date date, DateEncoding encoding, const std::string& codingPath) {
  return dump(encodeDate(date, encoding, codingPath), JsonLayout::compact);
}

// nlohmann writes NaN and infinity as null without an error, so they have to be stopped before
// they reach it.
double finiteForEncoding(double value, const std::string& codingPath) {
  if (!std::isfinite(value))
    throw EncodingError(codingPath, std::isnan(value) ? "NaN cannot be written as JSON"
                                                      : "infinity cannot be written as JSON");
  return value;
}

nlohmann::json encodeDate(Date date, DateEncoding encoding, const std::string& codingPath) {
  switch (encoding) {
    case DateEncoding::secondsSince1970:
      return finiteForEncoding(date.secondsSince1970(), codingPath);
    case DateEncoding::iso8601:
      // An empty result means the date has no ISO-8601 form, which becomes an error at the date's
      // path.
      if (auto text = Iso8601::formatWholeSeconds(date)) return *text;
      throw EncodingError(codingPath, "date cannot be written as an ISO-8601 date");
  }
  throw EncodingError(codingPath, "unknown date encoding");
}

// The encoding is not guessed from the value: a number where ISO-8601 is expected is a type
// mismatch, while a string that does not parse is corrupted data.
Date decodeDate(const nlohmann::json& value, DateEncoding encoding, const std::string& codingPath) {
  switch (encoding) {
    case DateEncoding::secondsSince1970:
      return Date::fromSecondsSince1970(json_value::number(value, codingPath));
    case DateEncoding::iso8601: {
      const std::string text = json_value::string(value, codingPath);
      if (auto date = Iso8601::parseWholeSeconds(text)) return *date;
      throw DecodingError(DecodingError::Kind::dataCorrupted, codingPath,
                          "expected an ISO-8601 date in whole seconds, found \"" + text + "\"");
    }
  }
  throw DecodingError(DecodingError::Kind::dataCorrupted, codingPath, "unknown date encoding");
}

namespace json_value {

// Takes integers as well as fractions. Integers beyond 2^53 in size may be rounded to the nearest
// double.
double number(const nlohmann::json& value, const std::string& codingPath) {
  if (!value.is_number()) mismatch(codingPath, "a number", value);
  return value.get<double>();
}

std::int64_t integer(const nlohmann::json& value, const std::string& codingPath) {
  // nlohmann counts unsigned numbers as integers too, hence the second test. Its parser stores 5
  // as unsigned and -5 as signed, so this branch serves the negative literals.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // 9223372036854775807 still fits; one more falls through to the error at the end.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
  } else if (value.is_number_float()) {
    // 3.0 and 3e2 are integers written another way; 2.5 is not. An integer literal
    // below -2^63 arrives as a double that rounds to exactly -2^63, so that value is
    // refused as a double: the number written did not fit.
    const double d = value.get<double>();
    // The upper limit is 2^63, which a double holds exactly, whereas the largest int64 is not a
    // double. The range check must precede the cast, which is undefined for a value that does not
    // fit.
    if (d == std::trunc(d) && d > -9223372036854775808.0 && d < 9223372036854775808.0)
      return static_cast<std::int64_t>(d);
  } else {
    mismatch(codingPath, "an integer", value);
  }
  throw DecodingError(DecodingError::Kind::typeMismatch, codingPath,
                      "expected a 64-bit integer, found " + value.dump());
}

bool boolean(const nlohmann::json& value, const std::string& codingPath) {
  if (!value.is_boolean()) mismatch(codingPath, "a boolean", value);
  return value.get<bool>();
}

std::string string(const nlohmann::json& value, const std::string& codingPath) {
  if (!value.is_string()) mismatch(codingPath, "a string", value);
  return value.get<std::string>();
}

std::vector<std::string> strings(const nlohmann::json& value, const std::string& codingPath) {
  if (!value.is_array()) mismatch(codingPath, "an array of strings", value);
  std::vector<std::string> result;
  result.reserve(value.size());
  // Stops at the first element that is not a string and names it by index: a number in third place
  // under "domains" is reported at "domains[2]".
  for (std::size_t i = 0; i < value.size(); ++i)
    result.push_back(string(value[i], codingPath + "[" + std::to_string(i) + "]"));
  return result;
}

}  // namespace json_value

JsonObjectReader::JsonObjectReader(const nlohmann::json& value, DateEncoding dates,
                                   std::string codingPath)
    : object_(value), dates_(dates), codingPath_(std::move(codingPath)) {
  // Uses the member codingPath_, because the parameter has been moved from by now.
  if (!value.is_object()) mismatch(codingPath_, "an object", value);
}

// Treats a missing member and a null one alike, which is what the optional readers need. The
// pointer refers into the object and copies nothing.
const nlohmann::json* JsonObjectReader::member(std::string_view key) const {
  const auto it = object_.find(key);
  if (it == object_.end() || it->is_null()) return nullptr;
  return &*it;
}

// Unlike member, tells the two cases apart: a missing key is keyNotFound, a null is a typeMismatch
// that reads "expected a value, found null".
const nlohmann::json& JsonObjectReader::required(std::string_view key) const {
  const auto it = object_.find(key);
  if (it == object_.end())
    throw DecodingError(DecodingError::Kind::keyNotFound, codingPath(key),
                        "required member is missing");
  if (it->is_null()) mismatch(codingPath(key), "a value", *it);
  return *it;
}

double JsonObjectReader::number(std::string_view key) const {
  return json_value::number(required(key), codingPath(key));
}
// Like the other optional readers, returns nothing for a missing or null member, but still throws
// when the member is there with the wrong type.
std::optional<double> JsonObjectReader::optionalNumber(std::string_view key) const {
  if (const auto* value = member(key)) return json_value::number(*value, codingPath(key));
  return std::nullopt;
}

std::int64_t JsonObjectReader::integer(std::string_view key) const {
  return json_value::integer(required(key), codingPath(key));
}
std::optional<std::int64_t> JsonObjectReader::optionalInteger(std::string_view key) const {
  if (const auto* value = member(key)) return json_value::integer(*value, codingPath(key));
  return std::nullopt;
}

bool JsonObjectReader::boolean(std::string_view key) const {
  return json_value::boolean(required(key), codingPath(key));
}
std::optional<bool> JsonObjectReader::optionalBoolean(std::string_view key) const {
  if (const auto* value = member(key)) return json_value::boolean(*value, codingPath(key));
  return std::nullopt;
}

std::string JsonObjectReader::string(std::string_view key) const {
  return json_value::string(required(key), codingPath(key));
}
std::optional<std::string> JsonObjectReader::optionalString(std::string_view key) const {
  if (const auto* value = member(key)) return json_value::string(*value, codingPath(key));
  return std::nullopt;
}

std::vector<std::string> JsonObjectReader::strings(std::string_view key) const {
  return json_value::strings(required(key), codingPath(key));
}
std::optional<std::vector<std::string>> JsonObjectReader::optionalStrings(
    std::string_view key) const {
  if (const auto* value = member(key)) return json_value::strings(*value, codingPath(key));
  return std::nullopt;
}

Date JsonObjectReader::date(std::string_view key) const {
  return decodeDate(required(key), dates_, codingPath(key));
}
std::optional<Date> JsonObjectReader::optionalDate(std::string_view key) const {
  if (const auto* value = member(key)) return decodeDate(*value, dates_, codingPath(key));
  return std::nullopt;
}

// The nested reader takes over the date encoding and gets the member's path as its own, so one
// choice at the root governs all dates below it.
JsonObjectReader JsonObjectReader::object(std::string_view key) const {
  return JsonObjectReader(required(key), dates_, codingPath(key));
}
std::optional<JsonObjectReader> JsonObjectReader::optionalObject(std::string_view key) const {
  if (const auto* value = member(key)) return JsonObjectReader(*value, dates_, codingPath(key));
  return std::nullopt;
}

}  // namespace zorv
