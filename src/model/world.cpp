#include "model/world.h"

namespace nimbro {

int32_t simulationHorizon = 500;

}  // namespace nimbro
