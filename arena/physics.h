// The arena's physics: discs of vapor in a walled field, advanced one tick at
// a time in double precision.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace arena {

// One body: a player's storm or a raincloud. A disc of radius sqrt(vapor).
struct Body {
    double x = 0.0;      // centre, field units, 0..1280
    double y = 0.0;      // centre, field units, 0..720
    double vx = 0.0;     // velocity, field units per 10 ticks (moves vx/10 per tick)
    double vy = 0.0;     // velocity, vertical component
    double vapor = 0.0;  // mass; radius = sqrt(vapor)
    int owner = -1;      // player index for a storm, -1 for a raincloud
};

// Every body in play: the storms still in the game, then the rainclouds in
// the order they appeared. Order matters: it decides which pair passes vapor
// first within a tick and which body counts as larger at equal vapor.
struct World {
    int64_t tick = 0;          // ticks played since the start
    std::vector<Body> bodies;  // storms (owner >= 0) first, then rainclouds
};

inline constexpr double kDamping = 0.999;    // velocity factor per tick
inline constexpr double kRestitution = 0.6;  // share of speed kept by a wall bounce
inline constexpr double kMinVapor = 1.0;     // bodies below this leave the game

double radiusOf(const Body& body);

// One tick of free drift: position += velocity / 10, then velocity *= 0.999.
void driftOneTick(Body& body);

// Reflects a disc that crosses a wall, mirroring its overshoot scaled by the
// restitution and reversing and scaling the velocity component. The left and
// top walls are tested before the right and bottom ones.
void reflectWalls(Body& body);

// Passes vapor within one overlapping pair, from the smaller body to the
// larger (at equal vapor the second argument counts as larger):
// - centre distance below the larger radius: the larger absorbs the smaller;
// - discs overlapping but unable to both stay (d^2 > 2 * total): absorbed;
// - otherwise vapor moves until the discs just touch, the total kept.
// A remainder below kMinVapor also goes to the larger body, so that no vapor
// vanishes.
void transferVapor(Body& first, Body& second);

inline constexpr double kMinWind = 1.0;       // weakest wind a storm may blow, vapor
inline constexpr double kMaxWindShare = 0.5;  // strongest wind, as a share of the storm's vapor

// Why a storm may not blow a wind; None when it may.
enum class WindFault { None, NotFinite, TooWeak, TooStrong };

// The wind rule's verdict on a wind (wx, wy) for a storm, with what it
// compared: the only place the rule is decided.
struct WindCheck {
    WindFault fault = WindFault::None;
    double strength = 0.0;  // m = |(wx, wy)|; 0 when a component is not finite
    double vapor = 0.0;     // the storm's vapor it was held against
};

// A wind is refused unless both parts are finite and
// kMinWind <= m <= kMaxWindShare * vapor.
WindCheck checkWind(const Body& storm, double wx, double wy);

// The verdict at length, for the client log: "not finite", "too weak:
// strength S is below 1", "too strong: strength S is more than half the
// vapor V"; empty when the wind may be blown.
std::string windFaultText(const WindCheck& check);

// A wind (wx, wy) blown by a storm. Strength m = |(wx, wy)|; refused (nothing
// changes, returns false) when checkWind finds a fault. Otherwise the storm
// pays m vapor, gains velocity (wx, wy) * 5 / sqrt(vapor left), and
// `emitted` becomes a raincloud of vapor m moving at 20 against the wind
// relative to the storm, placed against the wind 1.1 times the sum of the
// two radii from the storm's centre.
bool blowWind(Body& storm, double wx, double wy, Body& emitted);

// One tick of the whole world: drift and walls for every body, then one
// vapor pass over every pair in order, then the removal of bodies below
// kMinVapor. The total vapor is unchanged.
void advanceWorld(World& world);

// Sum of the vapor of every body.
double totalVapor(const World& world);

}  // namespace arena
