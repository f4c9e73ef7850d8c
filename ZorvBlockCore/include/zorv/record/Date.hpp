#pragma once

#include <compare>

namespace zorv {

// A point in time on the wall clock, held as seconds since 1970-01-01 00:00:00 UTC.
// It is a plain number: nothing here reads a clock, and no value is refused, so a
// record read from disk keeps exactly what was stored.
class Date {
 public:
  // Seconds between 1970-01-01 and 2001-01-01, the epoch of the corruption stamp.
  static constexpr double referenceDateOffset = 978307200.0;

  constexpr Date() = default;

  static constexpr Date fromSecondsSince1970(double seconds) { return Date(seconds); }
  static constexpr Date fromSecondsSinceReferenceDate(double seconds) {
    return Date(seconds + referenceDateOffset);
  }

  constexpr double secondsSince1970() const { return seconds_; }
  constexpr double secondsSinceReferenceDate() const { return seconds_ - referenceDateOffset; }

  // Seconds from `other` to this date; positive when this date is later.
  constexpr double timeIntervalSince(Date other) const { return seconds_ - other.seconds_; }

  constexpr Date operator+(double seconds) const { return Date(seconds_ + seconds); }
  constexpr Date operator-(double seconds) const { return Date(seconds_ - seconds); }
  constexpr double operator-(Date other) const { return timeIntervalSince(other); }

  // Ordinary floating-point comparison: a NaN date equals nothing and orders with nothing.
  friend constexpr bool operator==(Date, Date) = default;
  friend constexpr std::partial_ordering operator<=>(Date, Date) = default;

 private:
  constexpr explicit Date(double seconds) : seconds_(seconds) {}

  double seconds_ = 0;
};

}  // namespace zorv
