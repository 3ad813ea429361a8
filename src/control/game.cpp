#include "control/game.h"

#include <cstdint>

#include "control/resync.h"
#include "control/timing.h"
#include "link/messages.h"
#include "link/transport.h"
#include "model/simulation.h"
#include "model/wind.h"
#include "model/world.h"
#include "planner/evaluation.h"
#include "planner/opening.h"
#include "planner/opponents.h"
#include "planner/plan.h"
#include "planner/population.h"
#include "planner/strategy.h"
#include "platform/clock.h"
#include "platform/rng.h"
#include "platform/socket.h"

namespace nimbro {

namespace {

constexpr float kFirstTickRate = 70.0f;  // ticks per second assumed before any measurement
constexpr int32_t kFirstHorizon = 500;   // absolute tick: the horizon until the prediction first moves

}  // namespace

// Sends one planned command and moves the prediction along exactly as the
// plan's evaluation assumed: advanced by the command's delay, then the wind
// applied to the own storm and its raincloud appended (also an all-zero one).
// A failed send still counts as executed. A strategy that holds back winds
// the storm cannot blow decides on the prediction at the wind's tick.
void executeCommand(SocketHandle& serverSocket, const WindCommand& command) {
    if (!activeStrategy().holdUnblowableWinds) sendWind(serverSocket, command.wx, command.wy);
    simulateInPlace(predictedWorld, command.delay);
    simulationHorizon = horizonAfter(predictedWorld.tick);
    if (activeStrategy().holdUnblowableWinds && windBlowable(predictedWorld.own, command.wx, command.wy)) {
        sendWind(serverSocket, command.wx, command.wy);
    }
    // Appended also for a refused wind (deliberate; docs/design.md, Deliberate oddities).
    predictedWorld.rainclouds.push_back(applyWind(predictedWorld.own, command.wx, command.wy));
}

int playGame() {
    // The clock counts from process start; its reading seeds the planner's draws.
    seedRandom(static_cast<uint32_t>(clockMillis()));
    float ticksPerSecond = kFirstTickRate;
    int32_t lastSyncTick = 0;
    Population population;

    SocketHandle serverSocket = kNoSocket;
    connectToServer(serverSocket);

    WorldState receivedWorld;  // the last state fetched from the server; its flags are never set
    WorldState expectedWorld;  // the prediction advanced to receivedWorld.tick, for the drift test
    // Tick 500 itself, not the first tick + 500 (deliberate; docs/design.md, Deliberate oddities).
    simulationHorizon = kFirstHorizon;
    int32_t syncClock = 0;  // clock reading taken just before the last state request

    if (serverSocket != kNoSocket) {
        // Every step runs even if one of them loses the connection.
        sendName(serverSocket, activeStrategy().playerName);
        syncClock = clockMillis();
        fetchState(serverSocket, receivedWorld);
        observeStorms(opponentModel, receivedWorld);
        openingMove(receivedWorld, [&serverSocket](float wx, float wy) { sendWind(serverSocket, wx, wy); });
        predictedWorld = receivedWorld;
        seedPopulation(population);
    }
    int32_t consumedTicks = 0;         // ticks predictedWorld moved since the last generation
    int64_t lastWindTick = INT64_MIN;  // the server's estimated tick when the last command was sent

    bool gameOver = false;
    while (serverSocket != kNoSocket) {
        // Planning phase: generations back to back while the budget lasts.
        while (withinBudget(elapsedSeconds(clockMillis(), syncClock))) {
            if ((predictedWorld.won || predictedWorld.lost) && !activeStrategy().playUntilClosed) {
                gameOver = true;
                break;
            }
            evolvePopulation(population, consumedTicks);
            consumedTicks = 0;
            const int32_t due = dueTicks(elapsedSeconds(clockMillis(), syncClock), ticksPerSecond, predictedWorld.tick,
                                         receivedWorld.tick);
            // The commands sent leave every plan that holds them, so none goes out twice.
            const int64_t serverTick = static_cast<int64_t>(predictedWorld.tick) + due;
            const int32_t sendable =
                activeStrategy().oneWindPerTick ? oneWindDueTicks(due, population, serverTick, lastWindTick) : due;
            if (executeBestPlan(population, sendable, consumedTicks, [&serverSocket](const WindCommand& command) {
                    executeCommand(serverSocket, command);
                }) > 0) {
                lastWindTick = serverTick;
            }
        }
        if (gameOver) break;

        // Resynchronisation. receivedWorld.tick is still the previous state's.
        const float elapsed = elapsedSeconds(clockMillis(), syncClock);
        ticksPerSecond = smoothTickRate(ticksPerSecond, receivedWorld.tick, lastSyncTick, elapsed);
        lastSyncTick = receivedWorld.tick;
        syncClock = clockMillis();
        fetchState(serverSocket, receivedWorld);
        observeStorms(opponentModel, receivedWorld);
        if (activeStrategy().playUntilClosed && serverSocket != kNoSocket && receivedWorld.own.vapor <= 0.0f) {
            break;  // the own storm is out: nothing left to play for
        }
        expectedWorld = simulate(predictedWorld, tickGap(receivedWorld.tick, predictedWorld.tick));
        // A prediction that ran ahead to an end the server has not reached is
        // replaced, when the bot plays on past predicted ends.
        const bool endPredicted = activeStrategy().playUntilClosed && (predictedWorld.won || predictedWorld.lost);
        // A kept prediction keeps its own tick (deliberate; docs/design.md, Deliberate oddities).
        if (endPredicted || predictionRejected(expectedWorld, receivedWorld, predictedWorld.tick, ticksPerSecond)) {
            acceptServerState(predictedWorld, receivedWorld, consumedTicks);
            if (activeStrategy().rescoreOnResync) {
                forgetCosts(population);
            }
        }
    }

    // Shutdown. The states and the population are released when they go out
    // of scope; predictedWorld lives on until process exit.
    if (serverSocket != kNoSocket) {
        closeSocket(serverSocket);
        serverSocket = kNoSocket;
    }
    return 0;
}

}  // namespace nimbro
