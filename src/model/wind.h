// Wind action: what one WIND command does to the own storm.
#pragma once

#include "model/world.h"

namespace nimbro {

// Whether the storm can blow the wind (wx, wy): its strength at least 1 and
// at most half the storm's vapor. applyWind changes nothing otherwise.
bool windBlowable(const CloudState& storm, float wx, float wy);

// Applies the wind (wx, wy) to the storm in place. The storm pays the wind's
// strength m = |(wx, wy)| in vapor, is pushed along the wind, and emits a
// raincloud of vapor m against it, which is returned for the caller to append
// to the same state's rainclouds. A wind with m < 1 or m > half the storm's
// vapor has no effect and yields an all-zero record.
CloudState applyWind(CloudState& storm, float wx, float wy);

}  // namespace nimbro
