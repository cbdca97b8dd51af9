// The hub's face threads on a hub without other threads and on a hand-moved clock: face
// presence ("kv-faces") and booth faces ("kv-booth-faces"), fed as capture feeds them, and
// the JSON of a face list.
#include "manual_clock.h"
#include "shared_data.h"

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
using kv_test::ManualClock;
using platform::time::Duration;
using platform::time::Instant;
using presence::detect::Face;
using presence::detect::FaceDetect;

TEST(FacePacing, AtMostEvery470MsWithTheDefaultSpacing) {
    const Instant last = Instant(1000h);
    EXPECT_EQ(presence_due_at(std::nullopt, 500), Instant::min());  // never ran: due at once
    EXPECT_EQ(presence_due_at(last, 500), last + 470ms);
    EXPECT_EQ(presence_due_at(last, 30), last);
    EXPECT_EQ(presence_due_at(last, 20), last);  // a spacing under 30 ms never waits
}

TEST(FacesJson, ObjectsInListOrderWithNullForNonFinite) {
    EXPECT_EQ(faces_json({}).dump(), "[]");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Face> faces = {{0.25, 0.5, 0.125, 0.375, 0.75}, {nan, 0, 1, std::numeric_limits<double>::infinity(), 1}};
    EXPECT_EQ(faces_json(faces).dump(),
              R"([{"h":0.375,"score":0.75,"w":0.125,"x":0.25,"y":0.5},{"h":null,"score":1.0,"w":1.0,"x":null,"y":0.0}])");
}


// A photo of the shared data made into a w × h picture as capture makes it (scaled to
// cover and cropped in the middle), with the share of the photo that it shows.
struct Picture {
    Bytes rgb;
    double coverage = 1.0;
};

std::expected<Picture, std::string> picture(std::string_view name, std::uint64_t w, std::uint64_t h) {
    const auto photo = kv_test::shared_data::photo(name);
    if (!photo) return std::unexpected(photo.error());
    const CaptureSize target{w, h, 0, true};
    Picture p{Bytes(w * h * 3), coverage(photo->width, photo->height, target)};
    resample(photo->rgb.data(), photo->rgb.size(), photo->width, photo->height, target, p.rgb.data(), p.rgb.size());
    return p;
}

// One face thread on a hub built without threads and on a hand-moved clock, and what
// reaches the sink and when.
class FaceThread : public ::testing::Test {
protected:
    void SetUp() override {
        KV_SKIP_WITHOUT_SHARED_DATA();
        auto face = picture("photos/face_obama480.jpg", 640, 480);
        ASSERT_TRUE(face) << face.error();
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
        hub_ = Hub::build(
            std::move(options),
            [this](Event event) {
                std::lock_guard lock(mutex_);
                events_.push_back({std::move(event), since_start()});
            },
            clock_);
        DetectorLoader counted = [this, load = std::move(load)] {
            ++loads_;
            return load();
        };
        thread_ = std::thread([this, body, hub = hub_, counted = std::move(counted)] {
            body(hub, counted);
            std::lock_guard lock(mutex_);
            ended_ = true;
            ended_changed_.notify_all();
        });
    }

    Duration since_start() const { return clock_.now() - hub_->start_time; }
    void run_until(Duration since_start) { clock_.advance_to(hub_->start_time + since_start); }

    void publish(const SharedBytes& pixels, double coverage = 1.0) {
        hub_->frame.set(Frame{640, 480, ++seq_, coverage, pixels, clock_.now()});
        hub_->frame_ready.notify_all();
    }

    void put_booth_copy(const Bytes& pixels, std::uint64_t w, std::uint64_t h) {
        hub_->booth_frame.set(BoothFrame{pixels, w, h});
        hub_->still_ready.notify_all();
    }

    bool booth_slot_empty() {
        return !hub_->booth_frame.with([](const auto& slot) { return slot.has_value(); });
    }

    // Waits (in real time, with a deadline) until the thread has ended.
    bool ended() {
        std::unique_lock lock(mutex_);
        return ended_changed_.wait_for(lock, 60s, [&] { return ended_; });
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

    std::vector<Duration> event_times() {
        std::lock_guard lock(mutex_);
        std::vector<Duration> times;
        for (const auto& e : events_) times.push_back(e.at);
        return times;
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
        Duration at;  // since the hub's start
    };

    ManualClock clock_{1};  // the face thread is the one thread on it
    SharedBytes face_, blank_;
    double face_coverage_ = 1.0;
    HubRef hub_;
    std::thread thread_;
    std::atomic<int> loads_{0};
    std::uint64_t seq_ = 0;
    std::mutex mutex_;
    std::condition_variable ended_changed_;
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
    clock_.settle();
    ASSERT_EQ(event_count(), 1u);
    const auto first = event<Event::Presence>(0);
    ASSERT_TRUE(first.share.has_value());
    EXPECT_DOUBLE_EQ(*first.share, **alone * face_coverage_);
    // The detection's duration is the hub clock's, which did not move while it ran.
    EXPECT_EQ(first.detect_ms, 0.0);
    EXPECT_EQ(hub_->face_us.load(), 0u);
    EXPECT_EQ(hub_->face_runs.load(), 1u);

    run_until(1s);
    publish(blank_);  // no face: no share, neither 0 nor the last one
    clock_.settle();
    ASSERT_EQ(event_count(), 2u);
    EXPECT_EQ(event<Event::Presence>(1).share, std::nullopt);
    EXPECT_EQ(hub_->face_runs.load(), 2u);
    EXPECT_EQ(loads_.load(), 1);
}

TEST_F(FaceThread, UsesEachPictureOnceAtMostEvery470Ms) {
    start(faces, with_faces(true));
    publish(face_);
    run_until(1200ms);  // the same picture stays in the slot: used once
    EXPECT_EQ(event_times(), std::vector<Duration>{0ms});

    publish(blank_);  // long after the last run: at once
    run_until(1300ms);
    publish(face_);  // 100 ms after the last run: waits until 470 ms have passed
    run_until(1669ms);
    EXPECT_EQ(event_times(), (std::vector<Duration>{0ms, 1200ms}));
    run_until(1670ms);
    EXPECT_EQ(event_times(), (std::vector<Duration>{0ms, 1200ms, 1670ms}));

    run_until(2140ms);
    publish(blank_);  // published just when it is due
    clock_.settle();
    run_until(2609ms);
    publish(face_);
    run_until(3s);
    EXPECT_EQ(event_times(), (std::vector<Duration>{0ms, 1200ms, 1670ms, 2140ms, 2610ms}));
    EXPECT_EQ(hub_->face_runs.load(), 5u);
}

TEST_F(FaceThread, OffUntilSwitchedOnAndEndsAtStop) {
    start(faces, with_faces(false));
    for (auto at : {100ms, 600ms, 1100ms}) {
        publish(face_);
        run_until(at);
    }
    EXPECT_EQ(event_count(), 0u);
    EXPECT_EQ(loads_.load(), 0);  // the model is loaded before the first detection only

    // Options are read per picture: the one in the slot is used at the next wake.
    hub_->options.with([](HubOptions& o) { o.faces = true; });
    run_until(1150ms);
    ASSERT_EQ(event_count(), 1u);
    EXPECT_TRUE(event<Event::Presence>(0).share.has_value());

    hub_->stop();
    EXPECT_TRUE(ended());
}

TEST_F(FaceThread, AModelThatDoesNotLoadEndsTheThreadWithAnErrorStatus) {
    const auto error = junk_model().error();
    start(faces, with_faces(true), junk_model);
    publish(face_);
    ASSERT_TRUE(ended());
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
    clock_.settle();
    ASSERT_EQ(event_count(), 1u);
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
        if (IsSkipped() || HasFatalFailure()) return;
        auto small = picture("photos/face_obama480.jpg", 320, 240);
        ASSERT_TRUE(small) << small.error();
        copy_ = std::move(small->rgb);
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
    clock_.settle();
    EXPECT_TRUE(booth_slot_empty());
    EXPECT_EQ(event_count(), 0u);
    EXPECT_EQ(loads_.load(), 0);

    hub_->booth.store(true);
    put_booth_copy(copy_, 320, 240);
    clock_.settle();
    ASSERT_EQ(event_count(), 1u);
    const auto found = event<Event::BoothFaces>(0);
    EXPECT_EQ(found.faces, faces_json(*expected));
    EXPECT_EQ(found.width, 320u);
    EXPECT_EQ(found.height, 240u);
    EXPECT_TRUE(booth_slot_empty());

    const Bytes grey(160 * 120 * 3, 128);
    put_booth_copy(grey, 160, 120);
    clock_.settle();
    ASSERT_EQ(event_count(), 2u);
    EXPECT_EQ(event<Event::BoothFaces>(1).faces, nlohmann::json::array());
    EXPECT_EQ(event<Event::BoothFaces>(1).width, 160u);
    EXPECT_EQ(event_count(), 2u);
    EXPECT_EQ(loads_.load(), 1);

    hub_->stop();
    EXPECT_TRUE(ended());
}

TEST_F(BoothThread, AFailedRunIsAnEmptyList) {
    platform::log::Capture log;
    start(booth_faces, with_faces(false), wrong_model);
    hub_->booth.store(true);
    put_booth_copy(copy_, 320, 240);
    clock_.settle();
    ASSERT_EQ(event_count(), 1u);
    EXPECT_EQ(event<Event::BoothFaces>(0).faces, nlohmann::json::array());
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(BoothThread, AModelThatDoesNotLoadEndsTheThreadWithAWarning) {
    platform::log::Capture log;
    const auto error = junk_model().error();
    start(booth_faces, with_faces(false), junk_model);
    hub_->booth.store(true);
    put_booth_copy(copy_, 320, 240);
    ASSERT_TRUE(ended());
    EXPECT_EQ(event_count(), 0u);
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "[booth] face model: " + error);
    EXPECT_EQ(lines[0].target, "kv_player::camera");
    EXPECT_EQ(lines[0].level, platform::log::Level::Warn);
}

}  // namespace
