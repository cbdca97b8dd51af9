/*
 * Creates the shared camera hub and runs its background threads, each holding its own HubRef so
 * the hub lives while any of them runs. build reads the board model from the device tree once to
 * mark slow boards, and start then spawns the capture, face, hand, watch and booth-face threads on
 * the new hub. stop raises the stop flag, wakes the waiters on both condition variables and kills
 * any external camera program in the child slot, while wait_stop blocks on the frame mutex until
 * that flag is set or a deadline passes.
 */
#include "kv_player/camera/hub.h"

#include <platform/thread.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace kv_player::camera {

// Matches a substring anywhere in the model text, so a longer model line such as one with a
// revision suffix still matches.
bool is_slow_board(std::string_view model) {
    return model.find("Raspberry Pi 4") != std::string_view::npos ||
           model.find("Raspberry Pi 400") != std::string_view::npos ||
           model.find("Compute Module 4") != std::string_view::npos;
}

bool slow_device_at(const char* path) {
    std::ifstream file(path, std::ios::binary);
    // A missing or unreadable model file gives false rather than an error.
    if (!file) return false;
    // Reads the whole file; a read error that sets badbit makes the answer false even if the text
    // read so far matched.
    const std::string model{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    return !file.bad() && is_slow_board(model);
}

Hub::Hub(platform::time::Clock& clock_, bool slow, HubOptions opts, EventSink sink, std::filesystem::path folder)
    : clock(clock_),
      devices(std::move(folder)),
      start_time(clock_.now()),
      callback(std::move(sink)),
      options(std::move(opts)),
      slow_device(slow) {}

HubRef Hub::build(HubOptions options, EventSink callback, platform::time::Clock& clock, std::filesystem::path devices) {
    // Read once per hub, at build time; the flag stays fixed for the hub's life.
    const bool slow = slow_device_at("/proc/device-tree/model");
    return std::make_shared<Hub>(clock, slow, std::move(options), std::move(callback), std::move(devices));
}

HubRef Hub::start(HubOptions options, EventSink callback, platform::time::Clock& clock, std::filesystem::path devices) {
    auto hub = build(std::move(options), std::move(callback), clock, std::move(devices));
    // Each thread gets its own copy of hub; a thread that cannot start aborts the process, so
    // start returns only after all five have started.
    spawn(hub, "kv-camera", capture);
    spawn(hub, "kv-faces", faces);
    spawn(hub, "kv-hands", hand_looks);
    spawn(hub, "kv-camera-watch", watch);
    spawn(hub, "kv-booth-faces", booth_faces);
    return hub;
}

void Hub::kill_child() {
    // Taken out under the lock, killed and reaped under it too, so that nobody sees a
    // half-dead program in the slot.
    child.with([](std::optional<platform::process::Child>& slot) {
        if (!slot) return;
        auto program = std::move(*slot);
        slot.reset();
        // The program is killed before its stdin is closed and before wait, so the wait reaps a
        // program that is ending rather than one still running.
        program.kill();
        program.close_stdin();
        program.wait();
    });
}

void Hub::stop() {
    stop_flag.store(true);
    // Lock and unlock each mutex before the broadcast, so that a waiter that has just
    // checked the flag is already waiting when the wake-up comes.
    frame.with([](auto&) {});
    frame_ready.notify_all();
    booth_frame.with([](auto&) {});
    still_ready.notify_all();
    kill_child();
}

// Example: 2 seconds and 500000000 nanoseconds wait at most 2.5 s.
void Hub::wait_stop(std::uint64_t seconds, std::uint32_t nanoseconds) {
    wait_stop(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds));
}

void Hub::wait_stop(std::chrono::nanoseconds duration) {
    const auto deadline = clock.now() + duration;
    frame.with_unique([&](std::unique_lock<std::mutex>& lock, auto&) {
        // The predicate form returns at once when stop has already been called, and it rechecks
        // the flag after a spurious wake-up.
        frame_ready.wait_until(lock, deadline, [&] { return stop_flag.load(); });
    });
}

void Hub::set_status(std::string_view status, std::optional<std::string_view> source,
                     std::optional<std::string_view> detail) {
    // All four keys are always sent: an absent source or detail becomes JSON null, and fps is null
    // in every status sent from here.
    nlohmann::json value = nlohmann::json::object();
    value["status"] = status;
    value["source"] = source ? nlohmann::json(*source) : nlohmann::json();
    value["fps"] = nullptr;
    value["detail"] = detail ? nlohmann::json(*detail) : nlohmann::json();
    callback(Event{Event::Status{std::move(value)}});
}

std::uint64_t Hub::ms_since_start(Clock::time_point instant) const {
    // Instants at or before the hub's start clamp to 0 instead of wrapping the unsigned result;
    // e.g. 1.5 s after start gives 1500.
    if (instant <= start_time) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(instant - start_time).count());
}

void spawn(const HubRef& hub, const char* name, void (*body)(HubRef)) {
    // Each thread gets a 2 MiB stack and its own copy of the HubRef, which is moved into body when
    // the thread runs.
    auto started = platform::thread::spawn_detached(name, 2 * 1024 * 1024, [hub, body]() mutable { body(std::move(hub)); });
    if (!started) {
        std::fprintf(stderr, "spawn a camera thread: %s\n", started.error().c_str());
        // A camera thread that cannot start is fatal: the platform's reason is printed, then the
        // process aborts.
        std::abort();
    }
}

}  // namespace kv_player::camera
