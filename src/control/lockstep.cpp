#include "control/lockstep.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "control/game.h"
#include "control/resync.h"
#include "control/timing.h"
#include "link/messages.h"
#include "link/transport.h"
#include "model/simulation.h"
#include "model/world.h"
#include "planner/evaluation.h"
#include "planner/opening.h"
#include "planner/opponents.h"
#include "planner/plan.h"
#include "planner/population.h"
#include "planner/strategy.h"
#include "platform/rng.h"
#include "platform/socket.h"

namespace nimbro {

// Fitted to `nimbro_bench --benchmark_filter=Generation/Fast` on the
// development machine while it was quiet (load about 2 on 15 cores): a
// generation of the quiet scenario took 0.471 ms with 2.26 million pairs, one
// of the crowded scenario 3.70 ms with 33.5 million, so time = 0.237 ms +
// 0.1034 ns per pair (Strategy/Tuned/Crowded, 7.45 ms measured, comes out at
// 7.15 ms). Whole games of the tuned record against greedy,greedy agree:
// docs/strategy.md, "Lockstep", compares the generations per planning phase
// in real time and at fraction 1.
const double kSecondsPerGeneration = 0.237e-3;
const double kSecondsPerPair = 0.1034e-9;

namespace {

constexpr float kFirstTickRate = 70.0f;  // ticks per second assumed before any measurement
constexpr double kArenaTickRate = 70.0;  // the lockstep arena's ticks per second of compute-clock time
constexpr int32_t kFirstHorizon = 500;   // absolute tick: the horizon until the prediction first moves

}  // namespace

double computeSeconds(const ComputeClock& clock, int64_t generations, uint64_t pairs) {
    return (static_cast<double>(generations) * kSecondsPerGeneration + static_cast<double>(pairs) * kSecondsPerPair) /
           clock.fraction;
}

uint32_t stateSeed(const WorldState& world) {
    uint32_t hash = 2166136261u;  // FNV-1a over the bits of every number
    const auto mix = [&hash](float v) {
        const uint32_t bits = std::bit_cast<uint32_t>(v);
        for (int k = 0; k < 4; ++k) {
            hash ^= (bits >> (8 * k)) & 0xffu;
            hash *= 16777619u;
        }
    };
    const auto body = [&mix](const CloudState& b) {
        mix(b.x);
        mix(b.y);
        mix(b.vx);
        mix(b.vy);
        mix(b.vapor);
    };
    body(world.own);
    for (const CloudState& s : world.storms) body(s);
    for (const CloudState& c : world.rainclouds) body(c);
    return hash;
}

int playLockstepGame(const ComputeClock& clock) {
    float ticksPerSecond = kFirstTickRate;
    int32_t lastSyncTick = 0;
    Population population;
    int64_t generations = 0;  // the compute clock: generations and pairs examined since the start
    const uint64_t firstPair = pairsExamined();
    const auto now = [&]() { return computeSeconds(clock, generations, pairsExamined() - firstPair); };
    int64_t phases = 0;
    double syncClock = 0.0;  // the clock's time when the last state was requested
    int64_t serverTick = 0;  // the tick the server's world is at, as its last reply told

    SocketHandle serverSocket = kNoSocket;
    connectToServer(serverSocket);
    WorldState receivedWorld;
    WorldState expectedWorld;
    simulationHorizon = kFirstHorizon;

    // Releases the ticks the clock has passed since the last state request;
    // false once the server's world stops short of them (the game is over)
    // or the connection is gone.
    const auto catchUp = [&]() {
        const double elapsed = now() - syncClock;
        const double target = static_cast<double>(receivedWorld.tick) + std::floor(elapsed * kArenaTickRate);
        if (!(target > static_cast<double>(serverTick))) return serverSocket != kNoSocket;
        const int32_t tick = target >= 2147483647.0 ? INT32_MAX : static_cast<int32_t>(target);
        const int64_t reached = stepTo(serverSocket, tick);
        if (reached < tick) return false;
        serverTick = reached;
        return true;
    };

    if (serverSocket != kNoSocket) {
        sendName(serverSocket, activeStrategy().playerName);
        fetchState(serverSocket, receivedWorld);
        serverTick = receivedWorld.tick;
        seedRandom(clock.seed ? *clock.seed : stateSeed(receivedWorld));
        observeStorms(opponentModel, receivedWorld);
        openingMove(receivedWorld, [&serverSocket](float wx, float wy) { sendWind(serverSocket, wx, wy); });
        predictedWorld = receivedWorld;
        seedPopulation(population);
    }
    int32_t consumedTicks = 0;
    int64_t lastWindTick = INT64_MIN;  // the estimated server tick when the last command was sent

    bool over = false;
    while (serverSocket != kNoSocket && !over) {
        while (withinBudget(static_cast<float>(now() - syncClock))) {
            if ((predictedWorld.won || predictedWorld.lost) && !activeStrategy().playUntilClosed) {
                over = true;
                break;
            }
            evolvePopulation(population, consumedTicks);
            ++generations;
            consumedTicks = 0;
            const float elapsed = static_cast<float>(now() - syncClock);
            const int32_t due = dueTicks(elapsed, ticksPerSecond, predictedWorld.tick, receivedWorld.tick);
            const int64_t estimatedTick = static_cast<int64_t>(predictedWorld.tick) + due;
            const int32_t sendable =
                activeStrategy().oneWindPerTick ? oneWindDueTicks(due, population, estimatedTick, lastWindTick) : due;
            if (executeBestPlan(population, sendable, consumedTicks, [&](const WindCommand& command) {
                    if (!over && catchUp()) {
                        executeCommand(serverSocket, command);
                    } else {
                        over = true;
                    }
                }) > 0) {
                lastWindTick = estimatedTick;
            }
            if (over) break;
        }
        if (over) break;

        ++phases;
        const float elapsed = static_cast<float>(now() - syncClock);
        ticksPerSecond = smoothTickRate(ticksPerSecond, receivedWorld.tick, lastSyncTick, elapsed);
        lastSyncTick = receivedWorld.tick;
        if (!catchUp()) break;
        syncClock = now();
        fetchState(serverSocket, receivedWorld);
        serverTick = receivedWorld.tick;
        observeStorms(opponentModel, receivedWorld);
        if (activeStrategy().playUntilClosed && serverSocket != kNoSocket && receivedWorld.own.vapor <= 0.0f) break;
        expectedWorld = simulate(predictedWorld, tickGap(receivedWorld.tick, predictedWorld.tick));
        const bool endPredicted = activeStrategy().playUntilClosed && (predictedWorld.won || predictedWorld.lost);
        if (endPredicted || predictionRejected(expectedWorld, receivedWorld, predictedWorld.tick, ticksPerSecond)) {
            acceptServerState(predictedWorld, receivedWorld, consumedTicks);
            if (activeStrategy().rescoreOnResync) forgetCosts(population);
        }
    }

    if (serverSocket != kNoSocket) {
        closeSocket(serverSocket);
        serverSocket = kNoSocket;
    }
    std::printf("compute clock: %lld generations in %lld planning phases, %.3f s at fraction %g\n",
                static_cast<long long>(generations), static_cast<long long>(phases), now(), clock.fraction);
    return 0;
}

}  // namespace nimbro
