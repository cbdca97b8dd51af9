// The numpy interpreter of the TFLite graphs wrote inputs and outputs, computed in float64
// (tools/models/make_models.py --reference, run by the test models_made_by_tool just
// before this one). They show that the conversion kept the models' meaning and that the
// engine's float32 arithmetic stays within 1e-4 of it, on its own kernels and on XNNPACK.
#include "model_cases.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace kv_player::testing;

namespace {

using TfliteReference = ModelOnPath;

TEST_P(TfliteReference, EngineMatchesIt) {
    const fs::path dir = KV_MODEL_REFERENCE_DIR;
    if (!fs::exists(dir / (std::string(c.name) + ".random.in.f32")))
        GTEST_SKIP() << "no reference outputs in " << dir << " (written when npm can fetch the packages)";
    const auto m = load();
    ASSERT_TRUE(m);
    auto read = [](const fs::path& p) {
        std::ifstream f(p, std::ios::binary);
        std::vector<float> v(fs::exists(p) ? fs::file_size(p) / sizeof(float) : 0);
        f.read(reinterpret_cast<char*>(v.data()), std::streamsize(v.size() * sizeof(float)));
        return v;
    };
    for (const char* which : {"random", "photo"}) {
        const std::string stem = std::string(c.name) + "." + which;
        if (!fs::exists(dir / (stem + ".in.f32"))) continue;
        SCOPED_TRACE(which);
        const auto out = run(*m, read(dir / (stem + ".in.f32")));
        ASSERT_EQ(out.size(), c.outputs.size());
        for (std::size_t k = 0; k < out.size(); ++k) {
            SCOPED_TRACE(c.outputs[k].first);
            const auto ref = read(dir / (stem + ".out" + std::to_string(k) + ".f32"));
            ASSERT_EQ(ref.size(), out[k].values().size());
            EXPECT_LT(rel_err(out[k].values(), ref), 1e-4);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Models, TfliteReference, models_on_both_paths(), model_on_path_name);

}  // namespace
