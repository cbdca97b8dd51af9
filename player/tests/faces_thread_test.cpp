// The hub's face threads on a hub without other threads: face presence ("kv-faces") and
// booth faces ("kv-booth-faces"), fed as capture feeds them, and the JSON of a face list.
#include "photo.h"

#include "kv_player/camera/convert.h"
#include "kv_player/camera/faces.h"
#include "kv_player/models.h"

#include <gtest/gtest.h>
#include <platform/log.h>

#include <cmath>
#include <condition_variable>
#include <limits>
#include <thread>

namespace {

using namespace kv_player;
using namespace kv_player::camera;
using namespace std::chrono_literals;
using presence::detect::Face;
using presence::detect::FaceDetect;

TEST(FacePacing, AtMostEvery470MsWithTheDefaultSpacing) {
    struct Case {
        std::optional<std::chrono::nanoseconds> since;
        bool due;
    };
    for (const Case& c : {
             Case{std::nullopt, true},  // never ran
             Case{0ms, false},
             Case{469ms, false},
             Case{469999us, false},
             Case{470ms, true},
             Case{5s, true},
             Case{-3s, false},  // a clock reading before the last run counts as 0
         }) {
        EXPECT_EQ(presence_due(c.since, 500), c.due) << (c.since ? c.since->count() : -1);
    }
    EXPECT_TRUE(presence_due(0ms, 30));
}

TEST(FacesJson, ObjectsInListOrderWithNullForNonFinite) {
    EXPECT_EQ(faces_json({}).dump(), "[]");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Face> faces = {{0.25, 0.5, 0.125, 0.375, 0.75}, {nan, 0, 1, std::numeric_limits<double>::infinity(), 1}};
    EXPECT_EQ(faces_json(faces).dump(),
              R"([{"h":0.375,"score":0.75,"w":0.125,"x":0.25,"y":0.5},{"h":null,"score":1.0,"w":1.0,"x":null,"y":0.0}])");
}

using Clock = std::chrono::steady_clock;

// A photo of the shared data made into a w × h picture as capture makes it (scaled to
// cover and cropped in the middle), with the share of the photo that it shows.
struct Picture {
    Bytes rgb;
    double coverage = 1.0;
};

std::optional<Picture> picture(const char* photo_path, std::uint64_t w, std::uint64_t h) {
    const auto photo = kv_tools::read_photo(std::string(KV_SHARED_DATA "/") + photo_path);
    if (!photo) return std::nullopt;
    const CaptureSize target{w, h, 0, true};
    Picture p{Bytes(w * h * 3), coverage(photo->width, photo->height, target)};
    resample(photo->rgb.data(), photo->rgb.size(), photo->width, photo->height, target, p.rgb.data(), p.rgb.size());
    return p;
}

// One face thread on a hub built without threads, and what reaches the sink.
class FaceThread : public ::testing::Test {
protected:
    void SetUp() override {
        auto face = picture("photos/face_obama480.jpg", 640, 480);
        if (!face) GTEST_SKIP() << "no photos/face_obama480.jpg in " KV_SHARED_DATA;
        face_ = std::make_shared<const Bytes>(std::move(face->rgb));
        face_coverage_ = face->coverage;
        blank_ = std::make_shared<const Bytes>(640 * 480 * 3, std::uint8_t{128});
    }

    void TearDown() override {
        if (hub_) hub_->stop();
        if (thread_.joinable()) thread_.join();
    }

    // Starts `body` on a hub with these options; `load` is counted in `loads_`.
    void start(void (*body)(HubRef, const DetectorLoader&), HubOptions options, DetectorLoader load = FaceDetect::load) {
        hub_ = Hub::build(std::move(options), [this](Event event) {
            std::lock_guard lock(mutex_);
            events_.push_back({std::move(event), Clock::now()});
            changed_.notify_all();
        });
        DetectorLoader counted = [this, load = std::move(load)] {
            ++loads_;
            return load();
        };
        thread_ = std::thread([this, body, hub = hub_, counted = std::move(counted)] {
            body(hub, counted);
            std::lock_guard lock(mutex_);
            ended_ = true;
            changed_.notify_all();
        });
    }

    void publish(const SharedBytes& pixels, double coverage = 1.0) {
        hub_->frame.set(Frame{640, 480, ++seq_, coverage, pixels, Clock::now()});
        hub_->frame_ready.notify_all();
    }

    void put_booth_copy(const Bytes& pixels, std::uint64_t w, std::uint64_t h) {
        hub_->booth_frame.set(BoothFrame{pixels, w, h});
        hub_->still_ready.notify_all();
    }

    // Waits until `done` holds (under the sink's lock) or 10 s have passed.
    bool wait_until(const std::function<bool()>& done) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, done);
    }

    bool wait_events(std::size_t n) {
        return wait_until([&] { return events_.size() >= n; });
    }

    std::size_t event_count() {
        std::lock_guard lock(mutex_);
        return events_.size();
    }

    template <class T>
    T event(std::size_t i) {
        std::lock_guard lock(mutex_);
        return std::get<T>(events_.at(i).event.value);
    }

    static std::expected<FaceDetect, std::string> junk_model() {
        static const std::vector<std::uint8_t> junk(64, 0x5a);
        return FaceDetect::from_bytes(junk);
    }
    // Loads, but every run fails: the model takes another input.
    static std::expected<FaceDetect, std::string> wrong_model() {
        return FaceDetect::from_bytes(models::palm_detection_lite());
    }

    struct Received {
        Event event;
        Clock::time_point at;
    };

    SharedBytes face_, blank_;
    double face_coverage_ = 1.0;
    HubRef hub_;
    std::thread thread_;
    std::atomic<int> loads_{0};
    std::uint64_t seq_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Received> events_;
    bool ended_ = false;
};

HubOptions with_faces(bool on) {
    HubOptions o;
    o.mode = "normal";
    o.faces = on;
    return o;
}

TEST_F(FaceThread, PresenceIsTheShareTimesCoverageAndNoFaceIsNoShare) {
    const auto detect = FaceDetect::load();
    ASSERT_TRUE(detect.has_value()) << detect.error();
    const auto alone = detect->largest_face_share(*face_, 640, 480);
    ASSERT_TRUE(alone.has_value() && alone->has_value());

    ASSERT_LT(face_coverage_, 0.8);  // a 16:9 photo cropped to 4:3

    start(faces, with_faces(true));
    publish(face_, face_coverage_);
    ASSERT_TRUE(wait_events(1));
    const auto first = event<Event::Presence>(0);
    ASSERT_TRUE(first.share.has_value());
    EXPECT_DOUBLE_EQ(*first.share, **alone * face_coverage_);
    EXPECT_GT(first.detect_ms, 0.0);
    EXPECT_EQ(hub_->face_runs.load(), 1u);
    EXPECT_NEAR(double(hub_->face_us.load()), first.detect_ms * 1000, 1.0);

    publish(blank_);  // no face: no share, neither 0 nor the last one
    ASSERT_TRUE(wait_events(2));
    EXPECT_EQ(event<Event::Presence>(1).share, std::nullopt);
    EXPECT_EQ(hub_->face_runs.load(), 2u);
    EXPECT_EQ(loads_.load(), 1);
}

TEST_F(FaceThread, UsesEachPictureOnceAndKeepsItsSpacing) {
    start(faces, with_faces(true));
    publish(face_);
    ASSERT_TRUE(wait_events(1));
    std::this_thread::sleep_for(1200ms);  // the same picture stays in the slot
    EXPECT_EQ(event_count(), 1u);

    // New pictures every 10 ms: a detection starts at most every 470 ms.
    const auto began = Clock::now();
    while (event_count() < 5 && Clock::now() - began < 10s) {
        publish(face_);
        std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lock(mutex_);
    ASSERT_GE(events_.size(), 5u);
    const auto start_of = [&](std::size_t i) {
        const auto& p = std::get<Event::Presence>(events_[i].event.value);
        return events_[i].at - std::chrono::duration<double, std::milli>(p.detect_ms);
    };
    for (std::size_t i = 2; i < events_.size(); ++i) {
        // Estimated from the sink's side: the thread's own scheduling between taking the
        // picture and calling the sink may blur each start by a few ms on a busy machine.
        EXPECT_GE(start_of(i) - start_of(i - 1), 470ms - 25ms) << i;
    }
}

TEST_F(FaceThread, OffUntilSwitchedOnAndEndsAtStop) {
    start(faces, with_faces(false));
    for (int i = 0; i < 30; ++i) {
        publish(face_);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(event_count(), 0u);
    EXPECT_EQ(loads_.load(), 0);  // the model is loaded before the first detection only

    hub_->options.with([](HubOptions& o) { o.faces = true; });
    publish(face_);
    ASSERT_TRUE(wait_events(1));
    EXPECT_TRUE(event<Event::Presence>(0).share.has_value());

    hub_->stop();
    EXPECT_TRUE(wait_until([&] { return ended_; }));
}

TEST_F(FaceThread, AModelThatDoesNotLoadEndsTheThreadWithAnErrorStatus) {
    const auto error = junk_model().error();
    start(faces, with_faces(true), junk_model);
    publish(face_);
    ASSERT_TRUE(wait_until([&] { return ended_; }));
    ASSERT_EQ(event_count(), 1u);
    EXPECT_EQ(event<Event::Status>(0).value,
              (nlohmann::json{{"status", "error"}, {"source", nullptr}, {"fps", nullptr}, {"detail", "face model: " + error}}));
    EXPECT_EQ(hub_->face_runs.load(), 0u);
    EXPECT_EQ(loads_.load(), 1);
}

TEST_F(FaceThread, AFailedDetectionIsLoggedAndReportedWithoutShare) {
    platform::log::Capture log;
    start(faces, with_faces(true), wrong_model);
    publish(face_);
    ASSERT_TRUE(wait_events(1));
    EXPECT_EQ(event<Event::Presence>(0).share, std::nullopt);
    EXPECT_EQ(hub_->face_runs.load(), 1u);
    const auto lines = log.lines();
    ASSERT_EQ(log.count("presence: detection failed: "), 1u);
    const auto line = std::ranges::find_if(lines, [](const auto& l) { return l.message.starts_with("presence:"); });
    EXPECT_EQ(line->target, "kv_player::camera");
    EXPECT_EQ(line->level, platform::log::Level::Warn);
}

class BoothThread : public FaceThread {
protected:
    void SetUp() override {
        FaceThread::SetUp();
        if (IsSkipped()) return;
        auto small = picture("photos/face_obama480.jpg", 320, 240);
        ASSERT_TRUE(small);
        copy_ = std::move(small->rgb);
    }

    bool slot_empty() {
        // Polled: taking the copy out is not announced.
        for (auto end = Clock::now() + 10s; Clock::now() < end; std::this_thread::sleep_for(5ms)) {
            if (!hub_->booth_frame.with([](const auto& slot) { return slot.has_value(); })) return true;
        }
        return false;
    }

    Bytes copy_;
};

TEST_F(BoothThread, FindsTheFacesOfEachCopyWhileTheBoothIsOn) {
    const auto detect = FaceDetect::load();
    ASSERT_TRUE(detect.has_value()) << detect.error();
    const auto expected = detect->faces(copy_, 320, 240);
    ASSERT_TRUE(expected.has_value() && !expected->empty());

    start(booth_faces, with_faces(false));
    put_booth_copy(copy_, 320, 240);  // booth off: taken and dropped
    ASSERT_TRUE(slot_empty());
    EXPECT_EQ(loads_.load(), 0);

    hub_->booth.store(true);
    put_booth_copy(copy_, 320, 240);
    ASSERT_TRUE(wait_events(1));
    const auto found = event<Event::BoothFaces>(0);
    EXPECT_EQ(found.faces, faces_json(*expected));
    EXPECT_EQ(found.width, 320u);
    EXPECT_EQ(found.height, 240u);
    EXPECT_TRUE(slot_empty());

    const Bytes grey(160 * 120 * 3, 128);
    put_booth_copy(grey, 160, 120);
    ASSERT_TRUE(wait_events(2));
    EXPECT_EQ(event<Event::BoothFaces>(1).faces, nlohmann::json::array());
    EXPECT_EQ(event<Event::BoothFaces>(1).width, 160u);
    EXPECT_EQ(event_count(), 2u);
    EXPECT_EQ(loads_.load(), 1);

    hub_->stop();
    EXPECT_TRUE(wait_until([&] { return ended_; }));
}

TEST_F(BoothThread, AFailedRunIsAnEmptyList) {
    platform::log::Capture log;
    start(booth_faces, with_faces(false), wrong_model);
    hub_->booth.store(true);
    put_booth_copy(copy_, 320, 240);
    ASSERT_TRUE(wait_events(1));
    EXPECT_EQ(event<Event::BoothFaces>(0).faces, nlohmann::json::array());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(BoothThread, AModelThatDoesNotLoadEndsTheThreadWithAWarning) {
    platform::log::Capture log;
    const auto error = junk_model().error();
    start(booth_faces, with_faces(false), junk_model);
    hub_->booth.store(true);
    put_booth_copy(copy_, 320, 240);
    ASSERT_TRUE(wait_until([&] { return ended_; }));
    EXPECT_EQ(event_count(), 0u);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "[booth] face model: " + error);
    EXPECT_EQ(lines[0].target, "kv_player::camera");
    EXPECT_EQ(lines[0].level, platform::log::Level::Warn);
}

}  // namespace
