#include "coordinator/data_channel_frame.h"

#include <array>
#include <random>

#include "core/digest.h"
#include "media/webrtc_peer.h"

namespace vantorel::coordinator {

namespace {

const std::string& processTagKey() {
    static const std::string key = [] {
        std::random_device device;
        std::string bytes(32, '\0');
        for (auto& b : bytes) b = static_cast<char>(device() & 0xFF);
        return bytes;
    }();
    return key;
}

}  // namespace

std::int64_t DataChannelFrame::totalFor(std::int64_t size) {
    if (size <= 0) return 0;
    return (size + static_cast<std::int64_t>(kMaxPayloadBytes) - 1) / static_cast<std::int64_t>(kMaxPayloadBytes);
}

std::uint32_t DataChannelFrame::screenshotTag(std::uint16_t width, std::uint16_t height) {
    return (static_cast<std::uint32_t>(width) << 16) | height;
}

std::uint32_t DataChannelFrame::transferTag(std::string_view requestId) {
    std::string keyed = processTagKey();
    keyed.append(requestId);
    const auto digest = core::sha256(keyed);
    const auto bytes = core::asBytes(digest);
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[0])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[3]));
}

void DataChannelFrame::writeHeader(char* out) const {
    const auto put = [&](std::size_t at, std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out[at + i] = static_cast<char>((value >> (8 * (bytes - 1 - i))) & 0xFF);
    };
    put(0, static_cast<std::uint8_t>(type), 1);
    put(1, last ? 1 : 0, 1);
    put(2, index, 2);
    put(4, total, 2);
    put(6, tag, 4);
    put(10, 0, 2);
}

std::string DataChannelFrame::encode(std::string_view payload) const {
    std::string message(kHeaderBytes + payload.size(), '\0');
    writeHeader(message.data());
    if (!payload.empty()) message.replace(kHeaderBytes, payload.size(), payload);
    return message;
}

DataChannelFrame::Sent DataChannelFrame::sendWithBackPressure(media::DataChannel& channel, const std::string& message) {
    if (channel.state() != media::DataChannelState::open) return Sent::closed;
    if (channel.bufferedAmount() > kBufferedAmountHigh &&
        !channel.waitForBufferedAmountLow(kBufferedAmountHigh, kStallLimit))
        return channel.state() == media::DataChannelState::open ? Sent::stalled : Sent::closed;
    if (!channel.send(message, true)) return Sent::closed;
    return Sent::sent;
}

}  // namespace vantorel::coordinator
