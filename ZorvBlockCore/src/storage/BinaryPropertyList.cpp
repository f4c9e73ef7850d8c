// The binary form: "bplist00", the objects, a table of their offsets and a 32-byte
// trailer that says how wide the offsets and the object references are, how many objects
// there are, which one is the top and where the table starts. Every number in it is
// big-endian; a date is the 8-byte double of seconds since 2001-01-01.
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <variant>

#include "PropertyListFormats.hpp"
#include "zorv/text/Unicode.hpp"

namespace zorv::propertylist {
namespace {

// These eight bytes come before the first object, so no valid object offset is below 8.
constexpr std::string_view magic = "bplist00";
constexpr std::size_t trailerSize = 32;

[[noreturn]] void fail(const char* why) { throw PropertyListError(why); }

// Follows references from the top object down, building the values by recursion. The constructor
// checks the trailer first, because every later position is computed from its numbers. The bytes
// are viewed, not copied, and must outlive the reader.
class BinaryReader {
 public:
  explicit BinaryReader(std::string_view bytes) : bytes_(bytes) { readTrailer(); }

  PropertyList top() { return object(top_, 0); }

 private:
  std::string_view bytes_;
  unsigned offsetSize_ = 0;
  unsigned referenceSize_ = 0;
  std::uint64_t objectCount_ = 0;
  std::uint64_t top_ = 0;
  // Objects lie between the header and the offset table.
  std::uint64_t objectsEnd_ = 0;
  // Containers being read on the way down from the top: one met again is a cycle.
  std::vector<bool> open_;
  // Values still to be read. Shared references let a container be read more than once,
  // so this also keeps them from multiplying the work.
  std::size_t budget_ = 0;

  // Checks no bounds: callers must have validated the position first.
  std::uint8_t byteAt(std::uint64_t pos) const { return static_cast<std::uint8_t>(bytes_[pos]); }

  // The bytes 01 2C give 300. The width may be at most 8, or the leading bytes would be shifted
  // out; the range is the caller's to check.
  std::uint64_t bigEndian(std::uint64_t pos, unsigned width) const {
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) value = value << 8 | byteAt(pos + i);
    return value;
  }

  void readTrailer() {
    if (bytes_.size() < magic.size() + 1 + trailerSize || !bytes_.starts_with(magic))
      fail("not a binary property list");
    // The first six trailer bytes are not read. The two widths sit at 6 and 7, then come three
    // eight-byte numbers at 8, 16 and 24.
    const std::uint64_t t = bytes_.size() - trailerSize;
    offsetSize_ = byteAt(t + 6);
    referenceSize_ = byteAt(t + 7);
    objectCount_ = bigEndian(t + 8, 8);
    top_ = bigEndian(t + 16, 8);
    objectsEnd_ = bigEndian(t + 24, 8);
    checkTrailer(t);
    // Allocated only after the check has tied the count to the size of the table, so a wild number
    // cannot demand huge memory.
    open_.assign(objectCount_, false);
    // Without shared containers each value costs at least one byte, if only for the reference to
    // it, so a file needs no more values than it has bytes.
    budget_ = std::min(bytes_.size(), maximumValues);
  }

  void checkTrailer(std::uint64_t trailerStart) const {
    // A width of zero would divide by zero below, and more than eight bytes would not fit the
    // 64-bit numbers used here.
    if (offsetSize_ < 1 || offsetSize_ > 8 || referenceSize_ < 1 || referenceSize_ > 8)
      fail("binary property list with impossible widths");
    // At least one byte of objects must lie before the table, and the table must not start after
    // the trailer, which also keeps the subtraction below from wrapping.
    if (objectsEnd_ <= magic.size() || objectsEnd_ > trailerStart)
      fail("binary property list with its offset table out of place");
    // Dividing avoids the overflow that count times width could have: 20 bytes of two-byte offsets
    // have room for 10 objects.
    if (objectCount_ == 0 || objectCount_ > (trailerStart - objectsEnd_) / offsetSize_)
      fail("binary property list with an impossible object count");
    if (top_ >= objectCount_) fail("binary property list whose top object is missing");
    // One-byte references can name 256 objects, 0 to 255, so 257 are refused. Width 8 is left out
    // because shifting by 64 is undefined.
    if (referenceSize_ < 8 && objectCount_ > std::uint64_t{1} << (8 * referenceSize_))
      fail("binary property list with references too narrow for its objects");
  }

  // The index must already be below the object count, which guarantees that its table entry
  // exists. The returned offset has at least its marker byte inside the objects.
  std::uint64_t offsetOf(std::uint64_t index) const {
    const std::uint64_t offset = bigEndian(objectsEnd_ + index * offsetSize_, offsetSize_);
    if (offset < magic.size() || offset >= objectsEnd_) fail("object offset out of place");
    return offset;
  }

  // The position of `length` bytes at `pos`, all inside the objects.
  std::uint64_t need(std::uint64_t pos, std::uint64_t length) const {
    // Written as a subtraction because `pos + length` could wrap for a huge length. Zero bytes
    // right at the end are allowed.
    if (pos > objectsEnd_ || length > objectsEnd_ - pos) fail("object runs past its end");
    return pos;
  }

  std::uint64_t referenceAt(std::uint64_t pos) const {
    const std::uint64_t index = bigEndian(pos, referenceSize_);
    if (index >= objectCount_) fail("object reference out of range");
    return index;
  }

  // A container's or a text's count: the marker's low half, or 0xF and an integer
  // object after it. Returns the count and where the content starts.
  std::pair<std::uint64_t, std::uint64_t> countAt(std::uint64_t pos) const {
    // 0x53 is a text of 3 starting at the next byte; 5F 10 14 is a text of 20 starting three bytes
    // after the marker.
    const unsigned low = byteAt(pos) & 0x0F;
    if (low != 0x0F) return {low, pos + 1};
    const std::uint8_t marker = byteAt(need(pos + 1, 1));
    if ((marker & 0xF0) != 0x10 || (marker & 0x0F) > 3) fail("object count is not an integer");
    const unsigned width = 1u << (marker & 0x0F);
    return {bigEndian(need(pos + 2, width), width), pos + 2 + width};
  }

  // `count` items of `width` bytes each at the content of the object at `pos`.
  std::pair<std::uint64_t, std::uint64_t> itemsAt(std::uint64_t pos, unsigned width) const {
    // The division keeps a huge count from overflowing, and need() makes sure that the start is
    // not past the end before it is subtracted.
    const auto [count, start] = countAt(pos);
    if (count > (objectsEnd_ - need(start, 0)) / width) fail("object runs past its end");
    return {count, start};
  }

  // A container's references, each a value still to read: refused at once when there are
  // more than the budget allows, before any of them is read.
  std::pair<std::uint64_t, std::uint64_t> referencesAt(std::uint64_t pos, unsigned perItem) {
    const auto [count, start] = itemsAt(pos, perItem * referenceSize_);
    // A dictionary counts two values per entry. Checking here also bounds the memory the callers
    // reserve.
    if (count > budget_ / perItem) fail("property list holds too many values");
    return {count, start};
  }

  // Reads one value and, through the container cases, all below it. The top has depth 0 and each
  // container adds one, which bounds the recursion.
  PropertyList object(std::uint64_t index, int depth) {
    if (depth > maximumDepth) fail("property list nested too deeply");
    if (budget_ == 0) fail("property list holds too many values");
    // Spent on every visit, so an object shared by ten containers costs ten.
    --budget_;
    const std::uint64_t pos = offsetOf(index);
    const std::uint8_t marker = byteAt(pos);
    switch (marker >> 4) {
      case 0x0:
        // 0x08 is false and 0x09 is true; any other low half ends in the failure below.
        if (marker == 0x08 || marker == 0x09) return PropertyList(marker == 0x09);
        break;
      case 0x1:
        return PropertyList(integer(pos));
      case 0x2:
        return PropertyList(real(pos));
      case 0x3:
        if (marker == 0x33) return PropertyList(date(pos));
        break;
      case 0x4:
        return PropertyList(data(pos));
      case 0x5:
      case 0x6:
        return PropertyList(text(pos));
      case 0xA:
        // The read is passed as a lambda so that container() can mark this index as open before
        // any child is visited.
        return container(index, [&] { return array(pos, depth); });
      case 0xD:
        return container(index, [&] { return dictionary(pos, depth); });
    }
    fail("unsupported property-list value");
  }

  template <class Read>
  PropertyList container(std::uint64_t index, Read read) {
    // The mark is held only while the container's children are being read, so two siblings may
    // share a container but none may hold itself at any depth.
    if (open_[index]) fail("property list contains itself");
    open_[index] = true;
    PropertyList value(read());
    open_[index] = false;
    return value;
  }

  std::int64_t integer(std::uint64_t pos) const {
    const unsigned power = byteAt(pos) & 0x0F;
    if (power > 4) fail("integer of an unsupported width");
    const unsigned width = 1u << power;
    need(pos + 1, width);
    // Narrow integers are unsigned: the single byte FF is 255, not -1. Only widths of eight and
    // sixteen carry a sign.
    if (width < 8) return static_cast<std::int64_t>(bigEndian(pos + 1, width));
    // Takes the last eight bytes, which start at pos + 1 for width 8 and at pos + 9 for width 16.
    const auto low = static_cast<std::int64_t>(bigEndian(pos + width - 7, 8));
    // Sixteen bytes hold the same number only when the high half just extends its sign.
    if (width == 16 && bigEndian(pos + 1, 8) != (low < 0 ? ~std::uint64_t{0} : 0))
      fail("integer out of range");
    return low;
  }

  double real(std::uint64_t pos) const {
    const std::uint8_t marker = byteAt(pos);
    if (marker == 0x22)
      return std::bit_cast<float>(static_cast<std::uint32_t>(bigEndian(need(pos + 1, 4), 4)));
    if (marker == 0x23) return std::bit_cast<double>(bigEndian(need(pos + 1, 8), 8));
    fail("real of an unsupported width");
  }

  Date date(std::uint64_t pos) const {
    return Date::fromSecondsSinceReferenceDate(
        std::bit_cast<double>(bigEndian(need(pos + 1, 8), 8)));
  }

  PropertyList::Data data(std::uint64_t pos) const {
    const auto [count, start] = itemsAt(pos, 1);
    const auto* first = reinterpret_cast<const std::uint8_t*>(bytes_.data() + start);
    return PropertyList::Data(first, first + count);
  }

  // The count means bytes for ASCII text but two-byte units for UTF-16, so the two kinds need
  // different range checks.
  std::string text(std::uint64_t pos) const {
    if ((byteAt(pos) >> 4) == 0x6) return utf16Text(pos);
    const auto [count, start] = itemsAt(pos, 1);
    const std::string_view ascii = bytes_.substr(start, count);
    for (const char c : ascii)
      if (static_cast<unsigned char>(c) >= 0x80) fail("ASCII text with a byte outside ASCII");
    return std::string(ascii);
  }

  // Joins surrogate pairs before converting: D83D DE00 becomes the single character U+1F600 and
  // uses up two of the counted units.
  std::string utf16Text(std::uint64_t pos) const {
    const auto [count, start] = itemsAt(pos, 2);
    std::string text;
    text.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
      char32_t c = static_cast<char32_t>(bigEndian(start + 2 * i, 2));
      if (U16_IS_TRAIL(c)) fail("UTF-16 text with a lone surrogate");
      if (U16_IS_LEAD(c)) {
        // A lead at the very end gets 0 as its partner, which fails the next test without reading
        // past the text.
        const auto trail = i + 1 < count ? bigEndian(start + 2 * (i + 1), 2) : 0;
        if (!U16_IS_TRAIL(trail)) fail("UTF-16 text with a lone surrogate");
        c = U16_GET_SUPPLEMENTARY(c, trail);
        ++i;
      }
      Unicode::appendUtf8(text, c);
    }
    return text;
  }

  PropertyList::Array array(std::uint64_t pos, int depth) {
    const auto [count, start] = referencesAt(pos, 1);
    PropertyList::Array items;
    items.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i)
      items.push_back(object(referenceAt(start + i * referenceSize_), depth + 1));
    return items;
  }

  PropertyList::Dictionary dictionary(std::uint64_t pos, int depth) {
    const auto [count, start] = referencesAt(pos, 2);
    PropertyList::Dictionary entries;
    // All key references come first, then all values in the same order: with 3 entries and
    // one-byte references, keys are at 0 to 2 and values at 3 to 5.
    const std::uint64_t values = start + count * referenceSize_;
    for (std::uint64_t i = 0; i < count; ++i) {
      std::string key = keyAt(referenceAt(start + i * referenceSize_));
      // When a key occurs twice, the later entry replaces the earlier one.
      entries.insert_or_assign(std::move(key),
                               object(referenceAt(values + i * referenceSize_), depth + 1));
    }
    return entries;
  }

  // Keys are charged to the budget like values. They must be texts and so lead nowhere further,
  // which is why no depth or cycle check is needed.
  std::string keyAt(std::uint64_t index) {
    if (budget_ == 0) fail("property list holds too many values");
    --budget_;
    const std::uint64_t pos = offsetOf(index);
    const unsigned kind = byteAt(pos) >> 4;
    if (kind != 0x5 && kind != 0x6) fail("dictionary key is not a text");
    return text(pos);
  }
};

// ---- writing ----

void checkText(const std::string& value) {
  if (value.find('\0') != std::string::npos) fail("text holds a NUL character");
  // The UTF-16 conversion later decodes without testing for errors, so malformed text has to be
  // stopped here.
  if (!Unicode::isWellFormed(value)) fail("text is not UTF-8");
}

// One object of the output: a value, or a dictionary key, with the objects it refers to.
struct FlatObject {
  // Just one of the two pointers is set. Both borrow from the tree being written, which must stay
  // unchanged until the output is done.
  const PropertyList* value = nullptr;
  const std::string* text = nullptr;
  // Indexes into the flattened list; for a dictionary, all keys and then all values.
  std::vector<std::uint64_t> references;
};

// Lays the values out in the order they are met from the top, a dictionary's keys before
// its values; equal texts (most of all the keys of many alike dictionaries) share one
// object.
class Flattener {
 public:
  std::vector<FlatObject> objects;

  // Returns the index by which a container refers to this value. The first call on an empty list
  // gives 0, which the trailer names as the top.
  std::uint64_t add(const PropertyList& value, int depth) {
    if (depth > maximumDepth) fail("property list nested too deeply");
    count();
    if (const auto* text = value.string()) return addText(*text);
    const std::uint64_t index = objects.size();
    // The container takes its place before its children do, so its index is known and stays fixed
    // while they are added.
    objects.push_back({&value, nullptr, {}});
    if (const auto* array = value.array()) addItems(index, *array, depth);
    if (const auto* dictionary = value.dictionary()) addEntries(index, *dictionary, depth);
    return index;
  }

 private:
  std::map<std::string_view, std::uint64_t> texts_;
  // Counted as the reader counts, so that nothing is written that could not be read back.
  std::size_t values_ = 0;

  void count() {
    // Repeated texts count each time although they share one object, because the reader spends
    // budget on each visit.
    if (++values_ > maximumValues) fail("property list holds too many values");
  }

  std::uint64_t addText(const std::string& text) {
    checkText(text);
    // The current size is the index a new text will get; for a known text nothing is inserted and
    // its earlier index is returned.
    const auto [entry, added] = texts_.try_emplace(text, objects.size());
    if (added) objects.push_back({nullptr, &text, {}});
    return entry->second;
  }

  void addItems(std::uint64_t index, const PropertyList::Array& array, int depth) {
    std::vector<std::uint64_t> references;
    references.reserve(array.size());
    for (const auto& item : array) references.push_back(add(item, depth + 1));
    // Looked up by index only now, since adding the children may have moved the elements of the
    // list.
    objects[index].references = std::move(references);
  }

  void addEntries(std::uint64_t index, const PropertyList::Dictionary& entries, int depth) {
    std::vector<std::uint64_t> references;
    references.reserve(2 * entries.size());
    // Two passes put the keys in the first half and the values in the second, as the reader
    // expects; the same iteration order keeps each pair together.
    for (const auto& entry : entries) {
      count();
      references.push_back(addText(entry.first));
    }
    for (const auto& entry : entries) references.push_back(add(entry.second, depth + 1));
    objects[index].references = std::move(references);
  }
};

// Gives only powers of two, which the integer marker needs because it stores the width as an
// exponent. 300 needs 2 bytes.
unsigned widthFor(std::uint64_t largest) {
  if (largest <= 0xFF) return 1;
  if (largest <= 0xFFFF) return 2;
  if (largest <= 0xFFFFFFFF) return 4;
  return 8;
}

// Appends each object to `out`, whose size before a put is that object's offset. The reference
// width must be known beforehand, since every container is written with it.
class BinaryWriter {
 public:
  explicit BinaryWriter(unsigned referenceSize) : referenceSize_(referenceSize) {}

  std::string out{magic};

  void put(const FlatObject& object) {
    // Texts from values and from keys both come this way; other values go to the putValue overload
    // for their type.
    if (object.text) return putText(*object.text);
    std::visit([&](const auto& value) { putValue(value, object.references); },
               object.value->value());
  }

  void putBigEndian(std::uint64_t value, unsigned width) {
    for (unsigned i = width; i-- > 0;) out.push_back(static_cast<char>(value >> (8 * i) & 0xFF));
  }

 private:
  unsigned referenceSize_;

  void putMarker(std::uint8_t kind, std::uint64_t count) {
    // Counts up to 14 fit in the marker. An array of 20 starts AF 10 14, with 0xF announcing the
    // integer that follows.
    if (count < 0x0F) return out.push_back(static_cast<char>(kind << 4 | count));
    out.push_back(static_cast<char>(kind << 4 | 0x0F));
    putUnsigned(count);
  }

  void putUnsigned(std::uint64_t value) {
    const unsigned width = widthFor(value);
    // The low half is the exponent of the width, so four bytes give 0x12.
    out.push_back(static_cast<char>(0x10 | std::countr_zero(width)));
    putBigEndian(value, width);
  }

  void putText(const std::string& text) {
    const bool ascii = std::all_of(text.begin(), text.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    // A single character outside ASCII turns the whole text into UTF-16, and the count then means
    // units: "é" alone is 61 00 E9.
    if (ascii) {
      putMarker(0x5, text.size());
      out += text;
      return;
    }
    const std::u16string units = utf16(text);
    putMarker(0x6, units.size());
    for (const char16_t unit : units) putBigEndian(unit, 2);
  }

  static std::u16string utf16(const std::string& text) {
    std::u16string units;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t i = 0; i < length;) {
      UChar32 c;
      // Moves `i` past the whole character, so the loop has no step of its own.
      U8_NEXT(bytes, i, length, c);
      if (U_IS_BMP(c)) {
        units.push_back(static_cast<char16_t>(c));
      } else {
        units.push_back(static_cast<char16_t>(U16_LEAD(c)));
        units.push_back(static_cast<char16_t>(U16_TRAIL(c)));
      }
    }
    return units;
  }

  void putValue(bool value, const std::vector<std::uint64_t>&) {
    out.push_back(value ? '\x09' : '\x08');
  }
  void putValue(std::int64_t value, const std::vector<std::uint64_t>&) {
    // Negative numbers take all eight bytes, the only signed width.
    if (value < 0) {
      out.push_back('\x13');
      return putBigEndian(static_cast<std::uint64_t>(value), 8);
    }
    // The eight-byte form reads back as positive, because the top bit of a non-negative value is
    // clear.
    putUnsigned(static_cast<std::uint64_t>(value));
  }
  void putValue(double value, const std::vector<std::uint64_t>&) {
    out.push_back('\x23');
    putBigEndian(std::bit_cast<std::uint64_t>(value), 8);
  }
  void putValue(Date value, const std::vector<std::uint64_t>&) {
    const double since2001 = value.secondsSinceReferenceDate();
    // Only dates are held to this; a plain real is written bit for bit, infinities and NaN
    // included.
    if (!std::isfinite(since2001)) fail("date is not finite");
    out.push_back('\x33');
    putBigEndian(std::bit_cast<std::uint64_t>(since2001), 8);
  }
  void putValue(const std::string& value, const std::vector<std::uint64_t>&) { putText(value); }
  void putValue(const PropertyList::Data& value, const std::vector<std::uint64_t>&) {
    putMarker(0x4, value.size());
    out.append(reinterpret_cast<const char*>(value.data()), value.size());
  }
  void putValue(const PropertyList::Array&, const std::vector<std::uint64_t>& references) {
    putMarker(0xA, references.size());
    for (const auto reference : references) putBigEndian(reference, referenceSize_);
  }
  void putValue(const PropertyList::Dictionary&, const std::vector<std::uint64_t>& references) {
    // The count is of entries, each of which has two references.
    putMarker(0xD, references.size() / 2);
    for (const auto reference : references) putBigEndian(reference, referenceSize_);
  }
};

}  // namespace

PropertyList readBinary(std::string_view bytes) { return BinaryReader(bytes).top(); }

std::string writeBinary(const PropertyList& value) {
  Flattener flat;
  flat.add(value, 0);
  // The largest index decides the width, so 256 objects still fit one-byte references. The list is
  // never empty, as add() leaves at least one object or throws.
  BinaryWriter writer(widthFor(flat.objects.size() - 1));
  std::vector<std::uint64_t> offsets;
  offsets.reserve(flat.objects.size());
  for (const auto& object : flat.objects) {
    offsets.push_back(writer.out.size());
    writer.put(object);
  }
  const std::uint64_t tableOffset = writer.out.size();
  // Objects are written one after another, so the last offset is the largest.
  const unsigned offsetSize = widthFor(offsets.back());
  for (const auto offset : offsets) writer.putBigEndian(offset, offsetSize);
  writer.out.append(6, '\0');
  writer.putBigEndian(offsetSize, 1);
  // Must be the same width the writer was given, or the references could not be read back.
  writer.putBigEndian(widthFor(flat.objects.size() - 1), 1);
  writer.putBigEndian(flat.objects.size(), 8);
  writer.putBigEndian(0, 8);
  writer.putBigEndian(tableOffset, 8);
  // A member of a local is not moved by a plain return, so the move is spelled out to avoid
  // copying the output.
  return std::move(writer.out);
}

}  // namespace zorv::propertylist
