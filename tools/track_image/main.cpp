// track-image: runs the hand tracker on one photo as it runs on camera pictures and
// prints the hands it follows as one JSON object on standard output:
//   {"width": W, "height": H, "hands": [{"label": "Right", "score": 0.97,
//     "presence": 0.99, "points": [[x, y, z], ... 21 points]}]}
// x and y are pixels of the photo; z is in photo widths, as the tracker gives it.
#include "photo.h"

#include <kv_player/hands/tracker.h>

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdio>
#include <string_view>

namespace {

// Printed on standard error whenever the command line is rejected; main then exits with status 2.
constexpr const char* usage =
    "usage: track-image [--lite] [--hands N] [--steps N] [--threads N] PHOTO\n"
    "  --lite       the lite model pair (default: the full pair)\n"
    "  --hands N    follow up to N hands, 1 or 2 (default 1)\n"
    "  --steps N    tracking steps on the photo, at least 2 (default 3): the first\n"
    "               finds palms, the later ones follow the hands\n"
    "  --threads N  threads per model run (default 1)\n";

// Defaults match the usage text; hands and steps are 64-bit so parse_number can write into them
// directly.
struct Arguments {
    bool lite = false;
    std::uint64_t hands = 1;
    std::uint64_t steps = 3;
    unsigned threads = 1;
    std::string photo;
};

// True only if the whole text is one unsigned number that fits: "3x" stops before the x, so the
// end check fails; an empty or too-large number sets an error.
bool parse_number(std::string_view text, std::uint64_t& out) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

std::optional<Arguments> parse(int argc, char** argv) {
    Arguments args;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Takes the following argument as the value by advancing i, so the loop skips it. It fails
        // if no value follows, if the value is not a number, or if it lies outside [least, most].
        // For example, "--hands 3" fails because most is 2.
        const auto number = [&](std::uint64_t& out, std::uint64_t least, std::uint64_t most) {
            return i + 1 < argc && parse_number(argv[++i], out) && out >= least && out <= most;
        };
        // Parsed into a 64-bit value and range-checked first, so the narrowing to unsigned never
        // truncates.
        std::uint64_t threads = 0;
        if (arg == "--lite") {
            args.lite = true;
        } else if (arg == "--hands") {
            if (!number(args.hands, 1, 2)) return std::nullopt;
        } else if (arg == "--steps") {
            if (!number(args.steps, 2, 1000)) return std::nullopt;
        } else if (arg == "--threads") {
            if (!number(threads, 1, 256)) return std::nullopt;
            args.threads = static_cast<unsigned>(threads);
        } else if (!arg.starts_with("-") && args.photo.empty()) {
            args.photo = arg;
        } else {
            return std::nullopt;
        }
    }
    // A command line with options but no photo is rejected too.
    if (args.photo.empty()) return std::nullopt;
    return args;
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = parse(argc, argv);
    if (!args) {
        std::fputs(usage, stderr);
        return 2;
    }
    const auto photo = kv_tools::read_photo(args->photo);
    if (!photo) {
        std::fprintf(stderr, "track-image: %s\n", photo.error().c_str());
        return 1;
    }
    auto models = kv_player::hands::Models::load(args->lite, args->threads);
    if (!models) {
        std::fprintf(stderr, "track-image: hand model: %s\n", models.error().c_str());
        return 1;
    }
    kv_player::hands::Tracker tracker(std::move(*models), args->hands, 1);
    kv_player::hands::FrameResult result;
    // The same photo is fed as every frame, and only the last step's result is printed. By the
    // usage text, the first step finds palms and later steps follow the hands.
    for (std::uint64_t step = 0; step < args->steps; ++step) {
        auto next = tracker.frame(photo->rgb, photo->width, photo->height);
        if (!next) {
            std::fprintf(stderr, "track-image: a step failed: %s\n", next.error().c_str());
            return 1;
        }
        result = std::move(*next);
    }

    // The tracker's x and y are multiplied by the photo size to give pixels: x 0.5 on a 640-wide
    // photo prints 320. z is printed unchanged.
    const auto W = static_cast<float>(photo->width);
    const auto H = static_cast<float>(photo->height);
    nlohmann::ordered_json hands = nlohmann::ordered_json::array();
    for (const auto& hand : result.hands) {
        nlohmann::ordered_json points = nlohmann::ordered_json::array();
        for (std::size_t k = 0; k < 21; ++k) {
            // Landmarks are a flat array of three floats per point, so point k sits at 3k, 3k+1
            // and 3k+2.
            points.push_back({hand.landmarks[3 * k] * W, hand.landmarks[3 * k + 1] * H, hand.landmarks[3 * k + 2]});
        }
        hands.push_back({{"label", hand.label}, {"score", hand.score}, {"presence", hand.presence}, {"points", points}});
    }
    // ordered_json keeps keys in insertion order, so the output reads width, height, hands.
    const nlohmann::ordered_json out{{"width", photo->width}, {"height", photo->height}, {"hands", hands}};
    // puts adds a newline, so the object is one line of output.
    std::puts(out.dump().c_str());
    return 0;
}
