/*
 * Checks the texts built from app state. These are the slideshow, notes and hands status lines,
 * the addresses behind page names, and the JSON view of settings and UI state handed to the
 * settings page.
 */
#include "lib/commands.h"
#include "lib/lines.h"
#include "lib/tray.h"
#include "lib/view.h"

#include <gtest/gtest.h>

namespace {

using namespace varnello;
using namespace varnello::slideshow_status;

// Builds a Playing status, with empty notes unless given.
Playing playing(SlideApp app, std::uint32_t index, std::uint32_t count, std::string notes = "") {
    return Playing{.app = app, .index = index, .count = count, .notes = std::move(notes)};
}

// No status at all gives an empty line. The slide index is printed as given, even above the count,
// up to the largest 32-bit value. The KeynoteClassic status with index 0 reads as "playing" with
// no slide number.
TEST(ShellLines, SlideshowLine) {
    const std::pair<std::optional<SlideshowStatus>, std::string> cases[] = {
        {std::nullopt, ""},
        {Idle{}, "No slideshow playing"},
        {playing(SlideApp::Keynote, 3, 12), "Keynote — slide 3 of 12"},
        {playing(SlideApp::KeynoteClassic, 0, 12), "Keynote — playing"},
        {playing(SlideApp::PowerPoint, 4294967295U, 1), "PowerPoint — slide 4294967295 of 1"},
        {NoAnswer{.app = SlideApp::PowerPoint, .why = "the app did not answer in time"},
         "PowerPoint not answering: the app did not answer in time"},
    };
    for (const auto& [status, line] : cases) EXPECT_EQ(slideshow_line(status), line);
}

// Idle or NoAnswer gives a dash. Otherwise only the first line is kept and cut to 60 code points,
// and "…" marks anything dropped. With 60 two-byte "é", 120 bytes still fit, because code points
// are counted, not bytes.
TEST(ShellLines, NotesLine) {
    const std::string sixty(60, 'x');
    const std::string sixty_wide = [] {
        std::string s;
        for (int i = 0; i < 60; ++i) s += "é";
        return s;
    }();
    const std::pair<SlideshowStatus, std::string> cases[] = {
        {Idle{}, "Notes: —"},
        {NoAnswer{.app = SlideApp::Keynote, .why = "x"}, "Notes: —"},
        {playing(SlideApp::Keynote, 1, 2, ""), "Notes: (none on this slide)"},
        {playing(SlideApp::Keynote, 1, 2, "hello"), "Notes: hello"},
        {playing(SlideApp::Keynote, 1, 2, sixty), "Notes: " + sixty},
        {playing(SlideApp::Keynote, 1, 2, sixty + "y"), "Notes: " + sixty + "…"},
        {playing(SlideApp::Keynote, 1, 2, sixty_wide), "Notes: " + sixty_wide},  // code points, not bytes
        {playing(SlideApp::Keynote, 1, 2, sixty_wide + "é"), "Notes: " + sixty_wide + "…"},
        {playing(SlideApp::Keynote, 1, 2, "one\ntwo"), "Notes: one…"},
        {playing(SlideApp::Keynote, 1, 2, "one\r\ntwo"), "Notes: one…"},
        {playing(SlideApp::Keynote, 1, 2, "one\r"), "Notes: one\r"},  // a CR without LF stays
        {playing(SlideApp::Keynote, 1, 2, "\nlater"), "Notes: …"},
    };
    for (const auto& [status, line] : cases) EXPECT_EQ(notes_line(status), line);
}

// Each hands status and each HandMode seen has its own fixed wording. An Error shows its text
// after "Hands: ".
TEST(ShellLines, HandsLine) {
    using namespace hands::status;
    const std::pair<hands::Status, std::string> cases[] = {
        {Off{}, "Hands: off"},
        {Starting{}, "Hands: starting the camera\u2026"},
        {Seeing{HandMode::NoHand}, "Hands: watching \u2014 no hand in view"},
        {Seeing{HandMode::Hand}, "Hands: hand in view"},
        {Seeing{HandMode::Pointing}, "Hands: \u261D\uFE0F pointing"},
        {Seeing{HandMode::Switching}, "Hands: \u270B switching apps"},
        {NeedsAccessibility{}, "Hands: the X server does not offer synthetic input (XTEST)"},
        {Error{"camera: no camera found"}, "Hands: camera: no camera found"},
    };
    for (const auto& [status, line] : cases) EXPECT_EQ(hands_line(status), line);
}

// Only exact names are known, so "Plan" is rejected. plan and help are built on the server
// address, while camera and accessibility point at system preference panes.
TEST(ShellCommands, PageAddresses) {
    const std::string server = "https://h.example:8443";
    EXPECT_EQ(page_address("plan", server), "https://h.example:8443/settings/plan");
    EXPECT_EQ(page_address("help", server), "https://h.example:8443/download#varnello");
    EXPECT_EQ(page_address("camera", server),
              "x-apple.systempreferences:com.apple.preference.security?Privacy_Camera");
    EXPECT_EQ(page_address("accessibility", server),
              "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility");
    EXPECT_EQ(page_address("Plan", server), std::unexpected(std::string("unknown page Plan")));
}

// The keys appear in a fixed order. Token, device id, workspace id and checked_at are never
// written, and an empty name still appears as "".
TEST(ShellView, JsonKeysInOrderAndSecretsLeftOut) {
    config::Settings settings{.server_url = "https://s.example", .device_id = "d", .hand_control = false,
                              .account = config::Account{.token = "SECRET", .name = "", .email = "a@b",
                                                         .workspace_id = "WSID", .workspace_name = "Lab",
                                                         .plan = "pro", .entitled = true, .checked_at = 77}};
    UiState ui;
    ui.hands = "Hands: off";
    ui.code = "ABC123";
    ui.address = "https://s.example/connect?code=ABC123";
    const auto json = to_json(make_state_view(settings, ui, playing(SlideApp::Keynote, 3, 12), true));
    EXPECT_EQ(json,
              R"({"version":"0.1.0","os":"linux","hand_control":false,"hands":"Hands: off","hands_failed":false,)"
              R"("accessibility":true,)"
              R"("server_url":"https://s.example","account":{"name":"","email":"a@b","workspace":"Lab",)"
              R"("plan":"pro","entitled":true},"signing_in":false,"code":"ABC123",)"
              R"("address":"https://s.example/connect?code=ABC123","error":null,"update":"",)"
              R"("slideshow":"Keynote — slide 3 of 12"})");

    // With the account removed, default UI state and no status, "account" is written as null.
    settings.account.reset();
    EXPECT_NE(to_json(make_state_view(settings, {}, std::nullopt, false)).find(R"("account":null)"),
              std::string::npos);
}

}  // namespace
