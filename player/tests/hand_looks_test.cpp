#include "kv_player/camera/hand_looks.h"

#include <gtest/gtest.h>

namespace {

using namespace kv_player::camera;

TEST(HandLooksPacing, RestKeepsRateAndProcessorShare) {
    struct Case {
        const char* mode;
        bool slow;
        double step_ms, delay_ms;
        double rest_ms;
    };
    for (const Case& c : {
             Case{"normal", false, 5, 0, 1000.0 / 30 - 5},   // the rate decides: 30 a second
             Case{"low", false, 20, 0, 1000.0 / 15 - 20},    // 15 a second beats 35 %
             Case{"high", false, 40, 0, 40 / 0.9 - 40},      // 90 % of a processor
             Case{"normal", false, 100, 0, 100 / 0.6 - 100}, // 60 % of a processor
             Case{"", false, 5, 0, 1000.0 / 30 - 5},         // any other mode is normal
             Case{"normal", true, 5, 0, 1000.0 / 15 - 5},    // a slow device halves the rate
             Case{"low", true, 5, 0, 1000.0 / 10 - 5},
             Case{"normal", false, 5, 125, 120},             // a probe spacing wins
             Case{"normal", false, 300, 250, 200},
         }) {
        EXPECT_NEAR(rest_after(c.mode, c.slow, c.step_ms / 1000, c.delay_ms / 1000) * 1000, c.rest_ms, 1e-9)
            << c.mode << " " << c.step_ms;
    }
}

TEST(HandLooksPacing, FaceGateOverTime) {
    constexpr std::uint64_t applied = 1000;
    struct Case {
        std::uint64_t now_ms;
        std::optional<std::uint64_t> last_hand_ms;
        std::optional<std::uint64_t> gate_since;
        double step_ms;
        std::uint8_t gate;
        double probe_delay_ms;
    };
    const std::optional<std::uint64_t> never;
    for (const Case& c : {
             Case{5000, never, never, 10, 1, 0},              // not applied yet
             Case{1000, never, applied, 10, 1, 0},            // just applied: waiting
             Case{3999, never, applied, 10, 1, 0},
             Case{4000, never, applied, 10, 2, 125},          // after 3 s: probing
             Case{4000, never, applied, 60, 2, 180},          // three steps when longer
             Case{30999, never, applied, 10, 2, 125},
             Case{31000, never, applied, 10, 2, 250},         // 30 s without a hand
             Case{6000, 5000, applied, 10, 3, 0},             // a hand 1 s ago: following
             Case{6999, 5000, applied, 10, 3, 0},
             Case{7000, 5000, applied, 10, 2, 125},           // 2 s without: probing again
             Case{34999, 5000, applied, 10, 2, 125},          // 30 s counted from the hand
             Case{35000, 5000, applied, 10, 2, 250},
             Case{500, 900, applied, 10, 3, 0},               // a clock reading earlier counts as 0
         }) {
        EXPECT_EQ(face_gate(c.now_ms, c.last_hand_ms, c.gate_since), c.gate) << c.now_ms;
        EXPECT_EQ(probe_delay_ms(c.step_ms, c.now_ms, c.last_hand_ms, c.gate_since), c.probe_delay_ms) << c.now_ms;
    }
}

}  // namespace
