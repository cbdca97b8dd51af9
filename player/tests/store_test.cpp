/*
 * Tests for the store's file helpers: write_private must leave the target with exactly the given
 * bytes and mode 0600, creating missing folders and leaving no ".tmp" sibling, or fail and leave
 * the folder as it was; read_json must accept exactly one JSON value. Each test works in a fresh
 * temporary folder made in SetUp and removed with all its contents in TearDown, and put, content
 * and mode write, read and stat files inside it.
 */
#include "kv_player/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "temp_folder.h"

namespace {

namespace fs = std::filesystem;
using kv_player::store::read_json;
using kv_player::store::write_private;

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A folder of its own per test, so the counts of entries below see only what that test
        // made.
        dir_ = kv_test::make_temp_folder("kv-store");
    }
    void TearDown() override { fs::remove_all(dir_); }

    static void put(const fs::path& path, std::string_view bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static std::string content(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static unsigned mode(const fs::path& path) {
        struct stat st {};
        // EXPECT rather than ASSERT: gtest's ASSERT macros return from the function, which only
        // works in one returning void.
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        // Keeps the permission bits with setuid, setgid and sticky and drops the file-type bits,
        // so a regular file written owner-only compares equal to 0600.
        return st.st_mode & 07777U;
    }

    fs::path dir_;
};

TEST_F(StoreTest, CreatesMissingFoldersAndWritesOwnerOnly) {
    const auto target = dir_ / "a" / "b" / "config.json";
    ASSERT_TRUE(write_private(target, "{}"));
    EXPECT_EQ(content(target), "{}");
    EXPECT_EQ(mode(target), 0600U);
    // The temporary name is the one temp_path gives; after a successful write none is left behind.
    EXPECT_FALSE(fs::exists(dir_ / "a" / "b" / "config.json.tmp"));
}

TEST_F(StoreTest, ReplacesLeftoverTemporaryAndLooserMode) {
    const auto target = dir_ / "config.json";
    put(target, "old");
    ::chmod(target.c_str(), 0644);
    put(dir_ / "config.json.tmp", "half-written");

    ASSERT_TRUE(write_private(target, "new"));
    EXPECT_EQ(content(target), "new");
    EXPECT_EQ(mode(target), 0600U);
    EXPECT_FALSE(fs::exists(dir_ / "config.json.tmp"));
}

TEST_F(StoreTest, FolderThatCannotBeCreatedFailsAndLeavesNothing) {
    put(dir_ / "file", "x");  // a file where a folder should be
    const auto target = dir_ / "file" / "sub" / "config.json";
    const auto written = write_private(target, "{}");
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().find("os error"), std::string::npos) << written.error();
    EXPECT_EQ(content(dir_ / "file"), "x");
    // Only the blocking file remains: the failed write created no folder and no temporary.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// The system calls end a name at its first NUL byte: such a path would name another
// file, and its temporary name would be the target's own.
TEST_F(StoreTest, PathWithANulByteIsRefusedAndTouchesNothing) {
    put(dir_ / "config", "[1]");
    const std::string with_nul[] = {
        (dir_ / "config").string() + std::string("\0.json", 6),
        (dir_ / std::string("sub\0dir", 7) / "config.json").string(),
    };
    for (const auto& path : with_nul) {
        const auto written = write_private(path, "new");
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), "the path contains a NUL byte");
        // read_json gives nothing for the same paths, rather than reading the file whose name ends
        // at the NUL.
        EXPECT_EQ(read_json(path), std::nullopt);
    }
    EXPECT_EQ(content(dir_ / "config"), "[1]");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(StoreTest, TemporaryNameIsTheTargetNamePlusTmp) {
    EXPECT_EQ(kv_player::store::temp_path("/x/config.json"), fs::path("/x/config.json.tmp"));
    EXPECT_EQ(kv_player::store::temp_path("state"), fs::path("state.tmp"));
}

TEST_F(StoreTest, ReadJsonTakesExactlyOneValue) {
    struct Case {
        std::string_view bytes;
        std::optional<nlohmann::json> value;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"{", std::nullopt},
        {"{} {}", std::nullopt},
        {"1 2", std::nullopt},
        {" [1, \"a\"]\n", nlohmann::json::array({1, "a"})},
        {"42", nlohmann::json(42)},
        {R"({"a": 1, "a": 2})", nlohmann::json{{"a", 2}}},  // last value of a repeated key
    };
    for (const auto& c : cases) {
        put(dir_ / "f.json", c.bytes);
        EXPECT_EQ(read_json(dir_ / "f.json"), c.value) << "bytes: " << c.bytes;
    }
    EXPECT_EQ(read_json(dir_ / "missing.json"), std::nullopt);
    // A folder is not a readable JSON file, so it gives nothing, as a missing file does.
    EXPECT_EQ(read_json(dir_), std::nullopt);
}

}  // namespace
