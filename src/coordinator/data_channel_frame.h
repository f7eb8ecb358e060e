#pragma once
// One binary message on the viewer's "data-transfer" channel: a 12-byte big-endian header (type,
// last flag, index, total, a 32-bit tag, two reserved bytes) and at most 65,536 payload bytes. A
// file's tag is a keyed hash of its transfer id; a screenshot's tag holds its width and height.
// The sender keeps at most about 1 MiB queued and gives up on a channel that has not drained for
// 10 s.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vantorel::media {
class DataChannel;
}

namespace vantorel::coordinator {

struct DataChannelFrame {
    enum class Type : std::uint8_t { file = 1, screenshot = 2 };

    static constexpr std::size_t kHeaderBytes = 12;
    static constexpr std::size_t kMaxPayloadBytes = 65'536;
    // Index and total are 16-bit: an object needing more frames cannot be framed.
    static constexpr std::int64_t kMaxFrames = 65'535;
    static constexpr std::uint64_t kBufferedAmountHigh = 1'048'576;
    static constexpr std::chrono::milliseconds kStallLimit{10'000};

    Type type = Type::file;
    bool last = false;
    std::uint16_t index = 0;
    std::uint16_t total = 0;
    std::uint32_t tag = 0;

    // Frames of an object of `size` bytes: rounded up, 0 for an empty one.
    static std::int64_t totalFor(std::int64_t size);
    // Width in the high 16 bits, height in the low.
    static std::uint32_t screenshotTag(std::uint16_t width, std::uint16_t height);
    // The same for every frame of one transfer within this process only: keyed with a secret drawn
    // once per process, so receivers cannot (and must not) recompute it.
    static std::uint32_t transferTag(std::string_view requestId);

    // The header followed by `payload` (at most kMaxPayloadBytes).
    std::string encode(std::string_view payload) const;
    // Writes the 12 header bytes at `out`.
    void writeHeader(char* out) const;

    enum class Sent : std::uint8_t { sent, stalled, closed };
    // From a background thread: waits while more than kBufferedAmountHigh bytes are queued (at
    // most kStallLimit), then sends `message` as one binary message.
    static Sent sendWithBackPressure(media::DataChannel& channel, const std::string& message);
};

}  // namespace vantorel::coordinator
