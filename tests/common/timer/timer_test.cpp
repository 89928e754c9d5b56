// Timer wheel: the cases callers rely on, and a randomised comparison with a
// sorted reference model (std::map keyed by firing tick and arming order).
#include "common/timer.h"

#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <utility>
#include <vector>

namespace
{

struct Fired {
    int id;
    int64_t tick;
    bool operator==(const Fired &o) const
    {
        return id == o.id && tick == o.tick;
    }
};

// A wheel with a handful of timers whose callbacks record (id, tick) and may
// run a per-timer action.
struct Fixture {
    TimerWheel wheel{};
    struct Slot {
        Timer timer;
        int id;
        Fixture *fx;
    };
    Slot slots[8]{};
    std::vector<Fired> log;
    std::function<void(int, Timer *)> action;

    Fixture(int buckets, int64_t start)
    {
        EXPECT_EQ(lte_timer_wheel_init(&wheel, buckets, start), 0);
        for (int i = 0; i < 8; i++) {
            slots[i].id = i;
            slots[i].fx = this;
            lte_timer_init(&wheel, &slots[i].timer, &Fixture::fire, &slots[i]);
        }
    }
    ~Fixture()
    {
        for (auto &s : slots)
            lte_timer_stop(&s.timer);
        lte_timer_wheel_end(&wheel);
    }
    static void fire(void *opaque, Timer *t)
    {
        auto *s = static_cast<Slot *>(opaque);
        EXPECT_EQ(t, &s->timer);
        EXPECT_FALSE(lte_timer_is_active(t)) << "callback runs on an inactive timer";
        s->fx->log.push_back({s->id, s->fx->wheel.tick});
        if (s->fx->action)
            s->fx->action(s->id, t);
    }
    Timer *t(int i)
    {
        return &slots[i].timer;
    }
};

TEST(TimerWheel, SameTickFiresInArmingOrder)
{
    Fixture f(1024, 0);
    lte_timer_start(f.t(1), 5);
    lte_timer_start(f.t(0), 5);
    lte_timer_start(f.t(2), 5);
    lte_timer_wheel_run(&f.wheel, 5);
    EXPECT_TRUE(f.log.empty());
    lte_timer_wheel_run(&f.wheel, 6);
    EXPECT_EQ(f.log, (std::vector<Fired>{{1, 5}, {0, 5}, {2, 5}}));
    EXPECT_EQ(f.wheel.tick, 6);
    EXPECT_EQ(f.wheel.cursor, nullptr);
}

TEST(TimerWheel, RearmMovesToEndAndToNewTick)
{
    Fixture f(16, 0);
    lte_timer_start(f.t(0), 3);
    lte_timer_start(f.t(1), 3);
    lte_timer_start(f.t(0), 3); // moves behind 1
    lte_timer_start(f.t(2), 3);
    lte_timer_start(f.t(2), 4); // moves away
    lte_timer_wheel_run(&f.wheel, 10);
    EXPECT_EQ(f.log, (std::vector<Fired>{{1, 3}, {0, 3}, {2, 4}}));
}

TEST(TimerWheel, StopPreventsFiring)
{
    Fixture f(8, 0);
    lte_timer_start(f.t(0), 2);
    lte_timer_stop(f.t(0));
    lte_timer_stop(f.t(0)); // inactive: nothing
    lte_timer_wheel_run(&f.wheel, 20);
    EXPECT_TRUE(f.log.empty());
}

TEST(TimerWheel, CallbackStopsNextTimerOfSameBucket)
{
    Fixture f(4, 0);
    lte_timer_start(f.t(0), 2);
    lte_timer_start(f.t(1), 2);
    lte_timer_start(f.t(2), 2);
    f.action = [&](int id, Timer *) {
        if (id == 0)
            lte_timer_stop(f.t(1));
    };
    lte_timer_wheel_run(&f.wheel, 3);
    EXPECT_EQ(f.log, (std::vector<Fired>{{0, 2}, {2, 2}}));
    EXPECT_FALSE(lte_timer_is_active(f.t(1)));
}

TEST(TimerWheel, CallbackRearmsItselfForSameTick)
{
    Fixture f(4, 0);
    lte_timer_start(f.t(0), 1);
    lte_timer_start(f.t(1), 1);
    int again = 2;
    f.action = [&](int id, Timer *t) {
        if (id == 0 && again-- > 0)
            lte_timer_start(t, 1);
    };
    lte_timer_wheel_run(&f.wheel, 2);
    EXPECT_EQ(f.log, (std::vector<Fired>{{0, 1}, {1, 1}, {0, 1}, {0, 1}}));
}

TEST(TimerWheel, CallbackStopsTimerTheCursorRestsOn)
{
    // Timer 1 sits in the bucket for a later lap, so the pass's cursor rests
    // on it when timer 2 fires and stops it.
    Fixture f(4, 0);
    lte_timer_start(f.t(0), 1);
    lte_timer_start(f.t(1), 5);
    lte_timer_start(f.t(2), 1);
    lte_timer_start(f.t(3), 1);
    f.action = [&](int id, Timer *) {
        if (id == 2)
            lte_timer_stop(f.t(1));
    };
    lte_timer_wheel_run(&f.wheel, 8);
    EXPECT_EQ(f.log, (std::vector<Fired>{{0, 1}, {2, 1}, {3, 1}}));
}

TEST(TimerWheel, PastTickFiresAtNextRunNotATurnLater)
{
    // Armed for tick 9 while the wheel is at 10 (4 buckets): fires when the
    // run processes tick 10, not at 13.
    Fixture f(4, 10);
    lte_timer_start(f.t(0), 9);
    lte_timer_start(f.t(1), 10);
    lte_timer_wheel_run(&f.wheel, 11);
    EXPECT_EQ(f.log, (std::vector<Fired>{{0, 10}, {1, 10}}));
    EXPECT_EQ(f.t(0)->expiry, 9);
}

TEST(TimerWheel, PastTickArmedFromCallbackFiresInSamePass)
{
    Fixture f(8, 0);
    lte_timer_start(f.t(0), 6);
    f.action = [&](int id, Timer *) {
        if (id == 0)
            lte_timer_start(f.t(1), 2);
    };
    lte_timer_wheel_run(&f.wheel, 7);
    EXPECT_EQ(f.log, (std::vector<Fired>{{0, 6}, {1, 6}}));
}

TEST(TimerWheel, TimerLapsAheadIsSkipped)
{
    Fixture f(1024, 0);
    lte_timer_start(f.t(0), 1030);
    lte_timer_wheel_run(&f.wheel, 7); // passes bucket 6
    EXPECT_TRUE(f.log.empty());
    EXPECT_TRUE(lte_timer_is_active(f.t(0)));
    lte_timer_wheel_run(&f.wheel, 1030);
    EXPECT_TRUE(f.log.empty());
    lte_timer_wheel_run(&f.wheel, 1031);
    EXPECT_EQ(f.log, (std::vector<Fired>{{0, 1030}}));
}

TEST(TimerWheel, RunToCurrentOrEarlierTickChangesNothing)
{
    Fixture f(4, 7);
    lte_timer_start(f.t(0), 3);
    lte_timer_wheel_run(&f.wheel, 7);
    lte_timer_wheel_run(&f.wheel, 2);
    EXPECT_EQ(f.wheel.tick, 7);
    EXPECT_TRUE(f.log.empty());
}

TEST(TimerWheel, NegativeAndLargeTicks)
{
    Fixture f(8, -5);
    lte_timer_start(f.t(0), -3);
    lte_timer_start(f.t(1), 2);
    lte_timer_wheel_run(&f.wheel, 3);
    EXPECT_EQ(f.log, (std::vector<Fired>{{0, -3}, {1, 2}}));

    const int64_t big = (int64_t)1 << 50;
    Fixture g(8, big - 3);
    lte_timer_start(g.t(0), big + 9);
    lte_timer_wheel_run(&g.wheel, big + 10);
    EXPECT_EQ(g.log, (std::vector<Fired>{{0, big + 9}}));
}

// Randomised comparison. The reference fires a timer armed for expiry e while
// the wheel's next tick was T at tick max(e, T), and timers of one tick in
// arming order. Callbacks arm and stop timers while the wheel runs; each firing
// is checked against the reference in lockstep.
struct ModelCase {
    const char *name;
    int buckets;
    int64_t start;
};

class TimerWheelModel : public ::testing::TestWithParam<ModelCase>
{
};

struct Model {
    static constexpr int kTimers = 48;
    TimerWheel wheel{};
    struct Slot {
        Timer timer;
        int id;
        Model *m;
    };
    Slot slots[kTimers]{};
    std::map<std::pair<int64_t, uint64_t>, int> ref;
    std::pair<int64_t, uint64_t> key[kTimers]{};
    bool armed[kTimers]{};
    int64_t expiry[kTimers]{};
    uint64_t seq = 0;
    std::mt19937_64 rng;
    int64_t span;
    bool failed = false;
    uint64_t fired = 0;

    Model(int buckets, int64_t start, uint64_t seed) : rng(seed), span(buckets)
    {
        EXPECT_EQ(lte_timer_wheel_init(&wheel, buckets, start), 0);
        for (int i = 0; i < kTimers; i++) {
            slots[i].id = i;
            slots[i].m = this;
            lte_timer_init(&wheel, &slots[i].timer, &Model::fire, &slots[i]);
        }
    }
    ~Model()
    {
        for (auto &s : slots)
            lte_timer_stop(&s.timer);
        lte_timer_wheel_end(&wheel);
    }
    int64_t rnd(int64_t lo, int64_t hi)
    {
        return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
    }
    void arm(int id, int64_t e)
    {
        stop(id);
        int64_t eff = std::max(e, wheel.tick);
        key[id] = {eff, seq++};
        ref[key[id]] = id;
        armed[id] = true;
        expiry[id] = e;
        lte_timer_start(&slots[id].timer, e);
    }
    void stop(int id)
    {
        if (armed[id])
            ref.erase(key[id]);
        armed[id] = false;
        lte_timer_stop(&slots[id].timer);
    }
    // Expiry around the current tick: some in the past, several laps ahead.
    int64_t pick_expiry()
    {
        return wheel.tick + rnd(-2 * span - 2, 4 * span + 3);
    }
    static void fire(void *opaque, Timer *t)
    {
        auto *s = static_cast<Slot *>(opaque);
        Model *m = s->m;
        m->fired++;
        const int64_t now = m->wheel.tick;
        if (m->ref.empty()) {
            ADD_FAILURE() << "timer " << s->id << " fired at " << now << ", none expected";
            m->failed = true;
            return;
        }
        auto first = m->ref.begin();
        if (first->second != s->id || first->first.first != now || t->expiry != m->expiry[s->id]) {
            ADD_FAILURE() << "timer " << s->id << " fired at " << now << ", expected timer "
                          << first->second << " at " << first->first.first;
            m->failed = true;
            return;
        }
        m->ref.erase(first);
        m->armed[s->id] = false;
        int r = (int)m->rnd(0, 99);
        if (r < 10) {
            m->arm(s->id, now + m->rnd(-3, 2 * m->span));
        } else if (r < 22) {
            m->stop((int)m->rnd(0, kTimers - 1));
        } else if (r < 34) {
            int other = (int)m->rnd(0, kTimers - 1);
            m->arm(other, now + m->rnd(-3, 2 * m->span));
        }
    }
    void run(int64_t end)
    {
        lte_timer_wheel_run(&wheel, end);
        if (end > wheel.tick)
            ADD_FAILURE() << "tick not advanced";
        if (!ref.empty() && ref.begin()->first.first < wheel.tick) {
            ADD_FAILURE() << "timer " << ref.begin()->second << " due at "
                          << ref.begin()->first.first << " did not fire by " << wheel.tick;
            failed = true;
        }
        for (int i = 0; i < kTimers; i++) {
            if (lte_timer_is_active(&slots[i].timer) != armed[i]) {
                ADD_FAILURE() << "timer " << i << " active flag differs";
                failed = true;
            }
        }
    }
};

TEST_P(TimerWheelModel, MatchesSortedReference)
{
    const ModelCase c = GetParam();
    uint64_t total_fired = 0;
    for (uint64_t seed = 1; seed <= 150; seed++) {
        Model m(c.buckets, c.start, seed * 7919 + (uint64_t)c.buckets);
        for (int op = 0; op < 400 && !m.failed; op++) {
            int r = (int)m.rnd(0, 99);
            if (r < 50)
                m.arm((int)m.rnd(0, Model::kTimers - 1), m.pick_expiry());
            else if (r < 65)
                m.stop((int)m.rnd(0, Model::kTimers - 1));
            else if (r < 95)
                m.run(m.wheel.tick + m.rnd(-1, 2 * m.span + 2));
            else
                m.run(m.wheel.tick + m.rnd(3 * m.span, 6 * m.span)); // several laps at once
        }
        // Drain: everything armed fires within six laps.
        if (!m.failed)
            m.run(m.wheel.tick + 7 * m.span + 8);
        ASSERT_FALSE(m.failed) << "seed " << seed;
        for (int i = 0; i < Model::kTimers; i++)
            ASSERT_FALSE(m.armed[i] && m.key[i].first < m.wheel.tick) << "seed " << seed;
        total_fired += m.fired;
    }
    EXPECT_GT(total_fired, 10000u);
}

INSTANTIATE_TEST_SUITE_P(Buckets, TimerWheelModel,
                         ::testing::Values(ModelCase{"b1", 1, 0}, ModelCase{"b4", 4, 10},
                                           ModelCase{"b8_negative", 8, -37},
                                           ModelCase{"b16_large", 16, ((int64_t)1 << 40) - 5},
                                           ModelCase{"b64", 64, 1000}, ModelCase{"b1024", 1024, 0}),
                         [](const auto &p) { return std::string(p.param.name); });

} // namespace
