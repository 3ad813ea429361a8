#include "model/world.h"

int32_t simulationHorizon = 500;
