// Sets up the expression parser as the runtime core uses it: the system's
// operators "!", "$" and "%", the constants of the language, the error texts
// from the message catalogue, and the hook through which the system functions
// are defined. The runtime core calls tm_parser_create once, at its first
// configuration load, under the configuration mutex.
#pragma once

#include <string>

#include "muParser/muParserBase.h"
#include "muParser/tm_muds.h"

// The text of a message-catalogue key; "" when the catalogue has none.
using tm_catalog_lookup = std::string (*)(const char* key);
// Defines the system functions into parser (names, counts, never foldable),
// bound to their check twins when check_mode is true.
using tm_parser_functions = void (*)(mu::Parser& parser, bool check_mode);

// Replaces each parser error text whose key (the code's name, such as
// "ecMISSING_PARENS") has a non-empty text in the catalogue. Runs once per
// process, at the first call with a lookup; later calls do nothing, and a
// null lookup leaves the built-in texts.
void tm_parser_localize_errors(tm_catalog_lookup lookup);

// A new parser with definitions of its own, set up in this order: error texts
// localised, "," as argument separator, "." as decimal point, the prefix
// operators "!" and "$" and the binary operator "%" (priority 5), the system
// functions (functions may be null: none), "_calct" with calc_period_ms and
// the flag constants. The caller owns the parser; signals are added to it as
// variables (AddVariable with the signal's current value) as they are
// registered, and statement parsers share its definitions.
mu::Parser* tm_parser_create(bool check_mode, double calc_period_ms, tm_catalog_lookup lookup,
                             tm_parser_functions functions);

// "!": 1 when x is 0, else 0; x's flags and time.
muDS tm_expr_not(const muDS& x);
// "$": 0 when x is non-zero and uncertain or invalid, else x; x's flags and time.
muDS tm_expr_valid(const muDS& x);
// "%": the remainder of a and b truncated to 64-bit integers, with a's sign,
// merged flags and time; 0 with a's flags and time alone when b truncates to 0.
muDS tm_expr_mod(const muDS& a, const muDS& b);
