#include "planner/population.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>

#include "planner/evaluation.h"
#include "planner/mutation.h"
#include "platform/invariant.h"

namespace nimbro {

namespace {

// Stable merge sort by cost that relinks the list's nodes and copies no
// plan. Both costs of every comparison go through costOf, so unevaluated
// plans are scored on demand.
void sortPlans(std::list<WindPlan>& plans) {
    plans.sort([](WindPlan& a, WindPlan& b) { return costOf(a) < costOf(b); });
}

// Moves the plan's time origin forward by consumedTicks > 0: a first
// command due within that time is dropped, and what is left of the time
// shortens the next command (not below 0). Computed in 64 bits so that odd
// delays (mutation can make the first one negative) cannot overflow.
void shiftPlan(WindPlan& plan, int32_t consumedTicks) {
    std::vector<WindCommand>& commands = plan.commands;
    int64_t rest = consumedTicks;
    // Strictly below: an equal delay stays, at 0 (deliberate; docs/design.md, Deliberate oddities).
    if (!commands.empty() && commands.front().delay < consumedTicks) {
        rest = static_cast<int64_t>(consumedTicks) - commands.front().delay;
        commands.erase(commands.begin());
    }
    if (!commands.empty()) {
        const int64_t left = static_cast<int64_t>(commands.front().delay) - rest;
        commands.front().delay = static_cast<int32_t>(std::max<int64_t>(left, 0));
    }
}

}  // namespace

void seedPopulation(Population& population) {
    for (int i = 0; i < activeStrategy().populationSize; ++i) {
        population.plans.push_back(randomPlan());
    }
    sortPlans(population.plans);
    const float worst = costOf(population.plans.back());
    const float best = costOf(population.plans.front());
    std::printf("random generation with %d individuals,\n best: %g / worst: %g\n", activeStrategy().populationSize,
                static_cast<double>(best), static_cast<double>(worst));
}

namespace {

// Takes command k off the plan and adds its delay to the next one
// (saturating at the int32 range, as consumedTicks does), so that every later
// command keeps its time; the plan is left unevaluated.
void dropCommand(WindPlan& plan, size_t k) {
    std::vector<WindCommand>& commands = plan.commands;
    const int64_t ticks = commands[k].delay;
    commands.erase(commands.begin() + static_cast<std::ptrdiff_t>(k));
    if (k < commands.size()) {
        const int64_t delay = std::clamp<int64_t>(commands[k].delay + ticks, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max());
        commands[k].delay = static_cast<int32_t>(delay);
    }
    plan.cost = -1.0f;
}

// The same wind bit for bit: a copy's command, also a wind that is not a
// number (which compares unequal to itself).
bool sameWind(const WindCommand& a, const WindCommand& b) {
    return std::bit_cast<uint32_t>(a.wx) == std::bit_cast<uint32_t>(b.wx) &&
           std::bit_cast<uint32_t>(a.wy) == std::bit_cast<uint32_t>(b.wy);
}

}  // namespace

void forgetCosts(Population& population) {
    for (WindPlan& plan : population.plans) {
        plan.cost = -1.0f;
    }
}

void removeSentCommands(Population& population, size_t sent) {
    if (sent == 0 || population.plans.empty()) {
        return;
    }
    const std::vector<WindCommand>& executed = population.plans.front().commands;
    const std::vector<WindCommand> sentCommands(
        executed.begin(), executed.begin() + static_cast<std::ptrdiff_t>(std::min(sent, executed.size())));
    const auto wasSent = [&sentCommands](const WindCommand& command) {
        return std::any_of(sentCommands.begin(), sentCommands.end(),
                           [&command](const WindCommand& s) { return sameWind(s, command); });
    };
    for (WindPlan& plan : population.plans) {
        for (size_t k = 0; k < plan.commands.size();) {
            if (wasSent(plan.commands[k])) {
                dropCommand(plan, k);
            } else {
                ++k;
            }
        }
    }
    population.best = population.plans.front();  // unevaluated, like the plan it copies
}

void evolvePopulation(Population& population, int32_t consumedTicks) {
    std::list<WindPlan>& plans = population.plans;
    NIMBRO_ASSERT(!plans.empty(), "callers seed the population first");
    if (plans.empty()) {
        return;  // nothing to evolve; callers seed first
    }
    const size_t size = plans.size();
    const size_t removed = size / 4;
    const size_t parents = size / 3;

    // Walk the plans as they stood on entry. The plans removed from the back
    // are never among those still to be walked, and the copies go to the
    // front, out of the walk's way.
    auto source = plans.begin();
    for (size_t i = 0; i < std::max(removed, parents); ++i, ++source) {
        if (i < removed) {
            plans.pop_back();
        }
        if (i < parents) {
            WindPlan child = *source;  // commands only, unevaluated
            plans.push_front(std::move(mutatePlan(child)));
        }
    }
    for (size_t i = 0; i < removed; ++i) {
        plans.push_back(randomPlan());
    }

    // With 0, surviving plans keep their costs (deliberate; docs/design.md, Deliberate oddities).
    if (consumedTicks != 0) {
        for (WindPlan& plan : plans) {
            if (consumedTicks > 0) {
                plan.cost = -1.0f;
                shiftPlan(plan, consumedTicks);
            }
            evaluatePlan(plan);
        }
    }

    sortPlans(plans);
    while (plans.size() > size) {
        plans.pop_back();
    }

    const WindPlan& first = plans.front();
    population.best = first;
    population.best.cost = first.cost;  // the one copy that keeps the score
    if (population.best.cost < 0.0f) {
        std::printf("OOPS ");  // no line end (deliberate; docs/design.md, Deliberate oddities)
    }
}

}  // namespace nimbro
