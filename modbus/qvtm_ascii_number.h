// The decimal numbers that the serial ASCII devices send (the DCON
// measurement answers, the hash-line answers), read as the C library's atof
// reads them but in decimal form only: a peer's "nan", "inf" or hexadecimal
// text is no number. Used by the DCON engine and the hash-line engine.
#pragma once

namespace qvCODE {

// Reads the number at the start of [text, end): blanks, an optional sign,
// digits with an optional decimal point (at least one digit), an optional
// exponent ("e" or "E", a sign, digits). Returns the end of the number with
// its value, or text itself with value 0 when no number starts there or the
// number (without the blanks) is longer than 63 characters. A number too
// large for a double gives plus or minus infinity.
const char* qvtm_ascii_number(const char* text, const char* end, double& value);

}  // namespace qvCODE
