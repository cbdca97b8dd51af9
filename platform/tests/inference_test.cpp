// The inference engine on small graphs made by inference_cases.py: what it translates is
// checked against OpenCV DNN (or against values computed here where OpenCV 4.6 cannot load
// the graph), what it cannot run exactly is refused, and corrupt bytes are refused.
#include "inference/executor.h"
#include "inference/kernels.h"
#include "inference/onnx_reader.h"
#include "platform/inference.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace inference = platform::inference;

namespace {

const std::string kCases = KV_INFERENCE_CASES_DIR;

std::vector<std::uint8_t> read_file(const std::string& name) {
    std::ifstream f(kCases + "/" + name, std::ios::binary);
    EXPECT_TRUE(f) << "cannot open " << name;
    return {std::istreambuf_iterator<char>(f), {}};
}

std::vector<float> random_values(std::size_t n, unsigned seed, float lo, float hi) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(lo, hi);
    std::vector<float> v(n);
    for (float& x : v) x = u(rng);
    return v;
}

// Largest |a - b| / (1 + |b|); NaN counts as infinitely far.
double rel_err(std::span<const float> a, std::span<const float> b) {
    double e = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double d = std::fabs(double(a[i]) - b[i]) / (1.0 + std::fabs(double(b[i])));
        e = std::max(e, std::isnan(d) ? INFINITY : d);
    }
    return e;
}

std::shared_ptr<const inference::Model> load(const std::string& name, unsigned threads = 1) {
    auto m = inference::Model::load(read_file(name), {.threads = threads});
    EXPECT_TRUE(m.has_value()) << name << ": " << (m ? "" : m.error());
    return m ? *m : nullptr;
}

TEST(InferenceEngine, MixedGraphMatchesOpenCv) {
    const auto bytes = read_file("mixed.onnx");
    // What the translation did: the NCHW input and one NCHW output are laid out in C++,
    // the two heads write straight into their slices of the concatenated output.
    const auto plan = inference::Model::Plan::build(inference::onnx::parse(bytes), 1);
    EXPECT_EQ(plan->stats.input_transposes, 1);
    EXPECT_EQ(plan->stats.output_transposes, 1);
    EXPECT_EQ(plan->stats.concat_parts, 2);
    EXPECT_EQ(plan->stats.reshape_copies, 0);

    for (unsigned threads : {1u, 3u}) {
        auto model = load("mixed.onnx", threads);
        ASSERT_TRUE(model);
        ASSERT_EQ(model->input().shape, (std::vector<std::int64_t>{1, 4, 10, 12}));
        cv::dnn::Net net = cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        std::vector<std::string> names;
        for (const auto& o : model->outputs()) names.push_back(o.name);
        ASSERT_EQ(names, (std::vector<std::string>{"nchw_out", "gemm_out", "concat_out"}));
        for (unsigned seed : {21u, 22u}) {  // a second input must not meet stale data
            std::vector<float> x = random_values(model->input().count, seed, -1, 1);
            const int dims[] = {1, 4, 10, 12};
            net.setInput(cv::Mat(4, dims, CV_32F, x.data()));
            std::vector<cv::Mat> ref;
            net.forward(ref, names);
            auto out = model->run(x);
            ASSERT_TRUE(out.has_value()) << out.error();
            ASSERT_EQ(out->size(), 3u);
            for (std::size_t k = 0; k < names.size(); ++k) {
                SCOPED_TRACE(names[k] + " with " + std::to_string(threads) + " threads");
                EXPECT_EQ((*out)[k].shape(), model->outputs()[k].shape);
                ASSERT_EQ(ref[k].total(), (*out)[k].values().size());
                EXPECT_LT(rel_err((*out)[k].values(), {ref[k].ptr<float>(), ref[k].total()}), 1e-4);
            }
        }
    }
}

// The engine's own kernels take the convolutions and fold in what follows them only where
// that keeps the graph's meaning; on two threads they give what OpenCV gives and, since
// they add in XNNPACK's order, exactly what XNNPACK gives. So they do when the first
// convolution is computed into the depthwise one after it, one output row at a time
// (its output is far below the size where the engine does so on its own).
TEST(InferenceEngine, OwnKernelsFoldWhatTheyMayAndGiveXnnpacksValues) {
    const auto bytes = read_file("blocks.onnx");
    const auto graph = inference::onnx::parse(bytes);
    const auto own = inference::Model::Plan::build(graph, 2);
    const auto expanded = inference::Model::Plan::build(graph, 2, true, {.expand_from = 0, .expanded_band = 1});
    const auto xnn = inference::Model::Plan::build(graph, 1, false);
    if (inference::kernels::available()) {
        EXPECT_EQ(own->stats.native_convolutions, 8);
        EXPECT_EQ(own->stats.fused_adds, 2);
        EXPECT_EQ(own->stats.fused_prelus, 1);
        EXPECT_EQ(own->stats.expanded_depthwise, 0);
        EXPECT_EQ(expanded->stats.native_convolutions, 8);
        EXPECT_EQ(expanded->stats.expanded_depthwise, 1);
    }
    EXPECT_EQ(xnn->stats.native_convolutions, 0);
    cv::dnn::Net net = cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    for (unsigned seed : {31u, 32u}) {
        std::vector<float> x = random_values(own->in_info.count, seed, -1, 1);
        const int dims[] = {1, 9, 11, 24};
        net.setInput(cv::Mat(4, dims, CV_32F, x.data()));
        const cv::Mat ref = net.forward();
        own->run(x);
        expanded->run(x);
        xnn->run(x);
        const std::size_t n = own->out_info[0].count;
        ASSERT_EQ(ref.total(), n);
        EXPECT_LT(rel_err({own->output(0), n}, {ref.ptr<float>(), n}), 1e-4);
        EXPECT_TRUE(std::equal(own->output(0), own->output(0) + n, xnn->output(0)));
        EXPECT_TRUE(std::equal(expanded->output(0), expanded->output(0) + n, xnn->output(0)));
    }
}

// A convolution whose output is read only as another's residual has no depthwise
// convolution to be computed into, whatever its size.
TEST(InferenceEngine, AConvolutionReadOnlyAsAResidualStaysATensor) {
    const auto bytes = read_file("residual_only.onnx");
    const auto plan =
        inference::Model::Plan::build(inference::onnx::parse(bytes), 2, true, {.expand_from = 0, .expanded_band = 1});
    EXPECT_EQ(plan->stats.expanded_depthwise, 0);
    if (inference::kernels::available()) {
        EXPECT_EQ(plan->stats.fused_adds, 1);
    }
    cv::dnn::Net net = cv::dnn::readNetFromONNX(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::vector<float> x = random_values(plan->in_info.count, 41, -1, 1);
    const int dims[] = {1, 6, 7, 16};
    net.setInput(cv::Mat(4, dims, CV_32F, x.data()));
    const cv::Mat ref = net.forward();
    plan->run(x);
    const std::size_t n = plan->out_info[0].count;
    ASSERT_EQ(ref.total(), n);
    EXPECT_LT(rel_err({plan->output(0), n}, {ref.ptr<float>(), n}), 1e-4);
}

TEST(InferenceEngine, ClipWithBoundInputsClamps) {
    auto model = load("clip11.onnx");
    ASSERT_TRUE(model);
    const std::vector<float> x = random_values(model->input().count, 4, -2, 2);
    auto out = model->run(x);
    ASSERT_TRUE(out.has_value()) << out.error();
    const auto y = (*out)[0].values();
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(y[i], std::clamp(x[i], -0.5f, 0.7f)) << i;
}

TEST(InferenceEngine, GemmWithoutTransposeAppliesAlphaAndBeta) {
    const auto bytes = read_file("gemm.onnx");
    const auto graph = inference::onnx::parse(bytes);
    const std::vector<float>& B = graph.graph.initializers.at(0).f;  // [10, 5]
    const std::vector<float>& C = graph.graph.initializers.at(1).f;  // [5]
    auto model = load("gemm.onnx");
    ASSERT_TRUE(model);
    const std::vector<float> x = random_values(20, 8, -1, 1);
    auto t = inference::Tensor::from({2, 10}, x);
    ASSERT_TRUE(t.has_value());
    auto out = model->run(*t);
    ASSERT_TRUE(out.has_value()) << out.error();
    for (int r = 0; r < 2; ++r)
        for (int o = 0; o < 5; ++o) {
            double want = 2.0 * C[o];
            for (int k = 0; k < 10; ++k) want += 0.5 * x[r * 10 + k] * B[k * 5 + o];
            EXPECT_NEAR((*out)[0].values()[r * 5 + o], want, 1e-5 * (1 + std::fabs(want))) << r << "," << o;
        }
}

TEST(InferenceEngine, ReadsConstantsOfEveryStoredForm) {
    auto model = load("constants.onnx");
    ASSERT_TRUE(model);
    const std::vector<float> x = {0.0f, 1.0f, -1.0f, 0.5f};
    auto out = model->run(x);
    ASSERT_TRUE(out.has_value()) << out.error();
    const struct {
        const char* type;
        std::vector<float> values;
    } cases[] = {
        {"float", {1.5f, -2.0f, 3.25f, 1e-3f}},    {"float16", {0.5f, -0.25f, 2.0f, 1024.0f}},
        {"double", {0.125f, -8.0f, 1e6f, -3.5f}}, {"int32", {-1, -2, 3, 70000}},
        {"int64", {10, -20, 30, -40}},
    };
    std::size_t k = 0;
    for (const auto& c : cases)
        for (const char* form : {"raw", "typed"}) {
            ASSERT_LT(k, out->size());
            EXPECT_EQ(model->outputs()[k].name, std::string("y_") + c.type + "_" + form);
            for (std::size_t i = 0; i < 4; ++i)
                EXPECT_EQ((*out)[k].values()[i], x[i] + c.values[i]) << c.type << " " << form << " [" << i << "]";
            ++k;
        }
}

TEST(InferenceEngine, RefusesGraphsItCannotRunExactly) {
    const struct {
        const char* file;
        const char* why;
    } cases[] = {
        {"reject_flatten_nchw.onnx", "NHWC memory order"},
        {"reject_concat_inner.onnx", "input not in row-major order"},
        {"reject_concat_consumed.onnx", "input must be an activation"},
        {"reject_resize_nearest.onnx", "mode 'nearest'"},
    };
    for (const auto& c : cases) {
        auto m = inference::Model::load(read_file(c.file));
        ASSERT_FALSE(m.has_value()) << c.file << " loaded";
        EXPECT_NE(m.error().find(c.why), std::string::npos) << c.file << ": " << m.error();
    }
}

TEST(InferenceEngine, RefusesTruncatedAndCorruptBytes) {
    const auto bytes = read_file("mixed.onnx");
    ASSERT_GT(bytes.size(), 100u);
    for (std::size_t cut : {std::size_t(0), std::size_t(1), bytes.size() / 7, bytes.size() / 2, bytes.size() - 3,
                            bytes.size() - 1}) {
        auto m = inference::Model::load(std::span(bytes).first(cut));
        EXPECT_FALSE(m.has_value()) << "truncated at " << cut << " of " << bytes.size() << " accepted";
    }
    std::mt19937 rng(3);
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<std::uint8_t> junk(64 + rng() % 8192);
        for (auto& b : junk) b = std::uint8_t(rng());
        EXPECT_FALSE(inference::Model::load(junk).has_value()) << "random bytes accepted";
    }
    // A few changed bytes may still make a valid model; whatever they make, loading it
    // gives a model or an error, and neither reads nor allocates out of bounds.
    int refused = 0;
    for (int trial = 0; trial < 300; ++trial) {
        std::vector<std::uint8_t> changed = bytes;
        for (int k = 0; k < 1 + trial % 4; ++k) changed[rng() % changed.size()] = std::uint8_t(rng());
        refused += !inference::Model::load(changed, {.threads = 1}).has_value();
    }
    EXPECT_GT(refused, 0);
}

TEST(InferenceEngine, WrongInputsAreErrors) {
    auto model = load("clip11.onnx");
    ASSERT_TRUE(model);
    const std::vector<float> short_input(model->input().count - 1, 0.0f);
    auto r = model->run(short_input);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "inference: 59 input values, the model takes 60");

    auto wrong_shape = inference::Tensor::from({1, 3, 5, 4}, std::vector<float>(60, 0.0f));
    ASSERT_TRUE(wrong_shape.has_value());
    r = model->run(*wrong_shape);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "inference: input shape [1,3,5,4], the model takes [1,3,4,5]");

    auto bad = inference::Tensor::from({2, 3}, std::vector<float>(5, 0.0f));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "inference: 5 values do not fill shape [2,3]");
    EXPECT_FALSE(inference::Tensor::from({-1}, {}).has_value());
}

TEST(InferenceEngine, OverlappingRunsOfOneModelFailInsteadOfMixingTheirData) {
    auto model = load("clip11.onnx");
    ASSERT_TRUE(model);
    std::atomic<int> busy{0}, wrong{0};
    auto hammer = [&](float value) {
        const std::vector<float> x(model->input().count, value);
        for (int i = 0; i < 2000; ++i) {
            auto out = model->run(x);
            if (!out) {
                busy += out.error() == "inference: the model is already running";
                wrong += out.error() != "inference: the model is already running";
            } else if (!std::ranges::all_of((*out)[0].values(), [&](float y) { return y == std::clamp(value, -0.5f, 0.7f); })) {
                ++wrong;
            }
        }
    };
    std::thread a(hammer, 0.25f), b(hammer, -0.25f);
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);
    RecordProperty("refused_overlaps", busy.load());
}

TEST(InferenceEngine, ThreadCountDefaultsToOneAndZeroMeansOne) {
    EXPECT_EQ(inference::Options{}.threads, 1u);
    auto zero = inference::Model::load(read_file("clip11.onnx"), {.threads = 0});
    ASSERT_TRUE(zero.has_value());
    EXPECT_EQ((*zero)->threads(), 1u);
}

}  // namespace
