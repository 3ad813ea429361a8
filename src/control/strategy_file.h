// Strategy records as JSON: every field of Strategy by its code name (the
// list of planner/strategy_fields.h), for nimbro-lab (which plays a record
// read from a file) and the tools that write candidates. A file names a built-in record as its base ("base": a
// shipped bot's name, kBuiltInStrategies; nimbro when absent) and
// changes the fields it gives; its playerName is "NIMBRO-LAB" unless given.
#pragma once

#include <string>
#include <string_view>

#include "planner/strategy.h"

namespace nimbro {

// The name a record read from a file plays under when it gives none.
inline constexpr const char* kLabPlayerName = "NIMBRO-LAB";

// The deepest nesting of arrays and objects a strategy file may have (a
// record is one object of plain values); deeper files are refused.
inline constexpr int kMaxJsonDepth = 64;

// The shipped bots' names for messages, "a, b or c", each between quote
// characters when quote is not '\0'.
std::string builtInNames(char quote);

// Reads the JSON object in text onto its base. On success returns "" and
// sets strategy, whose playerName then points into name (so name must stay
// alive and unchanged while the record is used). Otherwise returns what is
// wrong, naming the field (unknown fields, wrong types, values out of the
// field's range or rule), and leaves strategy and name alone.
std::string parseStrategy(std::string_view text, Strategy& strategy, std::string& name);

// The record as a JSON object of every field in declaration order, one per
// line, with the shortest decimals that read back to the same values.
std::string strategyJson(const Strategy& strategy);

// The fields a tuner may move (forEachTunableField) as a JSON array, one
// object a line: {"name", "type" ("int" or "float"), "low", "high", "value"},
// the value the record's.
std::string tunableFieldsJson(const Strategy& strategy);

}  // namespace nimbro
