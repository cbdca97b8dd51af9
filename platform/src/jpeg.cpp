#include "platform/jpeg.h"

#include <turbojpeg.h>

#include <memory>

namespace platform::jpeg {
namespace {

struct Handle {
    explicit Handle(tjhandle handle) : h(handle) {}
    ~Handle() {
        if (h) tjDestroy(h);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    tjhandle h;
};

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_rgb(const std::uint8_t* rgb, std::uint32_t width,
                                                                 std::uint32_t height, int quality,
                                                                 std::size_t reserve) {
    if (width == 0 || height == 0) return std::unexpected("empty picture");
    if (quality < 1 || quality > 100) return std::unexpected("quality out of range");
    // One encoder per thread: creating it costs more than a small encode.
    thread_local Handle handle(tjInitCompress());
    if (!handle.h) return std::unexpected(tjGetErrorStr2(nullptr));
    // Encode into a buffer of the worst-case size, then copy out what was used.
    const unsigned long bound = tjBufSize(static_cast<int>(width), static_cast<int>(height), TJSAMP_420);
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> buf(tjAlloc(static_cast<int>(bound)), tjFree);
    if (!buf) return std::unexpected("out of memory");
    unsigned char* out = buf.get();
    unsigned long size = bound;
    if (tjCompress2(handle.h, rgb, static_cast<int>(width), 0, static_cast<int>(height), TJPF_RGB, &out, &size,
                    TJSAMP_420, quality, TJFLAG_NOREALLOC) != 0) {
        return std::unexpected(tjGetErrorStr2(handle.h));
    }
    std::vector<std::uint8_t> jpeg;
    jpeg.reserve(std::max<std::size_t>(reserve, size));
    jpeg.assign(out, out + size);
    return jpeg;
}

std::expected<Decoded, std::string> decode_rgb(const std::uint8_t* jpeg, std::size_t size) {
    Handle handle(tjInitDecompress());
    if (!handle.h) return std::unexpected(tjGetErrorStr2(nullptr));
    int width = 0, height = 0, subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(handle.h, jpeg, size, &width, &height, &subsamp, &colorspace) != 0) {
        return std::unexpected(tjGetErrorStr2(handle.h));
    }
    Decoded out;
    out.width = static_cast<std::uint32_t>(width);
    out.height = static_cast<std::uint32_t>(height);
    out.rgb.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    if (tjDecompress2(handle.h, jpeg, size, out.rgb.data(), width, 0, height, TJPF_RGB, 0) != 0) {
        return std::unexpected(tjGetErrorStr2(handle.h));
    }
    return out;
}

}  // namespace platform::jpeg
