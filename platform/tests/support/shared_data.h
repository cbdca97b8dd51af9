// The photos and annotations that some tests and benchmarks run the models on. Their
// terms keep them out of the project: they are looked for beside the checkout, and one
// rule holds for everything that reads them. Without the folder, what needs it is skipped
// with the one reason (KV_SKIP_WITHOUT_SHARED_DATA); with the folder there, a photo that
// is missing or cannot be read is a failure that names it, never a skip.
//
//   KV_SKIP_WITHOUT_SHARED_DATA();
//   const auto photo = kv_test::shared_data::photo("photos/hand.jpg");
//   ASSERT_TRUE(photo) << photo.error();
#pragma once

#include "photo.h"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kv_test::shared_data {

// Whether the folder is there: $KV_SHARED_DATA when set (a test of this rule points it at
// a folder of its own; every other test runs with it cleared), else ../shared/data beside
// the checkout.
bool present();

// Why what needs the folder is skipped without it.
const char* absent_reason();

// A file of the folder, by its name in it ("eval/faces/annotations.json").
std::filesystem::path file(std::string_view name);

// The photo `name` of the folder as an RGB picture, or why it cannot be read, naming it.
std::expected<kv_tools::Photo, std::string> photo(std::string_view name);

}  // namespace kv_test::shared_data

// In a test, before anything that reads the folder: skipped when the folder is not there.
// (The empty branch keeps an `else` after the macro with the caller's own `if`.)
#define KV_SKIP_WITHOUT_SHARED_DATA()        \
    if (::kv_test::shared_data::present()) { \
    } else                                   \
        GTEST_SKIP() << ::kv_test::shared_data::absent_reason()
