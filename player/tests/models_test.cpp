// The embedded models in the inference engine: their inputs and outputs are the ones the
// hand tracker and the face detector read, their outputs equal those of OpenCV DNN on the
// same graphs (an independent engine), the thread count changes nothing, and they find
// the hand and the face in the photos, on the engine's own kernels and on XNNPACK.
#include "model_cases.h"
#include "shared_data.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <random>

namespace fs = std::filesystem;
using namespace kv_player::testing;

namespace {

std::vector<float> random_input(const ModelCase& c, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(c.channels_first ? -1.0f : 0.0f, 1.0f);
    std::size_t n = 1;
    for (auto d : c.input_shape) n *= std::size_t(d);
    std::vector<float> v(n);
    for (float& x : v) x = u(rng);
    return v;
}

// The photo (or its crop) squeezed into the model's square input, in the model's layout
// and range; or why the photo cannot be read.
std::expected<std::vector<float>, std::string> photo_input(const ModelCase& c) {
    auto photo = kv_test::shared_data::photo(std::string("photos/") + c.photo);
    if (!photo) return std::unexpected(photo.error());
    cv::Mat im(int(photo->height), int(photo->width), CV_8UC3, photo->rgb.data());
    if (!c.crop.empty()) im = im(c.crop);
    const int size = int(c.input_shape[2]);
    cv::resize(im, im, cv::Size(size, size), 0, 0, cv::INTER_AREA);
    std::vector<float> v(std::size_t(size) * size * 3);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            for (int k = 0; k < 3; ++k) {
                const float p = im.at<cv::Vec3b>(y, x)[k];
                if (c.channels_first) v[(std::size_t(k) * size + y) * size + x] = p / 127.5f - 1.0f;
                else v[(std::size_t(y) * size + x) * 3 + k] = p / 255.0f;
            }
    return v;
}

std::vector<cv::Mat> opencv_outputs(const ModelCase& c, std::vector<float>& input) {
    cv::dnn::Net net = cv::dnn::readNetFromONNX(std::string(KV_OPENCV_MODELS_DIR) + "/" + c.name + ".onnx");
    std::vector<int> dims(c.input_shape.begin(), c.input_shape.end());
    net.setInput(cv::Mat(int(dims.size()), dims.data(), CV_32F, input.data()));
    std::vector<std::string> names;
    for (const auto& o : c.outputs) names.push_back(o.first);
    std::vector<cv::Mat> out;
    net.forward(out, names);
    return out;
}

class EmbeddedModel : public ::testing::TestWithParam<std::size_t> {
protected:
    const ModelCase& c = model_cases()[GetParam()];
};

TEST_P(EmbeddedModel, HasTheInputsAndOutputsTheTrackersRead) {
    auto m = inference::Model::load(c.bytes());
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ((*m)->input().name, c.input);
    EXPECT_EQ((*m)->input().shape, c.input_shape);
    ASSERT_EQ((*m)->outputs().size(), c.outputs.size());
    for (std::size_t k = 0; k < c.outputs.size(); ++k) {
        EXPECT_EQ((*m)->outputs()[k].name, c.outputs[k].first);
        EXPECT_EQ((*m)->outputs()[k].shape, c.outputs[k].second);
    }
}

INSTANTIATE_TEST_SUITE_P(Models, EmbeddedModel, ::testing::Range<std::size_t>(0, 5), case_name);

using EmbeddedModelOnPath = ModelOnPath;

TEST_P(EmbeddedModelOnPath, MatchesOpenCvAndGivesTheSameOutputsOnOneAndFourThreads) {
    const auto one = load(1);
    const auto four = load(4);
    ASSERT_TRUE(one && four);
    std::vector<std::pair<std::string, std::vector<float>>> inputs = {{"random 1", random_input(c, 11)},
                                                                      {"random 2", random_input(c, 12)}};
    if (kv_test::shared_data::present()) {
        auto photo = photo_input(c);
        ASSERT_TRUE(photo) << photo.error();
        inputs.emplace_back(c.photo, std::move(*photo));
    }
    for (auto& [what, input] : inputs) {
        SCOPED_TRACE(what);
        const auto a = run(*one, input);
        const auto b = run(*four, input);
        const auto ref = opencv_outputs(c, input);
        ASSERT_EQ(a.size(), c.outputs.size());
        ASSERT_EQ(b.size(), c.outputs.size());
        for (std::size_t k = 0; k < c.outputs.size(); ++k) {
            SCOPED_TRACE(c.outputs[k].first);
            ASSERT_EQ(ref[k].total(), a[k].values().size());
            // Two float32 engines, each within 1e-4 of the float64 reference below.
            EXPECT_LT(rel_err(a[k].values(), {ref[k].ptr<float>(), ref[k].total()}), 2e-4);
            EXPECT_TRUE(std::ranges::equal(a[k].values(), b[k].values()));
        }
    }
}

// What the models say of the photos: a wrong layout or a broken conversion would not
// find the hand or the face.
TEST_P(EmbeddedModelOnPath, SeesTheHandOrTheFaceInThePhoto) {
    KV_SKIP_WITHOUT_SHARED_DATA();
    auto input = photo_input(c);
    ASSERT_TRUE(input) << input.error();
    const auto m = load();
    ASSERT_TRUE(m);
    const auto out = run(*m, *input);
    ASSERT_EQ(out.size(), c.outputs.size());
    const std::string name = c.name;
    if (name.starts_with("hand_landmark")) {
        EXPECT_GT(out[1].values()[0], 0.5f) << "presence";
        EXPECT_GT(out[2].values()[0], 0.5f) << "handedness of a right hand";
    } else {
        const auto scores = out[1].values();
        EXPECT_GT(*std::ranges::max_element(scores), 0.0f) << "no anchor scores above probability 0.5";
    }
}

INSTANTIATE_TEST_SUITE_P(Models, EmbeddedModelOnPath, models_on_both_paths(), model_on_path_name);

TEST(EmbeddedModels, AreWholeOnnxFiles) {
    for (const auto& c : model_cases()) {
        const auto b = c.bytes();
        EXPECT_GT(b.size(), 100'000u) << c.name;
        EXPECT_EQ(b.size(), fs::file_size(fs::path(KV_MODELS_DIR) / (std::string(c.name) + ".onnx"))) << c.name;
    }
}

}  // namespace
