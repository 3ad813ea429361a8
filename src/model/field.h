// Dimensions of the game field, shared by the bot's model and the arena.
#pragma once

namespace nimbro {

inline constexpr float kFieldWidth = 1280.0f;  // field units, x spans 0..kFieldWidth
inline constexpr float kFieldHeight = 720.0f;  // field units, y spans 0..kFieldHeight

}  // namespace nimbro
