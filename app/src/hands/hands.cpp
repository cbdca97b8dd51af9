/*
 * Runs the hands thread. It waits until input can be simulated and is trusted, then loops until
 * quit. When control is off, it stops the camera hub, cancels the switcher and reports Off. When
 * on, it starts a hub whose events forward_hands turns into frames or errors on a queue. Each
 * frame goes through the gesture engine, and its actions become input events or slide steps on
 * detached threads. Statuses reach the callback only when they change, through set_status.
 */
#include "hands/hands.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <fmt/format.h>
#include <system_error>
#include <thread>

#include "gesture/engine.h"
#include "platform/input.h"
#include "platform/log.h"

namespace varnello::hands {
namespace {

constexpr const char* kTarget = "kestrelvane_varnello::hands";
constexpr auto kAccessibilityPause = std::chrono::seconds(1);
constexpr auto kOffPause = std::chrono::milliseconds(200);
constexpr auto kFrameWait = std::chrono::milliseconds(500);
// The shape log line is written at most once per 500 ms of frame time.
constexpr double kShapeLogEvery = 500;

// A failure to spawn a thread ends the whole process.
[[noreturn]] void fatal(const char* what, const std::system_error& error) {
    std::fprintf(stderr, "%s: %s\n", what, error.what());
    std::abort();
}

// With a null quit flag the thread never quits; system() sets it to null.
bool quitting(const System& system) { return system.quit && system.quit->load(); }

// Waits until input may be simulated, reporting `NeedsAccessibility` every second.
std::optional<input::Input> wait_for_input(std::optional<Status>& last, const StatusCallback& report,
                                           const System& system) {
    auto attempt = [&]() -> std::optional<input::Input> {
        auto made = system.make_input();
        if (!made) {
            // Each failed attempt is logged, so the log gets a line every second while waiting.
            platform::log::info(kTarget, "input not ready: {}", made.error());
            return std::nullopt;
        }
        if (!system.trusted()) return std::nullopt;  // made while not trusted: let it go again
        return std::move(*made);
    };
    auto input = attempt();
    // NeedsAccessibility is reported on every pass, and last records it so that set_status later
    // compares against it. A new attempt is made only once trust is granted.
    while (!input && !quitting(system)) {
        report(status::NeedsAccessibility{});
        last = status::NeedsAccessibility{};
        system.clock->sleep_for(kAccessibilityPause);
        if (system.trusted()) input = attempt();
    }
    return input;
}

void log_shape(const HandsFrame& frame) {
    if (frame.hands.empty() || !platform::log::enabled(kTarget, platform::log::Level::Info)) return;
    const auto shape = gesture::geometry(frame.hands.front(), frame.aspect);
    if (!shape) return;
    // These repeat the engine's entry test with its 0.5 gap, and laser adds the slideshow's tucked
    // thumb.
    const bool mouse = shape->index_out && shape->rest_curled && shape->thumb_index > 0.5;
    const bool laser = mouse && shape->thumb_tucked;
    platform::log::info(kTarget,
                        "shape: index_out={} rest_curled={} thumb_tucked={} open={} fist={} thumb→index={:.2f} "
                        "thumb→middle={:.2f} palm={:.3f} → mouse={} laser={}",
                        shape->index_out, shape->rest_curled, shape->thumb_tucked, shape->open, shape->fist,
                        shape->thumb_index, shape->thumb_middle, shape->palm, mouse, laser);
}

// The screen's aspect and the pointer as fractions of the screen; 16/9 and the centre
// when either cannot be read.
std::pair<double, gesture::Point> screen_and_pointer(input::Input& input) {
    const auto size = input.device().screen_size();
    const auto at = input.device().location();
    const auto w = static_cast<std::int32_t>(size.width);
    const auto h = static_cast<std::int32_t>(size.height);
    // A missing location or a zero or negative size gives the fallback.
    if (!at || w <= 0 || h <= 0) return {16.0 / 9.0, gesture::Point{0.5, 0.5}};
    // Example: a 1920×1080 screen with the pointer at (960, 270) gives aspect 1.78 and point (0.5,
    // 0.25).
    return {static_cast<double>(w) / h, gesture::Point{static_cast<double>(at->x) / w, static_cast<double>(at->y) / h}};
}

void start_step(SlideStep step, SlideApp app, const System& system) {
    platform::log::info(kTarget, "{} in {}", debug_text(step), display_name(app));
    try {
        // The step runs on a detached thread with a copy of system.step, so the frame loop does
        // not wait for it.
        std::thread([step, app, body = system.step] { body(step, app); }).detach();
    } catch (const std::system_error& error) {
        fatal("failed to spawn thread", error);
    }
}

void perform(const gesture::Action& action, std::optional<SlideApp> app, input::Input& input, const System& system) {
    if (std::holds_alternative<gesture::Next>(action) || std::holds_alternative<gesture::Prev>(action)) {
        // The engine gives slide actions only while an application plays.
        if (app) start_step(std::holds_alternative<gesture::Next>(action) ? SlideStep::Next : SlideStep::Prev, *app, system);
        return;
    }
    // MoveTo is not logged, since one comes on every pointing frame.
    if (!std::holds_alternative<gesture::MoveTo>(action)) platform::log::info(kTarget, "action {}", action);
    // A failed action is only logged as a warning, and the loop goes on.
    if (auto done = input.act(action); !done) platform::log::warn(kTarget, "{}: {}", action, done.error());
}

// The text of a failure the hub reports in a status object: the camera's, or, while the
// camera runs, the hand models' (the tracker's state in it); none for any other status.
std::optional<std::string> hub_failure(const nlohmann::json& status) {
    const auto text = [](const nlohmann::json& object, const char* key) {
        const auto found = object.find(key);
        return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    const auto word = text(status, "status");
    // A status of "on" fails only when its "hands" object has status "error".
    if (word == "on") {
        const auto tracker = status.find("hands");
        const bool failed = tracker != status.end() && tracker->is_object() && text(*tracker, "status") == "error";
        if (!failed) return std::nullopt;
        if (auto detail = text(*tracker, "detail"); !detail.empty()) return detail;
        return "the hand models could not be loaded";
    }
    if (word != "no_camera" && word != "denied" && word != "error" && word != "unsupported") return std::nullopt;
    if (auto detail = text(status, "detail"); !detail.empty()) return detail;
    // Example: {"status":"denied"} without a detail gives "the camera could not be opened".
    return word == "no_camera" ? "no camera found" : "the camera could not be opened";
}

// The gesture engine's copy of a hand result.
HandsFrame frame_of(const kv_player::camera::Event::Hands& found) {
    // The frame keeps the picture aspect and time, which the engine needs for geometry and its
    // timers.
    HandsFrame frame{{}, found.aspect, found.time_ms};
    frame.hands.reserve(found.hands.size());
    for (const auto& hand : found.hands) {
        gesture::Hand copy;
        std::copy(hand.landmarks.begin(), hand.landmarks.end(), copy.xyz.begin());
        frame.hands.push_back(copy);
    }
    return frame;
}

}  // namespace

std::string debug_text(const Status& s) {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, status::Off>) return "Off";
            if constexpr (std::is_same_v<T, status::Starting>) return "Starting";
            if constexpr (std::is_same_v<T, status::Seeing>) return fmt::format("Seeing({})", to_string(v.mode));
            if constexpr (std::is_same_v<T, status::NeedsAccessibility>) return "NeedsAccessibility";
            if constexpr (std::is_same_v<T, status::Error>) {
                std::string quoted = "Error(\"";
                // Quotes, backslashes, newlines, carriage returns and tabs are escaped: the text
                // a"b gives Error("a\"b").
                for (const char c : v.text) {
                    switch (c) {
                        case '"': quoted += "\\\""; break;
                        case '\\': quoted += "\\\\"; break;
                        case '\n': quoted += "\\n"; break;
                        case '\r': quoted += "\\r"; break;
                        case '\t': quoted += "\\t"; break;
                        default: quoted += c;
                    }
                }
                return quoted + "\")";
            }
        },
        s);
}

void DeliveryQueue::send(Delivery delivery) {
    {
        std::lock_guard lock(mutex_);
        deliveries_.push_back(std::move(delivery));
    }
    // The lock is released before waking the waiters.
    ready_.notify_all();
}

std::optional<Delivery> DeliveryQueue::receive_until(platform::time::Instant deadline) {
    std::unique_lock lock(mutex_);
    // Returns none when the deadline passes with the queue still empty. Deliveries come out in the
    // order they were sent.
    if (!ready_.wait_until(lock, deadline, [&] { return !deliveries_.empty(); })) return std::nullopt;
    Delivery delivery = std::move(deliveries_.front());
    deliveries_.pop_front();
    return delivery;
}

// The production wiring. With quit null, run loops for the life of the process.
System system() {
    return System{
        .trusted = platform::input::is_trusted,
        .make_input = input::Input::create,
        .start_hub =
            [](kv_player::camera::HubOptions options, kv_player::camera::EventSink sink, platform::time::Clock& clock) {
                return kv_player::camera::Hub::start(std::move(options), std::move(sink), clock);
            },
        .step = step_thread,
        .clock = &platform::time::steady(),
        .quit = nullptr,
    };
}

kv_player::camera::HubOptions hub_options() {
    kv_player::camera::HubOptions options;
    options.mode = "normal";
    options.network = std::nullopt;
    options.camera = std::nullopt;
    // One hand and no faces are tracked.
    options.max_hands = 1;
    options.sensing = 0;
    options.faces = false;
    options.strict_choice = false;
    options.hi_res = false;
    return options;
}

HandControl start(PlayingAppCallback playing, StatusCallback report) {
    HandControl control;
    try {
        // run executes on a detached thread named varnello-hands, and a failure to create that
        // thread aborts.
        std::thread([control, playing = std::move(playing), report = std::move(report)] {
            ::pthread_setname_np(::pthread_self(), "varnello-hands");
            run(control, playing, report);
        }).detach();
    } catch (const std::system_error& error) {
        fatal("hands thread", error);
    }
    return control;
}

void run(HandControl control, PlayingAppCallback playing, StatusCallback report, const System& system) {
    std::optional<Status> last;
    auto input = wait_for_input(last, report, system);
    if (!input) return;  // only when a test quits

    gesture::Engine engine;
    kv_player::camera::HubRef hub;
    std::shared_ptr<DeliveryQueue> queue;  // the running hub's: what a stopped hub still sends is dropped
    double last_shape_ms = 0;

    while (!quitting(system)) {
        if (!control.on()) {
            if (hub) {
                // Dropping the queue makes late hub events find no receiver. An open switcher is
                // cancelled before input is released, and a failed cancel is ignored.
                std::exchange(hub, nullptr)->stop();
                queue.reset();
                if (auto cancel = engine.reset()) (void)input->act(*cancel);
                input->release();
            }
            // set_status reports only changes, so Off is reported once per off spell.
            set_status(last, report, status::Off{});
            system.clock->sleep_for(kOffPause);
            continue;
        }
        if (!hub) {
            set_status(last, report, status::Starting{});
            // Each hub gets a fresh queue, and its sink holds only a weak reference to it.
            queue = std::make_shared<DeliveryQueue>(*system.clock);
            hub = system.start_hub(
                hub_options(),
                [sender = std::weak_ptr<DeliveryQueue>(queue)](kv_player::camera::Event event) {
                    forward_hands(sender, std::move(event));
                },
                *system.clock);
        }

        // If no delivery arrives within 500 ms and the switcher is not idle, the engine is reset
        // and the switcher cancelled. An idle engine is left as it is.
        auto delivery = queue->receive_until(system.clock->now() + kFrameWait);
        if (!delivery) {
            if (!std::holds_alternative<gesture::Idle>(engine.switcher)) {
                if (auto cancel = engine.reset()) (void)input->act(*cancel);
            }
            continue;
        }
        if (auto* failure = std::get_if<status::Error>(&*delivery)) {
            // A hub failure is reported while the hub keeps running, and the loop waits for the
            // next delivery.
            set_status(last, report, std::move(*failure));
            continue;
        }
        const auto& frame = std::get<HandsFrame>(*delivery);
        // While trust is missing, frames are dropped without reaching the engine.
        if (!system.trusted()) {
            set_status(last, report, status::NeedsAccessibility{});
            continue;
        }
        // The answer to playing() is taken once per frame. It decides both whether a slideshow
        // runs and which application a slide step goes to.
        const std::optional<SlideApp> app = playing();

        if (frame.time_ms - last_shape_ms >= kShapeLogEvery) {
            last_shape_ms = frame.time_ms;
            log_shape(frame);
        }

        // The screen size and pointer are read anew for every frame.
        const auto [screen_aspect, pointer] = screen_and_pointer(*input);
        engine.screen_aspect = screen_aspect;
        // Actions are performed in the engine's order: switcher, tap, move.
        for (const auto& action : engine.push(frame.hands, app.has_value(), frame.aspect, frame.time_ms, pointer)) {
            perform(action, app, *input, system);
        }
        set_status(last, report, status::Seeing{engine.mode});
    }
    // On quit the hub is stopped, and the input is released when it goes out of scope.
    if (hub) hub->stop();
}

void forward_hands(const std::weak_ptr<DeliveryQueue>& queue, kv_player::camera::Event event) {
    std::optional<Delivery> delivery;
    // A hand result becomes a frame, and a status becomes an error only when hub_failure finds
    // one. Every other event is dropped.
    if (const auto* found = std::get_if<kv_player::camera::Event::Hands>(&event.value)) {
        delivery = frame_of(*found);
    } else if (const auto* camera = std::get_if<kv_player::camera::Event::Status>(&event.value)) {
        if (auto failure = hub_failure(camera->value)) delivery = status::Error{std::move(*failure)};
    }
    if (!delivery) return;
    // Once the queue is gone, a delivery is silently dropped.
    if (const auto receiver = queue.lock()) receiver->send(std::move(*delivery));
}

void set_status(std::optional<Status>& last, const StatusCallback& report, Status status) {
    // An equal status is neither logged nor reported. An Error is logged as a warning, and every
    // other status as info.
    if (last == status) return;
    const bool failed = std::holds_alternative<hands::status::Error>(status);
    platform::log::emit(kTarget, failed ? platform::log::Level::Warn : platform::log::Level::Info, "hands: {}",
                        debug_text(status));
    report(status);
    last = std::move(status);
}

void step_thread(SlideStep step, SlideApp app) {
    // A failed step is only logged.
    if (auto done = slideshow::step(app, step); !done) {
        platform::log::warn(kTarget, "{} in {}: {}", debug_text(step), display_name(app), done.error());
    }
}

}  // namespace varnello::hands
