/*
 * Learns how strongly the other storms steer from successive received states, and replays that
 * steering inside a simulated future. observeStorms matches storms between two states, takes
 * whatever velocity change free drift does not explain as steering, and keeps it as decaying
 * averages in the model it is given. startOpponents enlarges the other storms' vapor once before
 * the simulation; stepOpponents then grows and steers them after each step. The steering reads the
 * shared opponentModel by storm index, so the order of storms in the model and in the working
 * state has to agree.
 */
#include "planner/opponents.h"

#include <algorithm>
#include <cmath>

#include "model/field.h"
#include "planner/strategy.h"

namespace nimbro {

// Until a state is observed its rates are 0, so stepOpponents grows the storms but steers none.
OpponentModel opponentModel;

namespace {

constexpr float kMatchDistance = 20.0f;  // field units: farther from every drifted storm, a storm is new

// Where the storm would be after gap ticks of free drift.
CloudState drifted(const CloudState& storm, const DriftFactors& f) {
    // The copy keeps the vapor; drift changes position and velocity alone.
    CloudState d = storm;
    d.x = storm.x + storm.vx * f.kp;
    d.y = storm.y + storm.vy * f.kp;
    d.vx = storm.vx * f.kv;
    d.vy = storm.vy * f.kv;
    return d;
}

// Whether a disc of radius r centred there reaches a wall (with a unit to spare).
bool nearWall(float x, float y, float r) {
    const float reach = r + 1.0f;
    return x < reach || y < reach || x > kFieldWidth - reach || y > kFieldHeight - reach;
}

}  // namespace

void observeStorms(OpponentModel& model, const WorldState& received) {
    // Subtracted in 64 bits, since two int32 ticks can lie further apart than int32 holds.
    const int64_t gap = static_cast<int64_t>(received.tick) - model.tick;
    if (model.seen && gap == 0) return;  // the same tick again: nothing new to learn
    // A first state, a tick that went backwards or a very long gap gives nothing to compare, so
    // all tracks start anew.
    const bool measurable = model.seen && gap > 0 && gap <= 100000;
    const DriftFactors f = driftFactors(measurable ? static_cast<int32_t>(gap) : 0);
    const double memory = static_cast<double>(activeStrategy().steerMemoryTicks);
    // With a memory of 100 ticks and a gap of 10 this is 0.99^10, about 0.90.
    const float decay = measurable ? static_cast<float>(std::pow(1.0 - 1.0 / memory, static_cast<double>(gap))) : 1.0f;

    std::vector<StormTrack> next;
    next.reserve(received.storms.size());
    float largest = 0.0f;
    float fastest = 0.0f;
    for (const CloudState& storm : received.storms) {
        StormTrack track;
        track.last = storm;
        const StormTrack* before = nullptr;
        CloudState expected;
        if (measurable) {
            // Starting at the limit makes the search reject storms at exactly that distance or
            // beyond. A match does not use up the old track, so two storms may inherit the same
            // one.
            float nearest = kMatchDistance;
            for (const StormTrack& old : model.storms) {
                const CloudState d = drifted(old.last, f);
                const float distance = std::hypot(d.x - storm.x, d.y - storm.y);
                if (distance < nearest) {
                    nearest = distance;
                    before = &old;
                    expected = d;
                }
            }
        }
        if (before != nullptr) {
            // Both sums shrink alike, so decay alone leaves their ratio unchanged. A change of 4
            // over 20 ticks, decayed by 0.5, is 2 over 10; adding 5 over 10 ticks gives 7 / 20 =
            // 0.35.
            track.change = before->change * decay;
            track.span = before->span * decay;
            // The larger vapor of the two states gives the wider disc, so the wall test errs
            // towards skipping a measurement.
            const float r = std::sqrt(std::max(before->last.vapor, storm.vapor));
            // A bounce would look like steering, because the drift formula knows no walls.
            const bool walled = nearWall(expected.x, expected.y, r) || nearWall(before->last.x, before->last.y, r) ||
                                nearWall(storm.x, storm.y, r);
            const float change = std::hypot(storm.vx - expected.vx, storm.vy - expected.vy);
            if (!walled && std::isfinite(change)) {
                track.change += change;
                track.span += static_cast<float>(gap);
            }
        }
        const float speed = std::hypot(storm.vx, storm.vy);
        track.topSpeed = std::isfinite(speed) ? speed : 0.0f;
        if (before != nullptr) track.topSpeed = std::max(track.topSpeed, before->topSpeed * decay);
        track.steerRate = track.span > 0.0f ? track.change / track.span : 0.0f;
        largest = std::max(largest, track.steerRate);
        fastest = std::max(fastest, track.topSpeed);
        next.push_back(track);
    }
    // Replaced only after the loop, because before points into the old list.
    model.storms = std::move(next);
    model.largestRate = largest;
    model.largestSpeed = fastest;
    model.tick = received.tick;
    model.seen = true;
}

// Projects the velocity on the line to the own storm. From (3, 4) towards (0, 0) with velocity
// (-3, 0) the result is 9 / 5 = 1.8.
double closingSpeed(float ownX, float ownY, float x, float y, float vx, float vy) {
    const double dx = static_cast<double>(ownX) - static_cast<double>(x);
    const double dy = static_cast<double>(ownY) - static_cast<double>(y);
    const double distance = std::sqrt(dx * dx + dy * dy);
    // On top of the own storm there is no line to move along (and no division by 0).
    if (!(distance > 0.0)) return 0.0;
    const double towards = (dx * static_cast<double>(vx) + dy * static_cast<double>(vy)) / distance;
    return towards > 0.0 && std::isfinite(towards) ? towards : 0.0;
}

void startOpponents(FlatWorld& world) {
    const double margin = activeStrategy().stormVaporMargin;
    const double speedMargin = activeStrategy().stormSpeedMargin;
    float* vapor = world.vapor.data();
    if (speedMargin > 0.0) {
        for (size_t i = 1; i <= world.storms; ++i) {
            const double closing =
                closingSpeed(world.x[0], world.y[0], world.x[i], world.y[i], world.vx[i], world.vy[i]);
            // With margin 0.1, speedMargin 0.5 and closing 0.2 the factor is 1.2, so vapor 10
            // counts as 12.
            vapor[i] = static_cast<float>(static_cast<double>(vapor[i]) * (1.0 + margin + speedMargin * closing));
        }
        return;
    }
    if (!(margin > 0.0)) return;
    for (size_t i = 1; i <= world.storms; ++i) {
        vapor[i] = static_cast<float>(static_cast<double>(vapor[i]) * (1.0 + margin));
    }
}

void stepOpponents(FlatWorld& world, int32_t m) {
    const Strategy& s = activeStrategy();
    const double growth = 1.0 + s.stormGrowth * static_cast<double>(m);
    float* vapor = world.vapor.data();
    for (size_t i = 1; i <= world.storms; ++i) {
        vapor[i] = static_cast<float>(static_cast<double>(vapor[i]) * growth);
    }
    if (!s.steeringStorms || m <= 0) return;

    // Once the simulation has lost a storm, indexes no longer identify tracks, so the model's
    // largest values stand in for all.
    const bool tracked = opponentModel.storms.size() == world.storms;
    const size_t count = world.vapor.size();
    float* x = world.x.data();
    float* y = world.y.data();
    for (size_t i = 1; i <= world.storms; ++i) {
        const float rate = (tracked ? opponentModel.storms[i - 1].steerRate : opponentModel.largestRate) * s.steerScale;
        const float top = tracked ? opponentModel.storms[i - 1].topSpeed : opponentModel.largestSpeed;
        // The negated tests also skip values that are not numbers.
        if (!(rate > 0.0f) || !(vapor[i] >= 1.0f)) continue;
        const float radius = std::sqrt(vapor[i]);
        // The best-paying smaller body; ties keep the first in body order.
        size_t target = 0;
        // Starting at 0 means a body without vapor is not picked, and target counts only once best
        // is above 0.
        float best = 0.0f;
        for (size_t j = 0; j < count; ++j) {
            if (j == i || !(vapor[j] < vapor[i])) continue;
            const float distance = std::sqrt((x[j] - x[i]) * (x[j] - x[i]) + (y[j] - y[i]) * (y[j] - y[i]));
            // Radii are square roots of vapor: discs of 25 and 16 with centres 10 apart leave a
            // gap of 1, which pays 16 / 2 = 8 at a chaseSlack of 1.
            const float gap = std::max(distance - radius - std::sqrt(vapor[j]), 0.0f);
            const float pays = vapor[j] / (gap + s.chaseSlack);
            if (pays > best) {
                best = pays;
                target = j;
            }
        }
        if (!(best > 0.0f)) continue;
        const float dx = x[target] - x[i];
        const float dy = y[target] - y[i];
        const float distance = std::sqrt(dx * dx + dy * dy);
        if (!(distance > 0.0f)) continue;
        const float vx = world.vx[i];
        const float vy = world.vy[i];
        const float cruise = std::max(top * s.chaseSpeedScale, std::sqrt(vx * vx + vy * vy));
        // The velocity wanted, and the change towards it this step allows.
        const float wantX = dx / distance * cruise - vx;
        const float wantY = dy / distance * cruise - vy;
        const float wanted = std::sqrt(wantX * wantX + wantY * wantY);
        if (!(wanted > 0.0f)) continue;
        // The last bound stops the velocity overshooting the wanted one. At vapor 100 the radius
        // is 10, so the middle bound is 25, which costs 25 x 10 / 5 = 50, half the vapor.
        const float change = std::min(std::min(rate * static_cast<float>(m), 2.5f * radius), wanted);
        world.vx[i] = vx + wantX / wanted * change;
        world.vy[i] = vy + wantY / wanted * change;
        vapor[i] = vapor[i] - change * radius / 5.0f;
        const float speed = std::sqrt(world.vx[i] * world.vx[i] + world.vy[i] * world.vy[i]);
        // Raised but not lowered here, so it stays an upper bound for choosing the next step's
        // length.
        if (speed > world.maxSpeed) world.maxSpeed = speed;
    }
}

}  // namespace nimbro
