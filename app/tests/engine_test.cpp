/*
 * Tests for the gesture Engine, driving a fresh engine with scripted frames 10 ms apart and
 * synthetic hands from test::make_hand, then checking each frame's actions and the HandMode it
 * left. The fixture keeps a pointer position that follows every MoveTo, so each push sees the
 * pointer where the engine last put it, as a real caller would. Engine state carries from one push
 * to the next, so tests that loop over cases reassign engine = Engine{} first. times_of and
 * first_in reduce a run to the times of one action type or of the first frame in a mode.
 */
#include "gesture/engine.h"
#include "hand_poses.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <vector>

namespace {

using namespace varnello;
using namespace varnello::gesture;
using test::Placement;
using test::Pose;
namespace poses = test::poses;

// The same value goes to make_hand through Placement.aspect and to Engine::push, so the synthetic
// hands and the engine scale x alike.
constexpr double k = 4.0 / 3.0;  // a 640 x 480 picture

// One frame of a scene: the hands seen and whether a slideshow plays.
struct Scene {
    std::vector<Hand> hands;
    bool slideshow = false;
};

// aspect is overwritten whatever the caller passed, so a hand can never disagree with the aspect
// the engine is told.
Scene hand(const Pose& pose, Placement place = {}, bool slideshow = false) {
    place.aspect = k;
    return {{test::make_hand(pose, place)}, slideshow};
}
Scene slideshow(const Pose& pose, Placement place = {}) { return hand(pose, place, true); }
// No hands and no slideshow; the engine sees an empty list.
const Scene nobody{};

// What one frame did: its time, the actions push returned and the engine's mode after that push.
struct Step {
    double t;
    Actions actions;
    HandMode mode;
};

// Drives an engine with frames every 10 ms; a script says what each frame shows.
class EngineTest : public ::testing::Test {
protected:
    using Script = std::function<Scene(double t)>;

    // The current pointer is passed so that pointing can anchor on where the pointer already is.
    Actions frame(double t, const Scene& scene) {
        return engine.push(scene.hands, scene.slideshow, k, t, pointer);
    }

    // Frames at from, from + 10, ... up to and including `to`.
    std::vector<Step> run(double from, double to, const Script& script) {
        std::vector<Step> steps;
        // Adding 10 to a whole-number double stays exact, so t reaches `to` and equals the times
        // the tests compare against.
        for (double t = from; t <= to; t += 10) {
            const Actions actions = frame(t, script(t));
            for (const Action& a : actions) {
                // Following each MoveTo makes the next frame start from the moved pointer; without
                // it every frame would see the old position.
                if (const auto* move = std::get_if<MoveTo>(&a)) pointer = {move->x, move->y};
            }
            // mode is read after push, so it is the mode this frame ended in.
            steps.push_back({t, actions, engine.mode});
        }
        return steps;
    }
    std::vector<Step> run(double from, double to, const Scene& scene) {
        // Every frame shows the same scene; the lambda lives no longer than this call, so
        // capturing by reference holds.
        return run(from, to, [&](double) { return scene; });
    }

    // Times of the frames that emitted an action of type A.
    template <class A>
    static std::vector<double> times_of(const std::vector<Step>& steps) {
        std::vector<double> times;
        for (const Step& s : steps) {
            for (const Action& a : s.actions) {
                if (std::holds_alternative<A>(a)) times.push_back(s.t);
            }
        }
        return times;
    }
    // Returns the time of the first frame in mode, or nullopt if no frame reached it; tests
    // compare the result with plain doubles.
    static std::optional<double> first_in(const std::vector<Step>& steps, HandMode mode) {
        for (const Step& s : steps) {
            if (s.mode == mode) return s.t;
        }
        return std::nullopt;
    }

    Engine engine;
    // Display centre, in fractions of the display.
    Point pointer{0.5, 0.5};
};

// ---- Pointing ----------------------------------------------------------------------

TEST_F(EngineTest, PointingStartsAfter400MsOfTheEntryPoseDespiteShortGaps) {
    struct Case {
        const char* name;
        double gap_from, gap_to;  // frames in [from, to) show a fist
        double starts;
    };
    // Gap of 140 ms: fist frames 100 to 240, the pose is back at 250 and the count from 0 still
    // ends at 400. Gap of 150 ms: fist frames 100 to 250, the pose is back at 260, the count
    // restarts there and pointing starts at 260 + 400 = 660.
    const std::vector<Case> cases{
        {"no gap", 0, 0, 400},
        {"gap of 140 ms", 100, 250, 400},
        {"gap of 150 ms", 100, 260, 660},
    };
    for (const auto& c : cases) {
        engine = Engine{};
        const auto steps = run(0, 1000, [&](double t) {
            return t >= c.gap_from && t < c.gap_to ? hand(poses::fist) : hand(poses::pointing);
        });
        EXPECT_EQ(first_in(steps, HandMode::Pointing), c.starts) << c.name;
    }
}

TEST_F(EngineTest, FirstMoveIsThePointerWhereItWas) {
    pointer = {0.3, 0.6};
    const auto steps = run(0, 400, hand(poses::pointing));
    // Pointing starts at 400 and its first move puts the pointer where it already was, so starting
    // to point never makes it jump.
    EXPECT_EQ(steps.back().actions, (Actions{MoveTo{0.3, 0.6}}));
    EXPECT_EQ(times_of<MoveTo>(steps), std::vector<double>{400});
}

TEST_F(EngineTest, PointingSurvivesALostPose500MsWithAHandAnd2000MsWithout) {
    struct Case {
        Scene during_loss;
        double ends;
        HandMode after;
        bool moves_meanwhile;
    };
    // With a fist seen, pointing ends 500 ms into the loss (1000 + 500 = 1500) and moves still
    // come; with nobody it lasts 2000 ms (3000) and nothing moves.
    const std::vector<Case> cases{
        {hand(poses::fist), 1500, HandMode::Hand, true},
        {nobody, 3000, HandMode::NoHand, false},
    };
    for (const auto& c : cases) {
        engine = Engine{};
        // Ends at 990 so pointing is well under way before the loss begins at 1000.
        run(0, 990, hand(poses::pointing));
        const auto steps = run(1000, 3500, c.during_loss);
        EXPECT_EQ(first_in(steps, c.after), c.ends);
        // The first frame of the loss is still Pointing: losing the pose does not end pointing at
        // once.
        EXPECT_EQ(steps.front().mode, HandMode::Pointing);
        EXPECT_EQ(!times_of<MoveTo>(steps).empty(), c.moves_meanwhile);
        EXPECT_FALSE(engine.pointing);
    }
}

// ---- Application switcher ----------------------------------------------------------

TEST_F(EngineTest, OpenHandOpensTheSwitcherAfter450MsWithNothingElse) {
    const auto steps = run(0, 600, hand(poses::open_hand));
    EXPECT_EQ(times_of<SwitchOpen>(steps), std::vector<double>{450});
    // Frames start at 0 and are 10 ms apart, so index 45 is t = 450 and index 44 is t = 440, the
    // last frame before the opening.
    EXPECT_EQ(steps[45].actions, (Actions{SwitchOpen{}}));
    EXPECT_EQ(first_in(steps, HandMode::Switching), 450);
    EXPECT_EQ(steps[44].mode, HandMode::Hand);
}

TEST_F(EngineTest, FistPicksAfter150MsAndLosingTheHandCancelsAfter600Ms) {
    struct Case {
        const char* name;
        Script after_open;  // from 500 on
        double ends;
        Action action;
        HandMode mode;  // in the frame that ends the switcher
    };
    // Fist from 500: a pick 150 ms later at 650. An open hand at 600 breaks the fist, which counts
    // again from 610, giving 760. No hand: cancel 600 ms after 500, at 1100. A fist at 1000,
    // before those 600 ms are up, picks 150 ms later at 1150.
    const std::vector<Case> cases{
        {"fist", [](double) { return hand(poses::fist); }, 650, SwitchPick{}, HandMode::Hand},
        {"fist, interrupted",
         [](double t) { return t == 600 ? hand(poses::open_hand) : hand(poses::fist); }, 760, SwitchPick{},
         HandMode::Hand},
        {"no hand", [](double) { return nobody; }, 1100, SwitchCancel{}, HandMode::NoHand},
        {"no hand, then a fist",
         [](double t) { return t < 1000 ? nobody : hand(poses::fist); }, 1150, SwitchPick{}, HandMode::Hand},
    };
    for (const auto& c : cases) {
        engine = Engine{};
        // The switcher opens at 450, so it is open when the scripted part starts at 500.
        run(0, 490, hand(poses::open_hand));
        const auto steps = run(500, 2000, c.after_open);
        // No action is expected before the switcher ends, so the first frame with any action is
        // the one that ends it.
        const auto end = std::find_if(steps.begin(), steps.end(), [](const Step& s) { return !s.actions.empty(); });
        ASSERT_NE(end, steps.end()) << c.name;
        EXPECT_EQ(end->t, c.ends) << c.name;
        EXPECT_EQ(end->actions, (Actions{c.action})) << c.name;
        EXPECT_EQ(end->mode, c.mode) << c.name;
    }
}

TEST_F(EngineTest, CoolDownOf800MsDelaysTheNextOpening) {
    run(0, 450, hand(poses::open_hand));                      // opens at 450
    // The opening at 450 is followed by 600 ms without a hand from 460, giving a cancel at 1060;
    // 800 ms of cool-down then run to 1860.
    auto steps = run(460, 1200, nobody);                      // cancels at 1060, cool-down until 1860
    EXPECT_EQ(times_of<SwitchCancel>(steps), std::vector<double>{1060});
    steps = run(1210, 2500, hand(poses::open_hand));          // the count starts at 1860
    // The 450 ms count starts when the cool-down ends: 1860 + 450 = 2310.
    EXPECT_EQ(times_of<SwitchOpen>(steps), std::vector<double>{2310});
}

TEST_F(EngineTest, SwitcherStepsFollowTheFilteredCentreInPalmsOfTheOpening) {
    const Placement start{.x = 0.5, .palm = 0.2};
    // Centre x as the engine itself measures the opening hand, in k-scaled units; the hold offsets
    // are taken from it.
    const double x0 = geometry(test::make_hand(poses::open_hand, {.x = 0.5, .palm = 0.2, .aspect = k}), k)->center.x;

    // Each hold keeps the hand still long enough for the filter to settle, at an offset
    // of the centre (k-scaled) from the opening's, and makes one step or none (0).
    struct Case {
        const char* name;
        std::vector<std::pair<double, int>> holds;
    };
    // Offsets lie 0.0001 each side of a threshold. Moving to -0.1751 makes a forward step and
    // -0.1749 makes none; a second forward step comes only at -0.3151. After one forward step, a
    // step back comes only past +0.0351, and with no step first, only past +0.1751.
    const std::vector<Case> cases{
        {"forward twice", {{-0.1749, 0}, {-0.1751, 1}, {-0.3149, 0}, {-0.3151, 1}}},
        {"forward and back", {{-0.1751, 1}, {0.0349, 0}, {0.0351, -1}}},
        {"back", {{0.1749, 0}, {0.1751, -1}}},
    };
    for (const auto& c : cases) {
        engine = Engine{};
        double t = 0;
        run(t, 450, hand(poses::open_hand, start));
        // The offsets are measured from the opening's centre, so the switcher must already be open
        // at 450.
        ASSERT_TRUE(std::holds_alternative<Open>(engine.switcher));
        t = 460;
        for (const auto& [offset, step] : c.holds) {
            Placement place = start;
            // Dividing by k turns the k-scaled centre back into a picture fraction for
            // Placement.x.
            place.x = (x0 + offset) / k;
            const auto steps = run(t, t + 2000, hand(poses::open_hand, place));
            // The next hold starts one frame after this hold's last frame, at t + 2000.
            t += 2010;
            std::vector<int> made;
            for (const Step& s : steps) {
                // std::get throws if any other action shows up during a hold, which fails the
                // test.
                for (const Action& a : s.actions) made.push_back(std::get<SwitchStep>(a).n);
            }
            EXPECT_EQ(made, step ? std::vector<int>{step} : std::vector<int>{}) << c.name << " at " << offset;
        }
    }
}

TEST_F(EngineTest, AtMostOneStepPer150Ms) {
    run(0, 450, hand(poses::open_hand, {.palm = 0.2}));
    // Moving by 1/k of the picture is 1.0 in k-scaled units, far beyond any step threshold, so the
    // engine keeps stepping and only the 150 ms limit spaces the steps out.
    const auto steps = run(460, 2000, hand(poses::open_hand, {.x = 0.5 - 1.0 / k, .palm = 0.2}));
    const auto times = times_of<SwitchStep>(steps);
    ASSERT_GE(times.size(), 3U);
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 150);
    // engine.steps must equal the number of SwitchStep actions emitted.
    EXPECT_EQ(engine.steps, static_cast<int>(times.size()));
}

TEST_F(EngineTest, OnlyTheFirstMeasurableHandDrivesTheSwitcherButAllHandsTap) {
    const Hand too_small{};  // every landmark at the origin
    const Hand open = test::make_hand(poses::open_hand, {.aspect = k});
    const Hand fist = test::make_hand(poses::fist, {.aspect = k});
    // The landmark-free hand is passed over, so the open hand behind it opens the switcher at the
    // usual 450.
    auto steps = run(0, 500, Scene{{too_small, open}});
    EXPECT_EQ(times_of<SwitchOpen>(steps), std::vector<double>{450});

    engine = Engine{};
    // A fist first in the list is measurable, so it drives the switcher and the open hand after it
    // never opens it.
    steps = run(0, 500, Scene{{fist, open}});
    EXPECT_TRUE(times_of<SwitchOpen>(steps).empty());

    engine = Engine{};
    steps = run(0, 500, Scene{{fist, test::make_hand(poses::tap_middle, {.aspect = k})}});
    // The second hand still taps: a right click at 70, the same time a lone tapping hand gives.
    EXPECT_EQ(times_of<RightClick>(steps), std::vector<double>{70});
}

// ---- Taps --------------------------------------------------------------------------

TEST_F(EngineTest, TapsClickOrStepSlidesButNotWhileTheSwitcherIsOpen) {
    struct Case {
        Scene scene;
        std::optional<Action> tap;
    };
    // Index tap clicks and middle tap right-clicks; in a slideshow they give Next and Prev. With
    // the middle finger folded, the index tap counts for nothing.
    const std::vector<Case> cases{
        {hand(poses::tap_index), Click{}},
        {hand(poses::tap_middle), RightClick{}},
        {slideshow(poses::tap_index), Next{}},
        {slideshow(poses::tap_middle), Prev{}},
        {hand(poses::tap_index_middle_folded), std::nullopt},
    };
    for (const auto& c : cases) {
        engine = Engine{};
        const auto steps = run(0, 1000, c.scene);
        std::vector<Step> with_actions;
        std::copy_if(steps.begin(), steps.end(), std::back_inserter(with_actions),
                     [](const Step& s) { return !s.actions.empty(); });
        if (c.tap) {
            ASSERT_EQ(with_actions.size(), 1U) << to_string(*c.tap);
            // The only action of the run comes at 70 ms; the tap pose is held to 1000 and makes no
            // second action.
            EXPECT_EQ(with_actions[0].t, 70);
            EXPECT_EQ(with_actions[0].actions, (Actions{*c.tap}));
        } else {
            EXPECT_TRUE(with_actions.empty());
        }
    }

    engine = Engine{};
    // The switcher opens at 450; tapping from 460 on must not click, and no tap state is kept
    // while it is open.
    run(0, 450, hand(poses::open_hand));
    const auto steps = run(460, 1000, hand(poses::tap_index));
    EXPECT_TRUE(times_of<Click>(steps).empty());
    EXPECT_TRUE(engine.taps.hands.empty());
}

TEST_F(EngineTest, TouchWhilePointingHoldsThePointerAndResumesFromTheSameAnchor) {
    run(0, 590, hand(poses::pointing_bent));
    ASSERT_TRUE(engine.pointing);
    // The anchor is copied so that it can be compared after the touch.
    const Anchor before = *engine.anchor;

    const auto touch = run(600, 700, hand(poses::pointing_tap_index));
    // The touch begins at 600 and clicks 70 ms later, as a tap does without pointing.
    EXPECT_EQ(times_of<Click>(touch), std::vector<double>{670});
    EXPECT_TRUE(times_of<MoveTo>(touch).empty());
    // The touch holds the pointer yet pointing goes on.
    EXPECT_EQ(touch.back().mode, HandMode::Pointing);

    // The first frame after the touch moves at once, and the anchor's hand_x and cursor_x are
    // those from before the touch.
    const auto after = run(710, 710, hand(poses::pointing_bent));
    EXPECT_EQ(times_of<MoveTo>(after), std::vector<double>{710});
    EXPECT_EQ(engine.anchor->hand_x, before.hand_x);
    EXPECT_EQ(engine.anchor->cursor_x, before.cursor_x);
}

// ---- Slideshow ---------------------------------------------------------------------

TEST_F(EngineTest, DuringASlideshowPointingNeedsATuckedThumb) {
    struct Case {
        Scene scene;
        std::optional<double> starts;
    };
    // Without a slideshow either thumb pose starts pointing at 400; with one, only the tucked
    // thumb does.
    const std::vector<Case> cases{
        {hand(poses::pointing), 400},
        {hand(poses::pointing_tucked), 400},
        {slideshow(poses::pointing), std::nullopt},
        {slideshow(poses::pointing_tucked), 400},
    };
    for (const auto& c : cases) {
        engine = Engine{};
        EXPECT_EQ(first_in(run(0, 1000, c.scene), HandMode::Pointing), c.starts);
    }
}

TEST_F(EngineTest, DuringASlideshowNoTapCountsWhilePointing) {
    for (const bool playing : {false, true}) {
        engine = Engine{};
        // Pointing needs a tucked thumb during a slideshow; the tap pose loses the pose
        // for less than 500 ms, so pointing goes on.
        run(0, 500, hand(poses::pointing_tucked, {}, playing));
        ASSERT_TRUE(engine.pointing);
        const auto steps = run(510, 700, hand(poses::pointing_tap_index, {}, playing));
        // Outside a slideshow the touch clicks once; during one it neither clicks nor steps
        // slides.
        EXPECT_EQ(times_of<Click>(steps).size(), playing ? 0U : 1U);
        EXPECT_TRUE(times_of<Next>(steps).empty());
    }
}

TEST_F(EngineTest, DuringASlideshowALetGoTouchDoesNotHoldThePointer) {
    // The thumb touches the index tip in one frame and is let go at once.
    struct Case {
        const char* name;
        Script script;
        std::size_t moves;  // frames from 400 to 600 that move the pointer
    };
    // Frames 400 to 600 are 21 frames: 21 moves means no frame held the pointer, 20 means exactly
    // one did.
    const Case cases[] = {
        // A gap in the entry pose too short to restart its count: pointing begins at 400.
        {"touch just before pointing begins",
         [](double t) { return slideshow(t == 390 ? poses::pointing_tap_index : poses::pointing_tucked); }, 21},
        // Pointing from 400; the touch at 490 holds the pointer, the slideshow starts at 500.
        {"touch just before the slideshow starts",
         [](double t) { return t == 490 ? hand(poses::pointing_tap_index) : hand(poses::pointing_tucked, {}, t >= 500); },
         20},
    };
    for (const Case& c : cases) {
        engine = Engine{};
        const auto steps = run(0, 600, c.script);
        EXPECT_EQ(first_in(steps, HandMode::Pointing), 400) << c.name;
        const auto moves = times_of<MoveTo>(steps);
        ASSERT_FALSE(moves.empty()) << c.name;
        EXPECT_EQ(moves.front(), 400) << c.name;
        EXPECT_EQ(moves.back(), 600) << c.name;
        EXPECT_EQ(moves.size(), c.moves) << c.name;
        EXPECT_TRUE(times_of<Next>(steps).empty()) << c.name;
    }
}

TEST_F(EngineTest, DuringASlideshowAnIdleSwitcherKeepsItsCountButNeverOpens) {
    // Open hand from 0; slideshow frames from 200 to 1000; the first frame without the
    // slideshow opens the switcher at once, the count having begun at 0.
    auto steps = run(0, 1100, [](double t) { return hand(poses::open_hand, {}, t >= 200 && t <= 1000); });
    EXPECT_EQ(times_of<SwitchOpen>(steps), std::vector<double>{1010});

    // Counting only during the slideshow never starts the count.
    engine = Engine{};
    steps = run(0, 1600, [](double t) { return hand(poses::open_hand, {}, t <= 1000); });
    // The slideshow flag is on from 0 to 1000, so the count starts at 1010 and ends 450 ms later,
    // at 1460.
    EXPECT_EQ(times_of<SwitchOpen>(steps), std::vector<double>{1460});
}

TEST_F(EngineTest, DuringASlideshowAnOpenSwitcherGoesOnWorking) {
    run(0, 450, hand(poses::open_hand));
    // The switcher opened at 450; a fist from 460, during a slideshow, still picks 150 ms later,
    // at 610.
    const auto steps = run(460, 700, slideshow(poses::fist));
    EXPECT_EQ(times_of<SwitchPick>(steps), std::vector<double>{610});
}

// ---- Pointer mapping ---------------------------------------------------------------

TEST_F(EngineTest, AHandWithAnInfiniteLandmarkNeverReachesThePointer) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    for (const std::size_t coordinate : {std::size_t{0}, std::size_t{9 * 3 + 1}}) {  // wrist x, middle knuckle y
        engine = Engine{};
        pointer = {0.5, 0.5};
        run(0, 400, hand(poses::pointing));
        ASSERT_TRUE(engine.pointing);
        Scene broken = hand(poses::pointing);
        // Only one landmark coordinate is set to infinity, in this single frame at 410.
        broken.hands[0].xyz[coordinate] = inf;
        auto steps = run(410, 410, broken);
        // The broken frame does not end pointing.
        EXPECT_EQ(steps.back().mode, HandMode::Pointing);
        // The hand then moves towards smaller camera x: the pointer goes right.
        const auto later = run(420, 900, hand(poses::pointing, {.x = 0.4}));
        steps.insert(steps.end(), later.begin(), later.end());
        for (const Step& s : steps) {
            for (const Action& a : s.actions) {
                const auto* move = std::get_if<MoveTo>(&a);
                ASSERT_NE(move, nullptr);
                // Every action must be a MoveTo with both coordinates inside the display.
                EXPECT_TRUE(move->x >= 0 && move->x <= 1 && move->y >= 0 && move->y <= 1)
                    << "at " << s.t << ": " << move->x << ", " << move->y;
            }
        }
        // The pointer starts at 0.5, so x above 0.6 shows that moves after the broken frame still
        // follow the hand; y must stay where it was.
        EXPECT_GT(pointer.x, 0.6) << coordinate;
        EXPECT_NEAR(pointer.y, 0.5, 1e-9) << coordinate;
    }
}

TEST_F(EngineTest, PointerFollowsTheHandAcrossThreePalmsAndStopsAtTheEdges) {
    // Palm 0.2: three palms (0.6) of hand movement cross the display's width, 0.6 / (16/9)
    // its height. Each hold moves the hand centre by (dx, dy) from where pointing began
    // (x k-scaled) and ends with the pointer at (px, py).
    struct Hold {
        double dx, dy, px, py;
    };
    struct Case {
        const char* name;
        std::vector<Hold> holds;
    };
    // Hand travel that crosses the display's height, taking the display as 16:9: 0.6 / (16/9) =
    // 0.3375.
    const double down = 0.6 / (16.0 / 9.0);
    // Inside: dx -0.12 is 0.2 of the width, so x goes from 0.3 to 0.5 (the hand moves left, the
    // pointer right). Right edge: dx -0.5 would reach 0.3 + 0.833 and stops at 1; coming back to
    // -0.44 already reads 0.9, so hitting the edge shifts the mapping rather than leaving the
    // overshoot to be made up first.
    const std::vector<Case> cases{
        {"inside", {{-0.12, 0, 0.5, 0.6}, {0.06, 0.05, 0.2, 0.6 + 0.05 / down}}},
        {"right edge and back", {{-0.5, 0, 1, 0.6}, {-0.44, 0, 0.9, 0.6}}},
        {"left edge and back", {{0.4, 0, 0, 0.6}, {0.34, 0, 0.1, 0.6}}},
        {"top edge and back", {{0, -0.3, 0.3, 0}, {0, -0.3 + down * 0.1, 0.3, 0.1}}},
        {"bottom edge and back", {{0, 0.3, 0.3, 1}, {0, 0.3 - down * 0.1, 0.3, 0.9}}},
    };
    for (const auto& c : cases) {
        engine = Engine{};
        // Every case starts from the same pointer, so the expected positions can be worked out
        // from (0.3, 0.6).
        pointer = {0.3, 0.6};
        const Placement start{.x = 0.5, .y = 0.5, .palm = 0.2};
        run(0, 400, hand(poses::pointing, start));
        double t = 410;
        for (const auto& h : c.holds) {
            Placement place = start;
            // dx is in k-scaled units and Placement.x is a picture fraction, hence the division by
            // k.
            place.x += h.dx / k;
            place.y += h.dy;
            // Each hold lasts 3000 ms so the smoothing settles, which allows a 1e-5 tolerance.
            run(t, t + 3000, hand(poses::pointing, place));
            t += 3010;
            EXPECT_NEAR(pointer.x, h.px, 1e-5) << c.name << " " << h.dx << "," << h.dy;
            EXPECT_NEAR(pointer.y, h.py, 1e-5) << c.name << " " << h.dx << "," << h.dy;
        }
    }
}

TEST(OneEuro, SmoothsAgainstThePreviousOutput) {
    OneEuro f;
    EXPECT_EQ(f.apply(0, 0), 0);  // the first sample passes
    EXPECT_DOUBLE_EQ(f.apply(1, 100), 0.44520637150274234);
    EXPECT_DOUBLE_EQ(f.apply(1, 200), 0.6935964400231605);
    EXPECT_DOUBLE_EQ(f.apply(0.5, 200), 0.6920692610332626);  // no time passed: 1 ms counts
    EXPECT_DOUBLE_EQ(f.dx, 3.2735514055609705);

    f.clear();
    // After clear the next sample passes unchanged, as the first sample did.
    EXPECT_EQ(f.apply(0.25, 300), 0.25);
    EXPECT_EQ(f.dx, 0);
}

// ---- Reset -------------------------------------------------------------------------

TEST_F(EngineTest, ResetCancelsAnOpenSwitcherAndKeepsTheScreenAspect) {
    struct Case {
        const char* name;
        Script before;
        double until;
        std::optional<Action> result;
    };
    // An open switcher and one closing on a fist (the pick would come at 610) both cancel on
    // reset. Pointing with a touch leaves nothing to cancel.
    const std::vector<Case> cases{
        {"open", [](double) { return hand(poses::open_hand); }, 460, SwitchCancel{}},
        {"closing", [](double t) { return t < 460 ? hand(poses::open_hand) : hand(poses::fist); }, 500,
         SwitchCancel{}},
        {"pointing and touching", [](double t) { return t < 450 ? hand(poses::pointing_bent) : hand(poses::tap_index); },
         600, std::nullopt},
    };
    for (const auto& c : cases) {
        engine = Engine{};
        // Set before the run, so reset can be seen to keep it.
        engine.screen_aspect = 1.6;
        run(0, c.until, c.before);
        EXPECT_EQ(engine.reset(), c.result) << c.name;
        EXPECT_EQ(engine.screen_aspect, 1.6);
        EXPECT_EQ(engine.mode, HandMode::NoHand);
        EXPECT_FALSE(engine.pointing || engine.anchor || engine.pose_since || engine.filter_x.prev);
        EXPECT_EQ(std::get<Idle>(engine.switcher), Idle{});
        EXPECT_TRUE(engine.taps.hands.empty());
        EXPECT_EQ(engine.taps.ready_at, 0);
        // A second reset finds nothing to cancel and returns nullopt.
        EXPECT_EQ(engine.reset(), std::nullopt);
    }
}

TEST_F(EngineTest, NoHandIsNoHand) {
    const auto steps = run(0, 100, nobody);
    // Every frame with no hand emits nothing and stays in NoHand.
    EXPECT_TRUE(std::all_of(steps.begin(), steps.end(),
                            [](const Step& s) { return s.actions.empty() && s.mode == HandMode::NoHand; }));
}

}  // namespace
