// The embedded models as the tests see them: the inputs and outputs the hand tracker and
// the face detector read, the two paths the engine runs them on, and how outputs are
// compared.
#pragma once

#include "kv_player/models.h"
#include "platform/inference.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace kv_player::testing {

namespace inference = platform::inference;

struct ModelCase {
    const char* name;  // file stem
    std::function<std::span<const std::uint8_t>()> bytes;
    std::string input;
    std::vector<std::int64_t> input_shape;
    std::vector<std::pair<std::string, std::vector<std::int64_t>>> outputs;
    bool channels_first;  // NCHW input in [-1, 1], else NHWC in [0, 1]
    const char* photo;
    cv::Rect crop;  // the part of the photo the model sees; empty: all of it
};

inline const std::vector<ModelCase>& model_cases() {
    using Outs = std::vector<std::pair<std::string, std::vector<std::int64_t>>>;
    static const Outs palm = {{"Identity", {1, 2016, 18}}, {"Identity_1", {1, 2016, 1}}};
    static const Outs landmarks = {
        {"Identity", {1, 63}}, {"Identity_1", {1, 1}}, {"Identity_2", {1, 1}}, {"Identity_3", {1, 63}}};
    static const std::vector<ModelCase> cases = {
        {"palm_detection_full", kv_player::models::palm_detection_full, "input_1", {1, 192, 192, 3}, palm, false,
         "hand.jpg", {}},
        {"palm_detection_lite", kv_player::models::palm_detection_lite, "input_1", {1, 192, 192, 3}, palm, false,
         "hand.jpg", {}},
        {"hand_landmark_full", kv_player::models::hand_landmark_full, "input_1", {1, 224, 224, 3}, landmarks, false,
         "hand.jpg", {0, 60, 300, 300}},
        {"hand_landmark_lite", kv_player::models::hand_landmark_lite, "input_1", {1, 224, 224, 3}, landmarks, false,
         "hand.jpg", {0, 60, 300, 300}},
        {"face_detection_short_range", kv_player::models::face_detection, "input", {1, 3, 128, 128},
         {{"regressors", {1, 896, 16}}, {"classificators", {1, 896, 1}}}, true, "face_obama480.jpg", {}},
    };
    return cases;
}

inline std::string case_name(const ::testing::TestParamInfo<std::size_t>& info) {
    return model_cases()[info.param].name;
}

// Where the engine runs a model's convolutions: on its own kernels, which it takes where
// the processor has AVX-512F (with FMA), or on XNNPACK, which runs them on every other
// processor. A check of a model's values is made on both.
enum class Path { OwnKernels, Xnnpack };

inline const char* path_name(Path path) { return path == Path::OwnKernels ? "own_kernels" : "xnnpack"; }
inline void PrintTo(Path path, std::ostream* out) { *out << path_name(path); }

// One model on one path. On a processor without AVX-512F the own-kernel case is skipped.
class ModelOnPath : public ::testing::TestWithParam<std::tuple<std::size_t, Path>> {
protected:
    void SetUp() override {
        if (path == Path::OwnKernels && !(__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma")))
            GTEST_SKIP() << "this processor has no AVX-512F: the engine's own kernels never run here; "
                            "XNNPACK, which runs in their place, is checked in the xnnpack case";
    }

    // The model with its convolutions on this case's path, which is checked to be the one
    // its runs take; null when it does not load.
    std::shared_ptr<const inference::Model> load(unsigned threads = 1) const {
        auto m = inference::Model::load(c.bytes(), {.threads = threads, .own_kernels = path == Path::OwnKernels});
        EXPECT_TRUE(m.has_value()) << (m ? "" : m.error());
        if (!m) return nullptr;
        if (path == Path::OwnKernels) {
            EXPECT_GT((*m)->own_kernel_convolutions(), 0);
        } else {
            EXPECT_EQ((*m)->own_kernel_convolutions(), 0);
        }
        return *m;
    }

    const ModelCase& c = model_cases()[std::get<0>(GetParam())];
    const Path path = std::get<1>(GetParam());
};

// Every model on both paths.
inline auto models_on_both_paths() {
    return ::testing::Combine(::testing::Range<std::size_t>(0, model_cases().size()),
                              ::testing::Values(Path::OwnKernels, Path::Xnnpack));
}

inline std::string model_on_path_name(const ::testing::TestParamInfo<std::tuple<std::size_t, Path>>& info) {
    const auto [model, path] = info.param;
    return std::string(model_cases()[model].name) + "_" + path_name(path);
}

// Largest |a - b| / (1 + |b|); NaN counts as infinitely far.
inline double rel_err(std::span<const float> a, std::span<const float> b) {
    double e = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = std::fabs(double(a[i]) - b[i]) / (1.0 + std::fabs(double(b[i])));
        e = std::max(e, std::isnan(d) ? INFINITY : d);
    }
    return e;
}

inline std::vector<inference::Tensor> run(const inference::Model& m, std::span<const float> input) {
    auto out = m.run(input);
    EXPECT_TRUE(out.has_value()) << out.error();
    return out ? std::move(*out) : std::vector<inference::Tensor>{};
}

}  // namespace kv_player::testing
