#include "planner/opening.h"

#include <cmath>

#include "model/wind.h"

namespace nimbro {

void openingMove(WorldState& target, const std::function<void(float wx, float wy)>& send) {
    float weight = 0.0f;
    float sumX = 0.0f;
    float sumY = 0.0f;
    for (const CloudState& cloud : target.rainclouds) {
        weight += cloud.vapor;
        sumX += cloud.x * cloud.vapor;
        sumY += cloud.y * cloud.vapor;
    }

    CloudState& own = target.own;
    float wx = 0.0f;
    float wy = 0.0f;
    if (weight > 0.0f) {
        const float dx = sumX / weight - own.x;
        const float dy = sumY / weight - own.y;
        const float length = std::sqrt(dx * dx + dy * dy);
        if (length > 0.0f) {
            wx = dx / length * own.vapor * 0.1f;
            wy = dy / length * own.vapor * 0.1f;
        }
    }
    // Never send or apply a wind that is not a number: no wind instead.
    if (!std::isfinite(wx) || !std::isfinite(wy)) {
        wx = 0.0f;
        wy = 0.0f;
    }

    target.rainclouds.push_back(applyWind(own, wx, wy));
    // The opening move's own WIND exchange (deliberate; docs/design.md, Deliberate oddities).
    send(wx, wy);
}

}  // namespace nimbro
