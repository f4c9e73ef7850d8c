/*
 * Stores a session's progress as a small JSON text of its own, tied by digest to the exact record
 * text it continues, so progress can be saved without rewriting the record. A writer asks extends
 * first, then hands the record's digest to encode; read compares that digest and applies extends
 * again, so both directions keep one rule. Nothing here touches a file or keeps state, and text
 * that does not decode comes back as a verdict, not an exception.
 */
#include "zorv/storage/SessionCheckpoint.hpp"

#include <cmath>
#include <exception>

#include "zorv/account/Crypto.hpp"
#include "zorv/record/JsonCoding.hpp"

namespace zorv {
namespace {

// The file holds one flat object around one flat object: nothing of ours nests deeper
// or holds more.
constexpr JsonBounds checkpointBounds{
    .depth = 2, .bytes = SessionCheckpoint::maxBytes, .items = 8, .values = 16, .textBytes = 256};

// Infinity has to be kept out before the arithmetic in extends: with an infinite continuousAt the
// time run would be infinite too, and a jump in elapsed of whatever size would fit within it.
bool finite(const ExpiryCheckpoint& c) {
  return std::isfinite(c.elapsed) && std::isfinite(c.continuousAt) &&
         std::isfinite(c.originalDuration) && std::isfinite(c.elapsedAtLastRestamp) &&
         std::isfinite(c.overlockGranted);
}

struct Decoded {
  ExpiryCheckpoint checkpoint;
  std::string record;
};

// An unknown version, a missing member and a wrong type all end as an absent result, which read
// reports as damaged.
std::optional<Decoded> decode(std::string_view text) {
  const auto json = tryParseJson(text, checkpointBounds);
  if (!json) return std::nullopt;
  try {
    const JsonObjectReader file(*json, DateEncoding::secondsSince1970);
    if (file.integer("version") != SessionCheckpoint::version) return std::nullopt;
    return Decoded{ExpiryCheckpoint::fromJson(file.object("checkpoint")), file.string("record")};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string SessionCheckpoint::digestOf(std::string_view recordText) {
  return Crypto::hexLowercase(Crypto::sha256(recordText));
}

std::string SessionCheckpoint::encode(const ExpiryCheckpoint& checkpoint,
                                      std::string_view recordDigest) {
  JsonObjectWriter writer(DateEncoding::secondsSince1970);
  writer.set("checkpoint", checkpoint.toJson("checkpoint"));
  writer.set("record", std::string(recordDigest));
  writer.set("version", version);
  return dumpJson(std::move(writer).json(), JsonLayout::compact);
}

bool SessionCheckpoint::extends(const ExpiryCheckpoint& base, const ExpiryCheckpoint& next) {
  if (!finite(base) || !finite(next)) return false;
  // A lengthened commitment or a restamp is a change of the session, written whole.
  if (next.originalDuration != base.originalDuration ||
      next.elapsedAtLastRestamp != base.elapsedAtLastRestamp ||
      next.overlockGranted != base.overlockGranted)
    return false;
  // Another boot is a restart, which is restamped and written whole too.
  if (base.bootId && next.bootId != base.bootId) return false;
  // Progress may not outrun the clock. From elapsed 100 at 500 to elapsed 145 at 560, 60 seconds
  // ran and 45 were counted, which passes; the limit would be 60 plus the slack. Either value
  // going backwards fails.
  const double ran = next.continuousAt - base.continuousAt;
  const double counted = next.elapsed - base.elapsed;
  return ran >= 0 && counted >= 0 && counted <= ran + clockSlackSeconds;
}

// The caller vouches that recordDigest belongs to record; it is not recomputed here. It is
// compared before the progress, since numbers written for another record say nothing about this
// one.
SessionCheckpoint::Reading SessionCheckpoint::read(std::string_view text,
                                                   const LockdownState& record,
                                                   std::string_view recordDigest) {
  auto decoded = decode(text);
  if (!decoded) return {Verdict::damaged, std::nullopt};
  if (decoded->record != recordDigest) return {Verdict::otherRecord, std::nullopt};
  if (!record.checkpoint) return {Verdict::noCheckpoint, std::nullopt};
  if (!extends(*record.checkpoint, decoded->checkpoint)) return {Verdict::notForward, std::nullopt};
  return {Verdict::applies, std::move(decoded->checkpoint)};
}

const char* SessionCheckpoint::describe(Verdict verdict) {
  switch (verdict) {
    case Verdict::applies:
      return "applies";
    case Verdict::damaged:
      return "it cannot be read as a checkpoint";
    case Verdict::otherRecord:
      return "it belongs to another record";
    case Verdict::notForward:
      return "it would not move the record's progress forward";
    case Verdict::noCheckpoint:
      return "the record has no checkpoint of its own to extend";
  }
  return "it cannot be read as a checkpoint";
}

}  // namespace zorv
