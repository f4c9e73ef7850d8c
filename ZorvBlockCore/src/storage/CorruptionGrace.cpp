#include "zorv/storage/CorruptionGrace.hpp"

#include <unistd.h>

#include <cmath>

#include "zorv/record/JsonCoding.hpp"
#include "zorv/storage/AtomicRecordFile.hpp"

namespace zorv {
namespace {

constexpr std::size_t maxStampBytes = 4096;

}  // namespace

CorruptionGrace::CorruptionGrace(std::filesystem::path url, FileSystem& fileSystem)
    : url_(std::move(url)), fileSystem_(fileSystem) {}

std::optional<CorruptionGrace::Stamp> CorruptionGrace::loadStamp() const {
  try {
    // A stamp is a few dozen bytes; anything longer is not one.
    const auto json = parseJson(AtomicRecordFile::read(url_, maxStampBytes, fileSystem_));
    const JsonObjectReader object(json, DateEncoding::secondsSince1970);
    // The wall time is stored as seconds since 2001, the platform's default date form.
    const Stamp stamp{Date::fromSecondsSinceReferenceDate(object.number("wall")),
                      object.number("continuous")};
    if (!std::isfinite(stamp.wall.secondsSince1970()) || !std::isfinite(stamp.continuous))
      return std::nullopt;
    return stamp;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void CorruptionGrace::storeStamp(const Stamp& stamp) const {
  try {
    OrderedJsonObjectWriter object(DateEncoding::secondsSince1970);
    object.set("wall", stamp.wall.secondsSinceReferenceDate());
    object.set("continuous", stamp.continuous);
    // Exclusive: the first process to see the damage sets the stamp for everyone after.
    AtomicRecordFile::create(dumpJson(object.json(), JsonLayout::compact), url_, fileSystem_);
  } catch (const std::exception&) {
    // The stamp lives on in memory; the next process starts its own.
  }
}

bool CorruptionGrace::expired(Date now, double continuous) {
  std::lock_guard guard(lock_);
  if (!firstObserved_) firstObserved_ = loadStamp();
  if (!firstObserved_) {
    firstObserved_ = Stamp{now, continuous};
    storeStamp(*firstObserved_);
  }
  const Stamp& stamp = *firstObserved_;
  if (now - stamp.wall >= seconds || continuous - stamp.continuous >= seconds) return true;
  // The continuous clock went back: the machine restarted since the stamp was taken.
  return continuous < stamp.continuous;
}

void CorruptionGrace::reset() {
  std::lock_guard guard(lock_);
  firstObserved_.reset();
  fileSystem_.unlink(url_.c_str());
}

}  // namespace zorv
