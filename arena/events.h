// --events: the arena's events for programs, one JSON object a line on a
// file or descriptor the caller names, beside the terminal output for
// people (which stays as it is). Every line holds "event" (its name) and
// "version" (kEventsVersion); docs/arena.md lists the events and their
// fields.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "arena/output_file.h"

namespace arena {

// Raised when a field of an event changes its meaning or goes; a new field
// or a new event keeps it.
inline constexpr int kEventsVersion = 1;

// The events' target. Without --events nothing is written.
struct EventChannel {
    OutputFile out;  // written directly, line by line (never a temporary file)
};

// Opens the target of --events: "fd:N" is the open descriptor N (taken
// over and closed at the end; for 1 and 2 a copy); anything else is a path, created or
// emptied ("/dev/fd/N" names descriptor N too). Returns what is wrong, or
// "" when it is open. A descriptor not open for writing, a folder or a
// path that cannot be written are refused.
std::string openEvents(EventChannel& events, const std::string& target);

// Writes one event: `fields` (an object) with "event" and "version" added.
// Nothing without a target; a failed write is reported once on stderr and
// marks the channel lost.
void writeEvent(EventChannel& events, const std::string& name, nlohmann::json fields = nlohmann::json::object());

}  // namespace arena
