// What the runtime core's expression checks (core/tm_expr_check.cpp: the
// tm_buff members check_expressions, check_cycle and check_expression) share
// with their callers: the check-mode functions through which the web
// configurator's expression view collects names, and that view itself, the
// nesting levels of a statement's names and logical operators as JSON.
#pragma once

#include <string>
#include <vector>

#include "muParser/muParserBase.h"

// Every function of the expression language as check mode defines it (the
// standard ones and the system functions bound to their check twins), for
// mu::ParserBase::CollectNamesQuiet. Made once per process, at the first
// call (the runtime core makes that call while it defines its parser); read
// only afterwards, from any thread.
const mu::funmap_type& tm_expr_check_functions();

// The structure of statement for display: the entries "or" and "and" (at
// each occurrence of those letters) and each name of names (at each
// occurrence that ends the text or stands before a blank, tab, line break,
// ")" or an operator character), in text order, each with its parenthesis
// level (logical "or" half a level above its operands), levels shifted to
// start at 0 without gaps; a name also gets "v": 0 after "!" or at the
// start of the text, else 1. names are the statement's collected names in
// name order. {"lvls":<levels>,"lns":[{"n":..,"l":..[,"v":..]},..]}; a
// statement without entries gives one level and no entries.
std::string tm_expr_levels_json(const std::string& statement, const std::vector<std::string>& names);
