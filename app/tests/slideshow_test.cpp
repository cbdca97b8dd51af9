/*
 * Tests for the slideshow module, which asks a presentation app for its slideshow state through
 * osascript. The app's status script prints an answer, run_osascript turns the program's ending
 * into text or an error, and parse_answer reads the text into Idle, Playing or NoAnswer, which
 * serialize renders as tagged JSON. A fake osascript program answers for each bundle identifier
 * and records which apps were asked. A manual clock stands in for real time so that the kill at
 * 2500 ms can be checked step by step. status and step are tested on top of these pieces.
 */
#include "slideshow/slideshow.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "fd_probe.h"
#include "manual_clock.h"
#include "support/fake_osascript.h"

using namespace varnello;
using namespace std::chrono_literals;
using slideshow::parse_answer;
using slideshow::tidy_text;
using slideshow_status::Idle;
using slideshow_status::NoAnswer;
using slideshow_status::Playing;

namespace {

// The field separator: the status scripts emit it as ASCII character 31 between "play", the slide
// number, the slide count and the notes.
const std::string US = "\x1f";
// The message expected whenever osascript's error carries code -1743, whatever the rest of its
// wording, as both the osascript and the status tests show.
const std::string kNotAllowed = "not allowed to control this app (System Settings → Privacy & Security → Automation)";

}  // namespace

TEST(SlideshowAnswer, ReadsTheAnswerProtocol) {
    struct Case {
        std::string answer;
        SlideshowStatus expected;
    };
    // "play" plus separator plus 100 characters makes 105, so the error message keeps only its
    // first 80 characters.
    const std::string long_answer = "play" + US + std::string(100, 'x');
    // Empty answers or ones made only of line breaks count as idle, and trailing breaks are
    // dropped. Matching is case-sensitive with no leading trim, so "Play" and " idle" fail.
    // Numbers may carry spaces or one sign. A negative number gives 0, and a number past the
    // signed 64-bit range, a fraction, a lone "+" or "+-1" is unreadable.
    const Case cases[] = {
        {"idle", Idle{}},
        {"idle\n", Idle{}},
        {"idle\r\n\n\r", Idle{}},
        {"", Idle{}},
        {"\r\n", Idle{}},
        {"play" + US + "3" + US + "12" + US + "\nfirst\r\nsecond\rthird \n", Playing{SlideApp::Keynote, 3, 12, "first\nsecond\nthird"}},
        {"play" + US + " 7 " + US + "+9" + US, Playing{SlideApp::Keynote, 7, 9, ""}},
        {"play" + US + "1" + US + "2", Playing{SlideApp::Keynote, 1, 2, ""}},
        {"play" + US + "-2" + US + "5" + US + "x", Playing{SlideApp::Keynote, 0, 5, "x"}},
        {"play" + US + "-0" + US + "5" + US + "x", Playing{SlideApp::Keynote, 0, 5, "x"}},
        {"play" + US + "4294967297" + US + "5" + US, Playing{SlideApp::Keynote, 1, 5, ""}},
        {"play" + US + "-9223372036854775808" + US + "9223372036854775807" + US,
         Playing{SlideApp::Keynote, 0, 0xFFFFFFFF, ""}},
        // Only the first three separators split.
        {"play" + US + "2" + US + "3" + US + "a" + US + "b\n", Playing{SlideApp::Keynote, 2, 3, "a" + US + "b"}},
        {"play" + US + "3", NoAnswer{SlideApp::Keynote, "unexpected answer: play" + US + "3"}},
        {"Play" + US + "1" + US + "2" + US, NoAnswer{SlideApp::Keynote, "unexpected answer: Play" + US + "1" + US + "2" + US}},
        {" idle", NoAnswer{SlideApp::Keynote, "unexpected answer:  idle"}},
        {"play" + US + "9223372036854775808" + US + "1", NoAnswer{SlideApp::Keynote, "unexpected answer: play" + US + "9223372036854775808" + US + "1"}},
        {"play" + US + "1.5" + US + "2", NoAnswer{SlideApp::Keynote, "unexpected answer: play" + US + "1.5" + US + "2"}},
        {"play" + US + "+" + US + "2", NoAnswer{SlideApp::Keynote, "unexpected answer: play" + US + "+" + US + "2"}},
        {"play" + US + "+-1" + US + "2", NoAnswer{SlideApp::Keynote, "unexpected answer: play" + US + "+-1" + US + "2"}},
        {long_answer + "\n", NoAnswer{SlideApp::Keynote, "unexpected answer: " + long_answer.substr(0, 80)}},
        // Cut at 80 characters, not bytes.
        {std::string(79, 'x') + "éé", NoAnswer{SlideApp::Keynote, "unexpected answer: " + std::string(79, 'x') + "é"}},
    };
    // Streaming the raw answer names the failing case in the report.
    for (const auto& c : cases) {
        EXPECT_EQ(parse_answer(SlideApp::Keynote, c.answer), c.expected) << c.answer;
    }
    // The app given to parse_answer is carried into the result unchanged, here PowerPoint.
    EXPECT_EQ(parse_answer(SlideApp::PowerPoint, "play" + US + "1" + US + "2" + US + "n"),
              SlideshowStatus(Playing{SlideApp::PowerPoint, 1, 2, "n"}));
}

// \r\n, a lone \r and \v each become \n, so "\r\r" gives an empty line. Trimming also drops
// non-breaking and ideographic spaces, not only ASCII ones.
TEST(SlideshowAnswer, TidiesLineBreaksAndTrims) {
    EXPECT_EQ(tidy_text("\nA\rB\vC "), "A\nB\nC");
    EXPECT_EQ(tidy_text("a\r\nb\r\rc"), "a\nb\n\nc");
    EXPECT_EQ(tidy_text("\u00a0\t notes\u3000\n"), "notes");
    EXPECT_EQ(tidy_text(" \r\n "), "");
}

TEST(SlideshowJson, TaggedByState) {
    struct Case {
        SlideshowStatus status;
        std::string json;
    };
    // Apps are written in snake case, and the notes are escaped as JSON strings. An empty "why" is
    // still written.
    const Case cases[] = {
        {Idle{}, R"({"state":"idle"})"},
        {Playing{SlideApp::KeynoteClassic, 3, 12, "a \"b\"\nc"},
         R"({"state":"playing","app":"keynote_classic","index":3,"count":12,"notes":"a \"b\"\nc"})"},
        {NoAnswer{SlideApp::PowerPoint, "boom"}, R"({"state":"no_answer","app":"power_point","why":"boom"})"},
        {NoAnswer{SlideApp::Keynote, ""}, R"({"state":"no_answer","app":"keynote","why":""})"},
    };
    // dump() is compared as text, so the key order is checked as well as the values.
    for (const auto& c : cases) EXPECT_EQ(serialize(c.status).dump(), c.json);
}

// Every script is wrapped in a two-second AppleScript timeout and names the app by bundle
// identifier. PowerPoint steps only when a slide show window exists.
TEST(SlideshowScripts, AreTheExactTexts) {
    EXPECT_EQ(slideshow::step_script(SlideApp::Keynote, SlideStep::Next),
              "with timeout of 2 seconds\ntell application id \"com.apple.Keynote\" to show next\nend timeout");
    EXPECT_EQ(slideshow::step_script(SlideApp::KeynoteClassic, SlideStep::Prev),
              "with timeout of 2 seconds\ntell application id \"com.apple.iWork.Keynote\" to show previous\nend timeout");
    EXPECT_EQ(slideshow::step_script(SlideApp::PowerPoint, SlideStep::Next),
              "with timeout of 2 seconds\ntell application id \"com.microsoft.Powerpoint\"\n"
              "\tif (count of slide show windows) > 0 then go to next slide (slideshow view of slide show window 1)\n"
              "end tell\nend timeout");
    EXPECT_EQ(slideshow::step_script(SlideApp::PowerPoint, SlideStep::Prev),
              "with timeout of 2 seconds\ntell application id \"com.microsoft.Powerpoint\"\n"
              "\tif (count of slide show windows) > 0 then go to previous slide (slideshow view of slide show window 1)\n"
              "end tell\nend timeout");
    EXPECT_EQ(slideshow::status_script(SlideApp::KeynoteClassic),
              "with timeout of 2 seconds\n"
              "tell application id \"com.apple.iWork.Keynote\"\n"
              "\tif not playing then return \"idle\"\n"
              "\tif (count of documents) = 0 then return \"idle\"\n"
              "\tset d to front document\n"
              "\tset s to current slide of d\n"
              "\tset n to presenter notes of s as text\n"
              "\treturn \"play\" & (ASCII character 31) & (slide number of s) & (ASCII character 31) & "
              "(count of slides of d) & (ASCII character 31) & n\n"
              "end tell\n"
              "end timeout");
    // The PowerPoint status script is checked by size, line count and key fragments rather than in
    // full. It must contain no space before a line break and must end with the closing lines.
    const std::string powerpoint = slideshow::status_script(SlideApp::PowerPoint);
    EXPECT_EQ(powerpoint.size(), 814u);
    EXPECT_EQ(std::count(powerpoint.begin(), powerpoint.end(), '\n'), 25);
    EXPECT_NE(powerpoint.find("\n\tset n to \"\"\n"), std::string::npos);
    EXPECT_NE(powerpoint.find("\n\t\t\t\t\tset n to content of text range of text frame of sh\n"), std::string::npos);
    EXPECT_EQ(powerpoint.find(" \n"), std::string::npos);
    EXPECT_TRUE(powerpoint.ends_with("\nend tell\nend timeout"));
}

TEST(SlideshowOsascript, TurnsEachEndingIntoItsResult) {
    test_support::FakeOsascript fake;
    struct Case {
        std::string out, err;
        int code;
        std::expected<std::string, std::string> expected;
    };
    // On exit 0 the standard output is returned untouched, even with spaces, and standard error is
    // ignored. Output that is not valid UTF-8 becomes empty. On failure, the text after "got an
    // error: " is kept, any error is trimmed, and -1712 becomes a fixed timeout message. No
    // standard error, or unreadable standard error, gives an empty error.
    const Case cases[] = {
        {"idle\n", "", 0, "idle\n"},
        {"  spaced \n", "warning: on standard error", 0, "  spaced \n"},
        {"\xff\xfe", "", 0, ""},
        {"", "0:40: execution error: Not authorized to send Apple events to Keynote. (-1743)\n", 1,
         std::unexpected(kNotAllowed)},
        {"", "0:40: execution error: Keynote got an error: AppleEvent timed out. (-1712)\n", 1,
         std::unexpected("the app did not answer in time")},
        {"", "0:52: execution error: Keynote got an error: Can’t get document 1. (-1728)\n", 1,
         std::unexpected("Can’t get document 1. (-1728)")},
        {"out", "  \t something broke \n", 1, std::unexpected("something broke")},
        {"", "", 3, std::unexpected("")},
        {"", "\xff error: x", 1, std::unexpected("")},
    };
    for (const auto& c : cases) {
        // answer rewrites all three files for Keynote, so no earlier case's output, error or code
        // carries over.
        fake.answer(SlideApp::Keynote, c.out, c.err, c.code);
        // The script only needs the quoted bundle identifier for the fake to answer as Keynote.
        EXPECT_EQ(slideshow::run_osascript("tell application id \"com.apple.Keynote\"", fake.system()), c.expected)
            << c.err;
    }
}

TEST(SlideshowOsascript, PassesTheScriptAsOneArgument) {
    test_support::FakeOsascript fake;
    // The PowerPoint status script has tabs, quotes and line breaks. The fake writes its second
    // argument back byte for byte, so an exact match shows it arrived as one argument.
    const std::string script = slideshow::status_script(SlideApp::PowerPoint);
    fake.answer(SlideApp::PowerPoint, "idle");
    ASSERT_TRUE(slideshow::run_osascript(script, fake.system()));
    EXPECT_EQ(fake.last_script(), script);
}

TEST(SlideshowOsascript, AProgramThatCannotStartGivesTheSystemsReason) {
    // The error is prefixed "osascript", not the full path, followed by the system's reason for
    // the failed start.
    slideshow::System system{"/nonexistent/osascript", {}};
    EXPECT_EQ(slideshow::run_osascript("x", system), std::unexpected(std::string("osascript: No such file or directory")));
}

TEST(SlideshowOsascript, GetsNoDescriptorOfTheProgram) {
    // A descriptor is kept open in the test process. The probe program then records which
    // descriptors it received when run as osascript.
    const auto leaky = kv_test::leaky_descriptor();
    ASSERT_TRUE(leaky);
    const kv_test::FdProbes probes;
    const slideshow::System system{probes.stand_in("osascript"), {}};
    // The probe prints nothing, so a clean exit gives an empty answer.
    EXPECT_EQ(slideshow::run_osascript("x", system), "");
    const auto runs = probes.runs("osascript");
    ASSERT_EQ(runs.size(), 1u);
    // Nothing beyond the three standard streams may reach the child.
    EXPECT_EQ(kv_test::beyond_the_streams(runs[0]), "");
}

TEST(SlideshowOsascript, AProgramThatNeverEndsIsKilledAndReapedAt2500Ms) {
    test_support::FakeOsascript fake;
    fake.hang(SlideApp::Keynote);
    kv_test::ManualClock clock;  // the thread that runs osascript
    auto system = fake.system();
    system.clock = &clock;
    std::optional<std::expected<std::string, std::string>> result;
    // result stays empty until run_osascript returns, which shows whether the thread is still
    // waiting.
    std::thread run([&] { result = slideshow::run_osascript(slideshow::status_script(SlideApp::Keynote), system); });

    // The program runs (its pid written down) while the thread polls every 15 ms.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!fake.started() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    const bool started = fake.started();
    EXPECT_TRUE(started) << "the fake osascript did not start";
    // Without a start the pid stays 0, and every later kill is guarded by started, so kill(0, …)
    // never signals the test's own process group.
    const pid_t pid = started ? fake.last_pid() : 0;

    // One millisecond short of the limit the program must still be alive and no result given.
    clock.advance(2499ms);
    EXPECT_FALSE(result);
    EXPECT_TRUE(started && ::kill(pid, 0) == 0) << "ended before its time was up";

    clock.set_threads(0);  // the thread ends at 2.5 s
    clock.advance(1ms);
    run.join();
    EXPECT_EQ(result, std::unexpected(std::string("the app did not answer in time")));
    // errno is cleared so that ESRCH can only come from this kill, which shows the process was
    // reaped rather than left as a zombie.
    errno = 0;
    EXPECT_TRUE(started && ::kill(pid, 0) == -1 && errno == ESRCH) << "killed and reaped: not even a zombie is left";
}

// Only apps the predicate calls running are asked, in the fixed order Keynote, Keynote classic,
// PowerPoint. A Playing answer or an unreadable answer ends the round. A failed run is held and
// the round goes on, and a later Playing still wins. If nothing plays, the first failure is
// returned, else Idle.
TEST(SlideshowStatus, AsksTheRunningAppsInOrder) {
    using enum SlideApp;
    const std::string playing = "play" + US + "4" + US + "9" + US + " notes \n";
    const std::string keynote(bundle_id(Keynote)), classic(bundle_id(KeynoteClassic)), powerpoint(bundle_id(PowerPoint));
    struct Case {
        const char* name;
        std::vector<SlideApp> running;
        std::function<void(test_support::FakeOsascript&)> answers;
        SlideshowStatus expected;
        std::vector<std::string> asked;
    };
    // In "asked", an app that is not running is never called, as in the case where Keynote is
    // refused and PowerPoint is not running.
    const Case cases[] = {
        {"none running", {}, [](auto&) {}, Idle{}, {}},
        {"keynote idle, powerpoint plays",
         {Keynote, PowerPoint},
         [&](auto& f) {
             f.answer(Keynote, "idle\n");
             f.answer(PowerPoint, playing);
         },
         Playing{PowerPoint, 4, 9, "notes"},
         {keynote, powerpoint}},
        {"keynote not allowed, powerpoint not running",
         {Keynote},
         [](auto& f) { f.answer(Keynote, "", "execution error: Not authorized (-1743)", 1); },
         NoAnswer{Keynote, kNotAllowed},
         {keynote}},
        {"keynote fails, powerpoint plays",
         {Keynote, PowerPoint},
         [&](auto& f) {
             f.answer(Keynote, "", "error: first", 1);
             f.answer(PowerPoint, playing);
         },
         Playing{PowerPoint, 4, 9, "notes"},
         {keynote, powerpoint}},
        {"the first failure is held",
         {Keynote, KeynoteClassic, PowerPoint},
         [&](auto& f) {
             f.answer(Keynote, "", "error: first", 1);
             f.answer(KeynoteClassic, "idle");
             f.answer(PowerPoint, "", "error: second", 1);
         },
         NoAnswer{Keynote, "first"},
         {keynote, classic, powerpoint}},
        {"an unreadable answer ends the question",
         {Keynote, KeynoteClassic, PowerPoint},
         [&](auto& f) {
             f.answer(Keynote, "idle");
             f.answer(KeynoteClassic, "what?");
             f.answer(PowerPoint, playing);
         },
         NoAnswer{KeynoteClassic, "unexpected answer: what?"},
         {keynote, classic}},
        {"keynote plays, later apps are not asked",
         {Keynote, PowerPoint},
         [&](auto& f) { f.answer(Keynote, playing); },
         Playing{Keynote, 4, 9, "notes"},
         {keynote}},
        {"all idle", {KeynoteClassic}, [](auto& f) { f.answer(KeynoteClassic, ""); }, Idle{}, {classic}},
    };
    for (const auto& c : cases) {
        // A fresh fake for each case keeps the calls and answers of earlier cases out.
        test_support::FakeOsascript fake;
        c.answers(fake);
        EXPECT_EQ(slideshow::status(fake.system(c.running)), c.expected) << c.name;
        EXPECT_EQ(fake.calls(), c.asked) << c.name;
    }
}

TEST(SlideshowStatus, OnThisSystemNothingRunsAndNothingIsStarted) {
    // On the test machine no slideshow app runs.
    EXPECT_TRUE(slideshow::running_apps().empty());
    for (const SlideApp app : kSlideApps) EXPECT_FALSE(slideshow::is_running(app));
    test_support::FakeOsascript fake;
    // With an empty predicate, status still asks no app and gives Idle here.
    slideshow::System system{fake.path(), {}};
    EXPECT_EQ(slideshow::status(system), SlideshowStatus(Idle{}));
    EXPECT_TRUE(fake.calls().empty());
}

TEST(SlideshowStep, RunsTheStepScriptAndGivesItsError) {
    test_support::FakeOsascript fake;
    // Output of a step script is ignored: only the exit decides success.
    fake.answer(SlideApp::PowerPoint, "ignored output");
    EXPECT_TRUE(slideshow::step(SlideApp::PowerPoint, SlideStep::Prev, fake.system()));
    EXPECT_EQ(fake.last_script(), slideshow::step_script(SlideApp::PowerPoint, SlideStep::Prev));
    fake.answer(SlideApp::Keynote, "", "execution error: Keynote got an error: nope (-1708)", 1);
    // The step error keeps the text after "got an error: ", as run_osascript does for status.
    EXPECT_EQ(slideshow::step(SlideApp::Keynote, SlideStep::Next, fake.system()),
              std::unexpected(std::string("nope (-1708)")));
    EXPECT_EQ(fake.last_script(), slideshow::step_script(SlideApp::Keynote, SlideStep::Next));
}
