#include "model/wind.h"

#include <cmath>

namespace nimbro {

bool windBlowable(const CloudState& storm, float wx, float wy) {
    const float m = std::sqrt(wx * wx + wy * wy);
    return !(m < 1.0f || m > 0.5f * storm.vapor);
}

CloudState applyWind(CloudState& storm, float wx, float wy) {
    // The test of windBlowable, written out: m is needed below.
    const float m = std::sqrt(wx * wx + wy * wy);
    if (m < 1.0f || m > 0.5f * storm.vapor) {
        return CloudState{};
    }

    storm.vapor = storm.vapor - m;
    const float rootVapor = std::sqrt(storm.vapor);
    const float k = 5.0f / rootVapor;
    storm.vx = storm.vx + wx * k;
    storm.vy = storm.vy + wy * k;

    CloudState cloud;
    cloud.vapor = m;
    const float back = 20.0f / m;
    cloud.vx = storm.vx - wx * back;
    cloud.vy = storm.vy - wy * back;
    // The distance factor is the one double-precision step: the radius sum
    // is single, the scaling by 1.1 / m is double, then rounded back.
    const float radii = rootVapor + std::sqrt(m);
    const float s = static_cast<float>(static_cast<double>(radii) * 1.1 / static_cast<double>(m));
    cloud.x = storm.x - wx * s;
    cloud.y = storm.y - wy * s;
    return cloud;
}

}  // namespace nimbro
