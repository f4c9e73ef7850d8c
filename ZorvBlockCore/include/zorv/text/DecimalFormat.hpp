#pragma once

#include <string>

namespace zorv {

// The one way the system writes a double as text where the text itself matters (an
// event's time, a signature, a page's numbers): the shortest decimal that reads back as
// the same double, always in fixed notation and always with a point, so a whole number
// ends in ".0": 100000 is "100000.0", 1e-7 is "0.0000001", -0 is "-0.0".
//
// JSON has no NaN or infinity and neither has this form: they come out as "nan", "inf"
// and "-inf", which no reader takes for a number. Callers writing JSON refuse them first.
std::string formatShortestDecimal(double value);

}  // namespace zorv
