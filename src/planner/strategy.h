// The planner's strategy constants, in one place: a variant of the strategy
// is tried by changing values here and rebuilding. Probabilities are
// single-precision thresholds p that a uniform draw u passes when u < p.
#pragma once

#include <cstddef>
#include <cstdint>

// Population.
inline constexpr int kPopulationSize = 35;  // plans a population is seeded with; generations keep the size

// Planning cycle.
inline constexpr double kPlanningBudget = 0.105;  // seconds of planning per cycle, from the clock reading before the last state request

// Random plans and commands.
inline constexpr float kWindLength = 100.0f;       // length of every random wind (vapor the storm would pay)
inline constexpr uint32_t kDelayMask = 511u;       // random delays are (r + offset) AND this: 0..511 ticks
inline constexpr int32_t kLaterDelayOffset = 32;   // offset of every random command but a plan's first (added before the mask)
inline constexpr float kContinue = 0.6f;           // chance that a random plan of 4 or more commands grows by one more
inline constexpr size_t kMinRandomCommands = 4;    // commands every random plan starts with

// Evaluation: cost scale.
inline constexpr float kLostCost = 30000.0f;   // a predicted loss
inline constexpr float kWonBase = 1000.0f;     // a predicted win after E ticks costs E + this
inline constexpr float kOpenBase = 20000.0f;   // an open game costs this minus the merit h

// Evaluation: merit h = A / E + kOwnVaporWeight x own vapor - kStormVaporWeight x each storm's vapor,
// with A growing per step of m ticks by speed x (m x kSpeedWeight) + m x own vapor.
inline constexpr int64_t kSpeedWeight = 100;      // merit per tick per unit of own speed (integer product with m)
inline constexpr double kOwnVaporWeight = 1.2;    // merit per unit of own vapor at the end
inline constexpr double kStormVaporWeight = 1.4;  // merit lost per unit of another storm's vapor at the end
inline constexpr double kStormGrowth = 0.000125;  // other storms' vapor grows by (1 + this x m) per step of m ticks
inline constexpr int64_t kTailTicks = 300;        // the tail after the last command lasts until its computed step lengths reach this

// Mutation: change of length.
inline constexpr float kDeleteChance = 0.1f;    // chance to delete one command (from a plan that has one)
inline constexpr double kInsertPerMissing = 0.02;  // insertion chance per command a plan has fewer than kInsertFullLength
inline constexpr float kInsertLeast = 0.02f;    // insertion chance of a plan of kInsertFullLength or more commands
inline constexpr size_t kInsertFullLength = 8;  // plan length from which the insertion chance stops falling

// Mutation: per-command bands of one uniform draw u (upper bounds; above the last, no change).
inline constexpr float kTimingBand = 0.2f;    // u below: timing change
inline constexpr float kJitterBand = 0.4f;    // u below: jitter
inline constexpr float kRotationBand = 0.6f;  // u below: rotation
inline constexpr float kShrinkBand = 0.8f;    // u below: shrink

// Mutation: size of each change.
inline constexpr int kTimingMask = 63;           // timing change: delay + (r AND this) - kTimingBack
inline constexpr int kTimingBack = 16;           // so the change spans -16 to +47 ticks
inline constexpr int32_t kMinFirstDelay = 0;     // floor of a plan's first delay: no command lies in the past
inline constexpr int32_t kMinLaterDelay = 16;    // floor of every later delay after a timing change
inline constexpr float kJitter = 20.0f;          // jitter: each component moves by up to this
inline constexpr float kRotation = 0.5f;         // rotation: angle up to this many radians either way
inline constexpr float kShrinkTop = 1.5f;        // shrink: factor (kShrinkTop - u) x kShrinkScale,
inline constexpr float kShrinkScale = 0.5f;      // which lies in (0.25, 0.75]
