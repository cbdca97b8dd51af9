// The hand-control thread "varnello-hands": waits until synthetic input may be made,
// then, for the life of the process, starts and stops a camera hub as the on/off flag
// says, feeds every hand result into the gesture engine, performs the actions through
// the synthetic input, starts slide steps on short threads of their own and reports
// its status through a callback.
#pragma once

#include <atomic>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "gesture/hand_mode.h"
#include "gesture/shape.h"
#include "input/input.h"
#include "kv_player/camera/hub.h"
#include "platform/clock.h"
#include "slideshow/slideshow.h"

namespace varnello::hands {

// The shell's handle of hand control: a shared on/off flag (on when made). Copies share
// the flag.
class HandControl {
public:
    HandControl() : on_(std::make_shared<std::atomic<bool>>(true)) {}
    bool on() const { return on_->load(); }
    void set(bool on) const { on_->store(on); }

private:
    std::shared_ptr<std::atomic<bool>> on_;
};

namespace status {
struct Off {
    bool operator==(const Off&) const = default;
};
struct Starting {
    bool operator==(const Starting&) const = default;
};
struct Seeing {
    HandMode mode = HandMode::NoHand;
    bool operator==(const Seeing&) const = default;
};
struct NeedsAccessibility {
    bool operator==(const NeedsAccessibility&) const = default;
};
struct Error {
    std::string text;
    bool operator==(const Error&) const = default;
};
}  // namespace status

using Status = std::variant<status::Off, status::Starting, status::Seeing, status::NeedsAccessibility, status::Error>;

// "Off", "Seeing(Pointing)", "Error(\"text\")".
std::string debug_text(const Status& status);

// The hands of one picture, its aspect (width / height) and its time in ms since the
// hub started (strictly increasing within one hub).
struct HandsFrame {
    std::vector<gesture::Hand> hands;
    double aspect = 0;
    double time_ms = 0;
};

// Called on the hand-control thread with every new status.
using StatusCallback = std::function<void(Status)>;
// Called on the hand-control thread: the application whose slideshow plays, if any.
using PlayingAppCallback = std::function<std::optional<SlideApp>()>;

// What the hub's sink hands to the hand-control thread: the hands of one picture, or the
// camera's failure to give pictures (or the hand models' to load) as the status to show.
using Delivery = std::variant<HandsFrame, status::Error>;

// An unbounded first-in first-out queue of deliveries; senders never block. The receiver
// waits on `clock`.
class DeliveryQueue {
public:
    explicit DeliveryQueue(platform::time::Clock& clock = platform::time::steady()) : ready_(clock) {}

    void send(Delivery delivery);
    // The next delivery, waiting until `deadline` at most.
    std::optional<Delivery> receive_until(platform::time::Instant deadline);

private:
    std::mutex mutex_;
    platform::time::Condition ready_;
    std::deque<Delivery> deliveries_;
};

// What the thread runs on. `system()` gives the real facilities; tests replace some.
struct System {
    std::function<bool()> trusted;
    std::function<std::expected<input::Input, std::string>()> make_input;
    // Starts a hub on the thread's clock.
    std::function<kv_player::camera::HubRef(kv_player::camera::HubOptions, kv_player::camera::EventSink,
                                            platform::time::Clock&)>
        start_hub;
    // Runs on a new detached thread for each slide action.
    std::function<void(SlideStep, SlideApp)> step;
    // Every wait and pause of the thread, and the hubs it starts, run on this clock.
    platform::time::Clock* clock = &platform::time::steady();
    // Tests only: when set, `run` returns at the next turn of its loop.
    std::shared_ptr<std::atomic<bool>> quit;
};

System system();

// The hub options hand control asks for: mode "normal", the first camera, one hand,
// no face detection.
kv_player::camera::HubOptions hub_options();

// Starts the detached thread "varnello-hands" running `run`; the returned handle's flag
// is on. A thread that cannot be started stops the process.
HandControl start(PlayingAppCallback playing, StatusCallback report);

// The thread's body; returns only when a test asks it to quit.
void run(HandControl control, PlayingAppCallback playing, StatusCallback report, const System& system = hands::system());

// The hub's sink: sends each hand result as a frame, each failure of the camera
// ("no_camera", "denied", "error", "unsupported") as an error whose text is the hub's
// detail (without one, "no camera found" for "no_camera", else "the camera could not be
// opened"), and hand models that could not be loaded (the tracker's "error" state in an
// "on" status) as an error with the tracker's detail; keeps nothing else. Dropped when the
// queue has no receiver any more.
void forward_hands(const std::weak_ptr<DeliveryQueue>& queue, kv_player::camera::Event event);

// Reports `status` unless it equals the last one reported, and logs it: an error at
// warn, once until the status changes, however often the camera fails the same way.
void set_status(std::optional<Status>& last, const StatusCallback& report, Status status);

// The body of a slide-step thread.
void step_thread(SlideStep step, SlideApp app);

}  // namespace varnello::hands
