#include "arena/game.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "arena/bots.h"
#include "arena/options.h"
#include "arena/protocol.h"

using namespace arena;

namespace {

GameSetup setupOf(uint64_t seed, std::vector<PlayerKind> kinds, int clouds = 40) {
    GameSetup s;
    s.seed = seed;
    s.settings.clouds = clouds;
    for (size_t i = 0; i < kinds.size(); ++i) s.names.push_back(std::string("p").append(std::to_string(i)));
    s.kinds = kinds;
    return s;
}

double gap(const Body& a, const Body& b) {
    return std::hypot(a.x - b.x, a.y - b.y) - radiusOf(a) - radiusOf(b);
}

}  // namespace

TEST(ArenaGame, TheStartIsSeededSpreadAndFree) {
    const GameSetup s = setupOf(42, {PlayerKind::Client, PlayerKind::Greedy, PlayerKind::Greedy});
    const Game g = *startGame(s);
    const Game again = *startGame(s);
    const Game other = *startGame(setupOf(43, s.kinds));
    ASSERT_EQ(g.world.bodies.size(), 43u);
    int storms = 0;
    for (size_t i = 0; i < g.world.bodies.size(); ++i) {
        const Body& b = g.world.bodies[i];
        EXPECT_EQ(b.x, again.world.bodies[i].x);
        EXPECT_EQ(b.vy, again.world.bodies[i].vy);
        if (b.owner >= 0) {
            ++storms;
            EXPECT_EQ(b.vapor, 100.0);
            EXPECT_EQ(b.vx, 0.0);
        } else {
            EXPECT_GE(b.vapor, 2.0);
            EXPECT_LE(b.vapor, 40.0);
            EXPECT_LE(std::hypot(b.vx, b.vy), 3.0);
        }
        EXPECT_GE(b.x - radiusOf(b), 0.0);
        EXPECT_LE(b.x + radiusOf(b), 1280.0);
        EXPECT_GE(b.y - radiusOf(b), 0.0);
        EXPECT_LE(b.y + radiusOf(b), 720.0);
        for (size_t j = 0; j < i; ++j) EXPECT_GT(gap(b, g.world.bodies[j]), 0.0);
    }
    EXPECT_EQ(storms, 3);
    // Storms start far apart.
    EXPECT_GT(gap(g.world.bodies[0], g.world.bodies[1]), 300.0);
    EXPECT_NE(g.world.bodies[5].x, other.world.bodies[5].x);
}

TEST(ArenaGame, TheStartVaporsAreAdjustableAndTheSeedStillDecides) {
    const std::vector<PlayerKind> kinds = {PlayerKind::Client, PlayerKind::Greedy};
    GameSetup defaults = setupOf(7, kinds);
    GameSetup spelled = defaults;  // today's values given explicitly: the same start
    spelled.settings.stormVapor = 100.0;
    spelled.settings.cloudVaporMin = 2.0;
    spelled.settings.cloudVaporMax = 40.0;
    const Game a = *startGame(defaults), b = *startGame(spelled);
    ASSERT_EQ(a.world.bodies.size(), b.world.bodies.size());
    for (size_t i = 0; i < a.world.bodies.size(); ++i) {
        EXPECT_EQ(a.world.bodies[i].x, b.world.bodies[i].x);
        EXPECT_EQ(a.world.bodies[i].vapor, b.world.bodies[i].vapor);
    }

    GameSetup changed = defaults;
    changed.settings.stormVapor = 250.0;
    changed.settings.cloudVaporMin = 5.0;
    changed.settings.cloudVaporMax = 6.0;
    const Game c = *startGame(changed), again = *startGame(changed);
    ASSERT_EQ(c.world.bodies.size(), 42u);
    for (size_t i = 0; i < c.world.bodies.size(); ++i) {
        const Body& body = c.world.bodies[i];
        EXPECT_EQ(body.x, again.world.bodies[i].x);
        EXPECT_EQ(body.vapor, again.world.bodies[i].vapor);
        if (body.owner >= 0) {
            EXPECT_EQ(body.vapor, 250.0);
        } else {
            EXPECT_GE(body.vapor, 5.0);
            EXPECT_LE(body.vapor, 6.0);
        }
    }

    GameSetup fixed = defaults;  // MIN == MAX: every raincloud the same
    fixed.settings.cloudVaporMin = fixed.settings.cloudVaporMax = 12.5;
    const Game f = *startGame(fixed);
    for (const Body& body : f.world.bodies) {
        if (body.owner < 0) {
            EXPECT_EQ(body.vapor, 12.5);
        }
    }
}

TEST(ArenaGame, EndsByMajorityLastStormOrTickLimit) {
    {  // one storm holding more than half of all vapor
        Game g = *startGame(setupOf(1, {PlayerKind::Client, PlayerKind::Idle}, 2));
        stormOf(g, 1)->vapor = 1000.0;
        advanceGame(g);
        EXPECT_EQ(g.reason, EndReason::Majority);
        EXPECT_EQ(g.winner, 1);
    }
    {  // one storm absorbs the other: the last storm in the game
        Game g = *startGame(setupOf(1, {PlayerKind::Client, PlayerKind::Idle, PlayerKind::Idle}, 0));
        Body* a = stormOf(g, 0);
        const Body* b = stormOf(g, 2);
        a->x = b->x + 3;
        a->y = b->y;
        stormOf(g, 1)->vapor = 30.0;
        stormOf(g, 2)->vapor = 30.0;  // absorbed by player 0: 130 of 160 is a majority too
        advanceGame(g);
        EXPECT_FALSE(g.players[2].inGame);
        EXPECT_EQ(g.players[2].lastStorm.vapor, 0.0);
        EXPECT_EQ(g.players[2].outTick, 1);  // out at the tick it was absorbed
        EXPECT_FALSE(g.players[1].outTick.has_value());
        EXPECT_EQ(g.winner, 0);
    }
    {  // the last storm without a majority
        Game g = *startGame(setupOf(1, {PlayerKind::Client, PlayerKind::Idle}, 8));
        for (Body& b : g.world.bodies) {
            if (b.owner < 0) b.vapor = 40.0;  // the clouds keep most of the vapor
        }
        Body* a = stormOf(g, 0);
        const Body* b = stormOf(g, 1);
        a->x = b->x;
        a->y = b->y + 2;
        advanceGame(g);
        EXPECT_EQ(g.reason, EndReason::LastStorm);
        EXPECT_EQ(g.winner, 1);  // equal vapor: the later storm is the larger
    }
    {  // the tick limit: the largest storm wins, nobody at a tie
        GameSetup s = setupOf(1, {PlayerKind::Client, PlayerKind::Idle}, 10);
        s.settings.maxTicks = 3;
        Game g = *startGame(s);
        advanceGame(g);
        advanceGame(g);
        EXPECT_FALSE(gameOver(g));
        advanceGame(g);
        EXPECT_EQ(g.reason, EndReason::MaxTicks);
        EXPECT_EQ(g.winner, -1);
        const int64_t at = g.world.tick;
        advanceGame(g);  // over: nothing moves any more
        EXPECT_EQ(g.world.tick, at);
    }
    {  // a solo game does not end for being the only storm
        Game g = *startGame(setupOf(1, {PlayerKind::Client}, 10));
        advanceGame(g);
        EXPECT_FALSE(gameOver(g));
    }
}

TEST(ArenaGame, PlayerWindsAreCountedAndRefusedWhenOut) {
    Game g = *startGame(setupOf(5, {PlayerKind::Client, PlayerKind::Idle, PlayerKind::Idle}, 0));
    EXPECT_TRUE(playerWind(g, 0, 3, 4));
    EXPECT_FALSE(playerWind(g, 0, 0.5, 0));
    ASSERT_EQ(g.world.bodies.size(), 4u);  // the emitted raincloud
    EXPECT_EQ(g.world.bodies.back().owner, -1);
    EXPECT_DOUBLE_EQ(stormOf(g, 0)->vapor, 95.0);
    EXPECT_EQ(g.players[0].commands, 2);
    EXPECT_EQ(g.players[0].refused, 1);

    // Player 1 is absorbed by player 2 and is out.
    Body* one = stormOf(g, 1);
    const Body* two = stormOf(g, 2);
    one->x = two->x + 1;
    one->y = two->y;
    one->vapor = 50;
    advanceGame(g);
    ASSERT_FALSE(g.players[1].inGame);
    EXPECT_FALSE(playerWind(g, 1, 3, 4));
    EXPECT_EQ(g.players[1].refused, 1);

    // The out storm is listed to its own player only.
    const std::string own = stateBlock(g, 1);
    const std::string other = stateBlock(g, 2);
    EXPECT_NE(own.find("YOU 1\n"), std::string::npos);
    EXPECT_NE(own.find(" 0.000000\n"), std::string::npos);  // its vapor
    EXPECT_NE(other.find("YOU 1\n"), std::string::npos);    // player 2 is now second of two
    auto count = [](const std::string& s) {
        size_t n = 0;
        for (size_t at = s.find("THUNDERSTORM"); at != std::string::npos; at = s.find("THUNDERSTORM", at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(own), 3u);
    EXPECT_EQ(count(other), 2u);
}

// The client log's reason and the refusal come from one rule: for every
// wind, the reason is empty exactly when the wind is taken, and says why.
TEST(ArenaGame, TheWindRefusalReasonIsTheRuleThatRefused) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double vapor, wx, wy;
        const char* why;  // "" when the wind is taken
    };
    const Case cases[] = {
        {100, 1, 0, ""},
        {100, 0, -0.9999, "too weak: strength 0.9999 is below 1"},
        {100, 0.5, 0.5, "too weak: strength 0.707106781 is below 1"},
        {10, 3, 4, ""},  // exactly half the vapor
        {9.9, 3, 4, "too strong: strength 5 is more than half the vapor 9.9"},
        {100, 30, 40.001, "too strong: strength 50.0008 is more than half the vapor 100"},
        {100, nan, 1, "not finite"},
        {100, 1, -inf, "not finite"},
    };
    for (const Case& c : cases) {
        Game g = *startGame(setupOf(5, {PlayerKind::Client, PlayerKind::Idle}, 0));
        stormOf(g, 0)->vapor = c.vapor;
        const std::string why = windRefusal(g, 0, c.wx, c.wy);
        EXPECT_EQ(why, c.why) << c.vapor << " " << c.wx << " " << c.wy;
        EXPECT_EQ(windFaultText(checkWind(*stormOf(g, 0), c.wx, c.wy)), why);
        EXPECT_EQ(playerWind(g, 0, c.wx, c.wy), why.empty()) << why;
        EXPECT_EQ(g.players[0].refused, why.empty() ? 0 : 1);
    }

    Game g = *startGame(setupOf(5, {PlayerKind::Client, PlayerKind::Idle, PlayerKind::Idle}, 0));
    g.players[1].inGame = false;
    g.world.bodies.erase(g.world.bodies.begin() + 1);  // player 1's storm is gone
    EXPECT_EQ(windRefusal(g, 1, 3, 4), "out of the game");
    EXPECT_FALSE(playerWind(g, 1, 3, 4));
    endGame(g, EndReason::Interrupted);
    EXPECT_EQ(windRefusal(g, 0, 3, 4), "game over");
    EXPECT_FALSE(playerWind(g, 0, 3, 4));
}

// A client that leaves is noted once, at the tick it left; its storm stays,
// and the game never ends for it.
TEST(ArenaGame, ALeavingClientIsNotedOnceAndItsStormStays) {
    GameSetup s = setupOf(5, {PlayerKind::Client, PlayerKind::Client, PlayerKind::Greedy}, 10);
    s.settings.maxTicks = 50;
    Game g = *startGame(s);
    for (int i = 0; i < 3; ++i) advanceGame(g);
    leaveGame(g, 0);
    leaveGame(g, 2);  // a bot has no connection to lose
    EXPECT_EQ(g.players[0].leftTick, 3);
    EXPECT_FALSE(g.players[0].connected);
    EXPECT_FALSE(g.players[2].leftTick.has_value());
    EXPECT_TRUE(anyClientConnected(g));
    advanceGame(g);
    leaveGame(g, 0);
    EXPECT_EQ(g.players[0].leftTick, 3);
    leaveGame(g, 1);
    EXPECT_EQ(g.players[1].leftTick, 4);
    EXPECT_FALSE(anyClientConnected(g));
    EXPECT_FALSE(gameOver(g));
    EXPECT_NE(stormOf(g, 0), nullptr);
    while (!gameOver(g)) advanceGame(g);
    EXPECT_NE(g.reason, EndReason::Interrupted);

    // Still connected at the end: no departure is noted afterwards.
    Game h = *startGame(setupOf(5, {PlayerKind::Client, PlayerKind::Idle}, 10));
    endGame(h, EndReason::Interrupted);
    leaveGame(h, 0);
    EXPECT_FALSE(h.players[0].leftTick.has_value());
}

TEST(ArenaGame, GreedyChasesASmallerBodyAndIdleNeverBlows) {
    Game g = *startGame(setupOf(9, {PlayerKind::Greedy, PlayerKind::Idle}, 0));
    Body* me = stormOf(g, 0);
    Body cloud;
    cloud.x = me->x + 200;
    cloud.y = me->y;
    cloud.vapor = 30;
    g.world.bodies.push_back(cloud);
    const Wind w = greedyWind(g, 0);
    EXPECT_GT(w.wx, 0.0);
    EXPECT_NEAR(w.wy, 0.0, 1e-9);
    EXPECT_GE(std::hypot(w.wx, w.wy), 1.0);
    EXPECT_LE(std::hypot(w.wx, w.wy), 4.0);

    // Over 10 seconds of game time: at most twice a second, and the idle bot never.
    for (int t = 0; t < 700; ++t) {
        moveBots(g);
        advanceGame(g);
    }
    EXPECT_GT(g.players[0].commands, 0);
    EXPECT_LE(g.players[0].commands, 700 / kGreedyInterval + 1);
    EXPECT_EQ(g.players[1].commands, 0);
}

// INFO before the start and INFO of the running game come from one builder:
// for the same game they tell the same facts but the seat and the phase.
TEST(ArenaGame, InfoBeforeAndAfterTheStartTellsOfTheSameGame) {
    GameSetup s = setupOf(3, {PlayerKind::Client, PlayerKind::Client, PlayerKind::Greedy, PlayerKind::Random}, 5);
    s.names[0] = s.names[1] = "";  // the client seats are named at the start
    s.settings.maxTicks = 1234;
    Game g = *startGame(s);

    const std::vector<std::string> one = {"x"};
    EXPECT_EQ(infoLine(gameInfo(g, 125.0, -1, &one)),
              "INFO tick_rate 125 max_ticks 1234 tick 0 field 1280 720 you - phase joining winner - reason - "
              "players 3 0 in x 1 in p2 2 in p3\n");

    const std::vector<std::string> both = {"first one", "second"};
    const std::string before = infoLine(gameInfo(g, 125.0, -1, &both));
    g.players[0].name = both[0];
    g.players[1].name = both[1];
    std::string after = infoLine(gameInfo(g, 125.0, 1));
    const std::string running = "you 1 phase running";
    ASSERT_NE(after.find(running), std::string::npos) << after;
    after.replace(after.find(running), running.size(), "you - phase joining");
    EXPECT_EQ(after, before);
}

// The help shows the defaults the arena plays with, and they are the
// record's: no arguments, or each default the help shows given back, give
// the options of the record's defaults.
TEST(ArenaGame, TheHelpShowsTheDefaultsTheArenaPlaysWith) {
    auto parse = [](std::vector<std::string> args) {
        args.insert(args.begin(), "arena");
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        return parseOptions(static_cast<int>(argv.size()), argv.data());
    };
    testing::internal::CaptureStdout();
    const std::variant<Options, int> help = parse({"--help"});
    const std::string text = testing::internal::GetCapturedStdout();
    ASSERT_EQ(std::get<int>(help), 0);

    std::vector<std::string> shown;
    for (const char* name : {"--port", "--host", "--players", "--bots", "--clouds", "--storm-vapor", "--cloud-vapor",
                             "--tick-rate", "--max-ticks", "--join-timeout", "--client-log-limit", "--view-linger"}) {
        // "  --name TYPE[:TYPE in [LOW - HIGH]]=DEFAULT" on a line of its own
        // (plain search: GCC's sanitizer builds warn inside std::regex).
        const size_t at = text.find(std::string("\n  ") + name + " ");
        ASSERT_NE(at, std::string::npos) << name << "\n" << text;
        const size_t end = text.find('\n', at + 1);
        const size_t equals = text.find('=', at);
        ASSERT_LT(equals, end) << name << "\n" << text;
        const size_t value = equals + 1;
        shown.push_back(name);
        shown.push_back(text.substr(value, text.find_first_of(" \n", value) - value));
    }
    // The record's defaults, the options without arguments, and those of
    // the defaults the help shows.
    const Options record;
    for (const Options& o : {std::get<Options>(parse({})), std::get<Options>(parse(shown))}) {
        EXPECT_EQ(o.port, record.port);
        EXPECT_EQ(o.host, record.host);
        EXPECT_EQ(o.players, record.players);
        EXPECT_EQ(o.bots, record.bots);
        EXPECT_EQ(o.game.clouds, record.game.clouds);
        EXPECT_EQ(o.game.stormVapor, record.game.stormVapor);
        EXPECT_EQ(o.game.cloudVaporMin, record.game.cloudVaporMin);
        EXPECT_EQ(o.game.cloudVaporMax, record.game.cloudVaporMax);
        EXPECT_EQ(o.game.maxTicks, record.game.maxTicks);
        EXPECT_EQ(o.tickRate, record.tickRate);
        EXPECT_EQ(o.joinTimeout, record.joinTimeout);
        EXPECT_EQ(o.clientLogLimit, record.clientLogLimit);
        EXPECT_EQ(o.viewLinger, record.viewLinger);
    }
}
