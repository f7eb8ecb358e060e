// Latency as the viewer feels it, end to end on loopback: the real agent binary (signed in against
// devplane, as bench_agent_start runs it) streams its 1920x1080 Xvfb desktop to devplane's viewer
// page in a headless browser (Chromium, in a network namespace that has only loopback; Firefox ESR,
// which plays VP8 here, in one that has an interface too). An X client of this bench, a 240x240
// patch, changes its colour at known times or when it is clicked; the page reads the patch's colour
// (through a canvas, away from the pointer the agent draws in) from every frame it presents
// (requestVideoFrameCallback) and at every animation frame, so each change is followed from the
// glass it was drawn on to the glass it is shown on. The glass is the first animation frame that draws the change: Chromium's
// "presented" stamp means different moments on its two rendering paths (the animation frame that
// picked the frame, or with a playout delay of 0 the frame's arrival), so it is printed beside:
//   - still desktop: one change every 500-800 ms, nothing else moving;
//   - busy desktop: the same, while a painter process of this bench repaints the rest of the screen
//     on an absolute 60 Hz schedule (every 30 fps tick of the agent sees a change);
//   - input to photon: the page clicks the patch through the viewer's input channel every 500-800
//     ms; the agent posts the click, the patch changes colour on it; still and busy;
//   - the local stream beside them: the browser sending a canvas to itself from one peer connection
//     to another in a page of its own, its patch changed after the same delays as the still case,
//     sparse (a frame per change) and at 30 fps (the rest repainted at 60 Hz).
// For each change: change -> first and last packet of its frame on the wire (a raw-socket capture
// of the namespace's loopback: SRTP leaves RTP headers in the clear), wire -> receiveTime,
// receiveTime -> presented -> glass, wire -> glass; the receiver's jitter-buffer and processing delay
// (getStats); glass to glass and input to photon median, p95 and max; changes never shown until a
// later change, and those shown more than 100 ms late (each listed); how far the frames leave from
// their RTP timestamps. Busy: the painter's rate, the frames the agent sent and the frames the page
// presented, a second. The floor: the agent's change -> wire time plus the local stream's wire ->
// glass time, from the same run. The agent's processor time over each of its cases, as a share of
// one core.
//   bench_viewer_latency [--browser chromium,firefox] [--seconds 40] [--clicks 45]
//                        [--cases still,busy,click-still,click-busy,local] [--strip-playout-delay]
//                        [--natural-size]
// --browser: the browsers, each run in turn (by default both). --strip-playout-delay: the page
// offers without the playout-delay header extension (as a browser that has none), so the agent
// answers without it. --natural-size: both pages show the picture at its own size instead of scaled
// into the window. Prints one JSON report a browser.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <fmt/format.h>

#include <QCoreApplication>
#include <QProcess>
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "band_painter.h"
#include "core/main_thread.h"
#include "core/unique_fd.h"
#include "helper_paths.h"
#include "loopback_bench.h"
#include "process_cpu.h"
#include "support/devplane_process.h"
#include "support/event_loop.h"
#include "support/own_x_server.h"

namespace {

using namespace vantorel;
using Json = nlohmann::json;

constexpr const char* kProject = "demo-latency-bench";
constexpr int kScreenWidth = 1920, kScreenHeight = 1080;
// The patch, on the screen, and the two points of it that matter: where the page clicks and, well
// away from the pointer the agent draws there, where the colour is read.
constexpr int kPatchX = 120, kPatchY = 720, kPatchSize = 240;
constexpr double kClickX = (kPatchX + 0.2 * kPatchSize) / kScreenWidth, kClickY = (kPatchY + 0.2 * kPatchSize) / kScreenHeight;
constexpr double kSampleX = (kPatchX + 0.72 * kPatchSize) / kScreenWidth,
                 kSampleY = (kPatchY + 0.72 * kPatchSize) / kScreenHeight;
// The patch's colours, in turn; far apart, so a compressed frame is never taken for another.
constexpr std::array<std::array<int, 3>, 6> kPalette{
    {{230, 40, 40}, {40, 200, 40}, {40, 40, 230}, {230, 230, 40}, {230, 40, 230}, {40, 230, 230}}};
constexpr int kLateMs = 100;

double wallMs() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return double(now.tv_sec) * 1000.0 + double(now.tv_nsec) / 1e6;
}

void say(const Json& line) {
    std::printf("%s\n", line.dump().c_str());
    std::fflush(stdout);
}

// ---- the patch: an X client of the bench (a process of its own) ----

// Changes colour after random delays of 500-800 ms on "run <ms> <seed>", and at once on a button
// press; prints every change ({"k": colour, "t": when drawn}, with "press" for a click). "unmap"
// takes every other window off the screen (the agent's own window would change the desktop).
int runPatch(const char* display) {
    xcb_connection_t* c = xcb_connect(display, nullptr);
    if (xcb_connection_has_error(c)) return 1;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t window = xcb_generate_id(c);
    const uint32_t values[] = {0x808080, 1, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_BUTTON_PRESS};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, kPatchX, kPatchY, kPatchSize, kPatchSize, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c, window);
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, window, 0, nullptr);
    uint32_t current = 0x808080;
    int changes = 0;
    const auto fill = [&] {
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &current);
        const xcb_rectangle_t all{0, 0, kPatchSize, kPatchSize};
        xcb_poly_fill_rectangle(c, window, gc, 1, &all);
    };
    const auto roundTrip = [&] { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); };
    // Drawn, then timed, then made sure of: the time is when the server got it.
    const auto change = [&](Json line) {
        const int k = changes++ % int(kPalette.size());
        const auto& rgb = kPalette[size_t(k)];
        current = uint32_t(rgb[0]) << 16 | uint32_t(rgb[1]) << 8 | uint32_t(rgb[2]);
        const uint32_t above = XCB_STACK_MODE_ABOVE;
        xcb_configure_window(c, window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
        fill();
        const double t = wallMs();
        xcb_flush(c);
        roundTrip();
        line["k"] = k;
        line["t"] = t;
        say(line);
    };
    roundTrip();
    say({{"ready", true}});
    std::mt19937 random;
    std::optional<double> runEnd, nextChange;
    std::string input;
    for (;;) {
        const double now = wallMs();
        if (nextChange && now >= *nextChange) {
            change(Json::object());
            const double after = std::uniform_real_distribution<double>(500, 800)(random);
            nextChange = *nextChange + after < *runEnd ? std::optional(*nextChange + after) : std::nullopt;
            if (!nextChange) say({{"done", true}});
            continue;
        }
        const int timeout = nextChange ? std::max(0, int(std::ceil(*nextChange - now))) : -1;
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {xcb_get_file_descriptor(c), POLLIN, 0}};
        ::poll(fds, 2, timeout);
        while (xcb_generic_event_t* event = xcb_poll_for_event(c)) {
            const uint8_t type = event->response_type & 0x7f;
            if (type == XCB_BUTTON_PRESS) {
                change({{"press", wallMs()}});
            } else if (type == XCB_EXPOSE) {
                fill();
                xcb_flush(c);
            }
            std::free(event);
        }
        if (xcb_connection_has_error(c)) return 1;
        if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
        char buffer[256];
        const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (got <= 0) return 0;
        input.append(buffer, size_t(got));
        for (size_t end; (end = input.find('\n')) != std::string::npos;) {
            const std::string line = input.substr(0, end);
            input.erase(0, end + 1);
            if (line == "quit") return 0;
            if (line == "unmap") {
                int unmapped = 0;
                if (auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), nullptr)) {
                    const xcb_window_t* children = xcb_query_tree_children(tree);
                    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
                        if (children[i] == window) continue;
                        auto* attributes =
                            xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
                        if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE) {
                            xcb_unmap_window(c, children[i]);
                            ++unmapped;
                        }
                        std::free(attributes);
                    }
                    std::free(tree);
                }
                roundTrip();
                say({{"unmapped", unmapped}});
            } else if (line.rfind("run ", 0) == 0) {
                unsigned ms = 0, seed = 0;
                if (std::sscanf(line.c_str(), "run %u %u", &ms, &seed) != 2) continue;
                random.seed(seed);
                const double start = wallMs();
                runEnd = start + ms;
                nextChange = start + std::uniform_real_distribution<double>(500, 800)(random);
            }
        }
    }
}

// ---- the painter: the rest of the screen repainted on an absolute 60 Hz schedule ----

// Sixteen moving bands over the root window (the patch, a window of its own, is left alone).
// Prints {"paints": n, "t": when} every second.
[[noreturn]] void runPainter(const char* display) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    vantorel::bench::BandPainter painter(display);
    constexpr long kPeriodNs = 1'000'000'000L / 60;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    double lastSaid = wallMs();
    for (uint64_t frame = 0;; ++frame) {
        painter.paint(frame);
        if (wallMs() - lastSaid >= 1000) {
            lastSaid = wallMs();
            say({{"paints", frame + 1}, {"t", lastSaid}});
        }
        next.tv_nsec += kPeriodNs;
        if (next.tv_nsec >= 1'000'000'000L) {
            next.tv_nsec -= 1'000'000'000L;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
}

// ---- the wire: RTP headers of every UDP packet leaving on loopback ----

class WireCapture {
public:
    struct Frame {
        double first = 0, last = 0;  // wall ms of its first and last packet
        int packets = 0;
        bool marker = false;
    };

    ~WireCapture() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool start() {
        fd_ = core::UniqueFd(::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL)));
        if (!fd_) return false;
        sockaddr_ll address{};
        address.sll_family = AF_PACKET;
        address.sll_protocol = htons(ETH_P_ALL);
        address.sll_ifindex = int(if_nametoindex("lo"));
        if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
        const int on = 1;
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        const int buffer = 16 << 20;
        ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
        thread_ = std::thread([this] { run(); });
        return true;
    }
    // The frames of one RTP stream whose first packet left within [from, to], by RTP timestamp.
    std::map<uint32_t, Frame> frames(uint32_t ssrc, double from, double to) {
        std::lock_guard lock(mutex_);
        std::map<uint32_t, Frame> out;
        auto stream = streams_.find(ssrc);
        if (stream == streams_.end()) return out;
        for (const auto& [ts, frame] : stream->second) {
            if (frame.first >= from && frame.first <= to) out[ts] = frame;
        }
        return out;
    }

    // The header extensions a stream's packets carried: by id, how many packets and the last bytes.
    Json extensionsOf(uint32_t ssrc) {
        std::lock_guard lock(mutex_);
        Json out{{"packets", packets_[ssrc]}, {"byId", Json::object()}};
        for (const auto& [id, seen] : extensions_[ssrc])
            out["byId"][std::to_string(id)] = {{"packets", seen.first}, {"lastBytes", seen.second}};
        return out;
    }

private:
    void run() {
        uint8_t packet[256];
        alignas(cmsghdr) char control[256];
        while (!stop_) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 200) <= 0) continue;
            for (;;) {
                sockaddr_ll from{};
                iovec io{packet, sizeof packet};
                msghdr message{};
                message.msg_name = &from;
                message.msg_namelen = sizeof from;
                message.msg_iov = &io;
                message.msg_iovlen = 1;
                message.msg_control = control;
                message.msg_controllen = sizeof control;
                const ssize_t length = ::recvmsg(fd_.get(), &message, MSG_TRUNC | MSG_DONTWAIT);
                if (length < 0) break;
                // Each packet on loopback is seen leaving and arriving: leaving counts.
                if (from.sll_pkttype != PACKET_OUTGOING) continue;
                double when = wallMs();
                for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
                    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                        timespec stamp{};
                        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                        when = double(stamp.tv_sec) * 1000.0 + double(stamp.tv_nsec) / 1e6;
                    }
                }
                take(packet, std::min<size_t>(size_t(length), sizeof packet), ntohs(from.sll_protocol), when);
            }
        }
    }
    void take(const uint8_t* p, size_t size, uint16_t protocol, double when) {
        size_t udp = 0;
        if (protocol == ETH_P_IP && size >= 20 && p[9] == 17) {
            udp = size_t(p[0] & 0x0f) * 4;
        } else if (protocol == ETH_P_IPV6 && size >= 40 && p[6] == 17) {
            udp = 40;
        } else {
            return;
        }
        const size_t rtp = udp + 8;
        if (size < rtp + 12) return;
        const uint8_t* h = p + rtp;
        // RTP version 2, not RTCP (whose packet types 192-223 sit where marker and payload type are).
        if ((h[0] >> 6) != 2 || (h[1] >= 192 && h[1] <= 223)) return;
        const uint32_t ts = uint32_t(h[4]) << 24 | uint32_t(h[5]) << 16 | uint32_t(h[6]) << 8 | h[7];
        const uint32_t ssrc = uint32_t(h[8]) << 24 | uint32_t(h[9]) << 16 | uint32_t(h[10]) << 8 | h[11];
        // The one-byte header extensions it carries (SRTP leaves them in the clear too).
        std::vector<std::pair<int, std::string>> extensions;
        const size_t csrcEnd = 12 + size_t(h[0] & 0x0f) * 4;
        if ((h[0] & 0x10) && size >= rtp + csrcEnd + 4 && h[csrcEnd] == 0xbe && h[csrcEnd + 1] == 0xde) {
            const size_t words = size_t(h[csrcEnd + 2]) << 8 | h[csrcEnd + 3];
            const size_t end = std::min(size - rtp, csrcEnd + 4 + words * 4);
            for (size_t at = csrcEnd + 4; at < end;) {
                const int id = h[at] >> 4;
                if (id == 0) {
                    ++at;
                    continue;
                }
                if (id == 15) break;
                const size_t length = size_t(h[at] & 0x0f) + 1;
                std::string bytes;
                for (size_t i = 0; i < length && at + 1 + i < end; ++i) bytes += fmt::format("{:02x}", h[at + 1 + i]);
                extensions.emplace_back(id, bytes);
                at += 1 + length;
            }
        }
        std::lock_guard lock(mutex_);
        for (const auto& [id, bytes] : extensions) {
            auto& seen = extensions_[ssrc][id];
            ++seen.first;
            seen.second = bytes;
        }
        ++packets_[ssrc];
        Frame& frame = streams_[ssrc][ts];
        if (frame.packets == 0) frame.first = when;
        frame.last = std::max(frame.last, when);
        ++frame.packets;
        frame.marker = frame.marker || (h[1] & 0x80);
    }

    core::UniqueFd fd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::map<uint32_t, std::map<uint32_t, Frame>> streams_;
    std::map<uint32_t, uint64_t> packets_;
    std::map<uint32_t, std::map<int, std::pair<uint64_t, std::string>>> extensions_;
};

// ---- a child process spoken to in JSON lines ----

class LineChild {
public:
    explicit LineChild(const QString& name) : name_(name) {
        process_.setProcessChannelMode(QProcess::SeparateChannels);
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, &process_, [this] {
            buffer_ += process_.readAllStandardOutput();
            for (qsizetype end; (end = buffer_.indexOf('\n')) >= 0;) {
                const QByteArray line = buffer_.left(end).trimmed();
                buffer_.remove(0, end + 1);
                Json json = Json::parse(line.toStdString(), nullptr, false);
                if (json.is_object()) lines_.push_back(std::move(json));
                else if (!line.isEmpty()) std::fprintf(stderr, "[%s] %s\n", qPrintable(name_), line.constData());
            }
        });
        QObject::connect(&process_, &QProcess::readyReadStandardError, &process_, [this] {
            const QByteArray chunk = process_.readAllStandardError();
            std::fwrite(chunk.constData(), 1, size_t(chunk.size()), stderr);
        });
    }
    ~LineChild() { end(); }
    bool start(const QString& program, const QStringList& arguments) {
        process_.start(program, arguments);
        return process_.waitForStarted(5000);
    }
    void send(const std::string& line) {
        process_.write(QByteArray::fromStdString(line + "\n"));
        process_.waitForBytesWritten(1000);
    }
    void send(const Json& json) { send(json.dump()); }
    // The next line that matches (earlier ones that do not stay queued), or an error line.
    std::optional<Json> await(const std::function<bool(const Json&)>& match, int timeoutMs) {
        std::optional<Json> found;
        vantorel::testing::waitUntil(
            [&] {
                for (auto it = lines_.begin(); it != lines_.end(); ++it) {
                    if (match(*it) || it->contains("error")) {
                        found = std::move(*it);
                        lines_.erase(it);
                        return true;
                    }
                }
                return process_.state() == QProcess::NotRunning;
            },
            timeoutMs);
        return found;
    }
    std::optional<Json> awaitKey(const std::string& key, int timeoutMs) {
        return await([&](const Json& j) { return j.contains(key); }, timeoutMs);
    }
    // Every line queued so far.
    std::vector<Json> drain() {
        std::vector<Json> out(lines_.begin(), lines_.end());
        lines_.clear();
        return out;
    }
    void end() {
        if (process_.state() == QProcess::NotRunning) return;
        process_.closeWriteChannel();
        if (!process_.waitForFinished(5000)) {
            process_.terminate();
            if (!process_.waitForFinished(3000)) process_.kill();
            process_.waitForFinished(3000);
        }
    }

private:
    QString name_;
    QProcess process_;
    QByteArray buffer_;
    std::deque<Json> lines_;
};

// ---- figures ----

Json summary(std::vector<double> values) {
    if (values.empty()) return {{"n", 0}};
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    const auto round1 = [](double v) { return std::round(v * 10.0) / 10.0; };
    const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
    const size_t p95 = std::min(n - 1, size_t(std::ceil(0.95 * double(n))) - 1);
    return {{"n", n}, {"median", round1(median)}, {"p95", round1(values[p95])}, {"max", round1(values.back())}};
}

struct Change {
    Change(double when, int colour) : t(when), k(colour) {}
    double t = 0;  // drawn (wall ms)
    int k = -1;    // its colour
    std::optional<double> input;  // the page sent the click that made it
    std::optional<double> press;  // the patch saw the button pressed
};

struct Presented {
    double p = 0;  // presented
    std::optional<double> e, r;
    std::optional<uint32_t> rtp;
    int64_t n = 0;
    int k = -1;  // the colour seen
};

int classify(const Json& colour) {
    if (!colour.is_array() || colour.size() != 3) return -1;
    for (size_t k = 0; k < kPalette.size(); ++k) {
        bool near = true;
        for (size_t c = 0; c < 3; ++c) near = near && std::abs(colour[c].get<int>() - kPalette[k][c]) <= 70;
        if (near) return int(k);
    }
    return -1;
}

// What an animation frame of the page drew: the first one to draw a new colour.
struct Drawn {
    double t = 0;
    int k = -1;
};

std::vector<Drawn> drawnOf(const Json& drawn) {
    std::vector<Drawn> out;
    for (const auto& d : drawn) {
        if (d.value("t", Json()).is_number()) out.push_back({d["t"].get<double>(), classify(d.value("c", Json()))});
    }
    return out;
}

std::vector<Presented> presentedOf(const Json& frames) {
    std::vector<Presented> out;
    for (const auto& f : frames) {
        if (!f["p"].is_number()) continue;
        Presented p;
        p.p = f["p"].get<double>();
        if (f["e"].is_number()) p.e = f["e"].get<double>();
        if (f["r"].is_number()) p.r = f["r"].get<double>();
        if (f["rtp"].is_number()) p.rtp = f["rtp"].get<uint32_t>();
        p.n = f["n"].is_number() ? f["n"].get<int64_t>() : 0;
        p.k = classify(f["c"]);
        out.push_back(p);
    }
    return out;
}

// Differences of the receiver's counters over a case, per frame where they are totals.
Json statsOver(const Json& stats) {
    const Json a = stats.value("before", Json());
    const Json b = stats.value("after", Json());
    if (!a.is_object() || !b.is_object()) return Json::object();
    const auto delta = [&](const char* key) {
        return a.value(key, Json()).is_number() && b.value(key, Json()).is_number()
                   ? b[key].get<double>() - a[key].get<double>()
                   : 0.0;
    };
    const double emitted = delta("jitterBufferEmittedCount");
    const double decoded = delta("framesDecoded");
    const auto perFrame = [](double total, double count) { return count > 0 ? std::round(total / count * 1e4) / 10.0 : 0.0; };
    Json out{{"framesReceived", delta("framesReceived")},
             {"framesDecoded", decoded},
             {"framesDropped", delta("framesDropped")},
             {"jitterBufferDelayMsPerFrame", perFrame(delta("jitterBufferDelay"), emitted)},
             {"jitterBufferTargetDelayMsPerFrame", perFrame(delta("jitterBufferTargetDelay"), emitted)},
             {"jitterBufferMinimumDelayMsPerFrame", perFrame(delta("jitterBufferMinimumDelay"), emitted)},
             {"processingDelayMsPerFrame", perFrame(delta("totalProcessingDelay"), decoded)},
             {"decodeTimeMsPerFrame", perFrame(delta("totalDecodeTime"), decoded)},
             {"freezes", delta("freezeCount")},
             {"nacks", delta("nackCount")},
             {"plis", delta("pliCount")},
             {"packetsLost", delta("packetsLost")}};
    if (b.value("decoderImplementation", Json()).is_string()) out["decoder"] = b["decoderImplementation"];
    if (b.value("codec", Json()).is_string()) out["codec"] = b["codec"];
    return out;
}

// Follows every change to the first presented frame that shows it, and that frame to the wire.
// `sparse`: the desktop sends nothing between changes but its still repeat, so the first frame on
// the wire after a change carries it; otherwise the frame presented says which one did.
// Glass is the first animation frame of the page that draws the change (what the page's next
// picture shows); "presented" is Chromium's own stamp of the frame that carries it.
Json analyse(const std::vector<Change>& changes, const std::vector<Drawn>& drawn, const std::vector<Presented>& frames,
             const std::map<uint32_t, WireCapture::Frame>& wire, bool sparse) {
    std::vector<double> glass, input, presented, inputToPresented, inputToPress, toFirst, toLast, wireToReceive,
        receiveToPresented, presentedToDisplay, wireToPresented, wireToGlass, presentedToGlass;
    int lost = 0, late = 0, unseen = 0, noWire = 0, notPresented = 0;
    Json lateOnes = Json::array();
    std::vector<std::pair<double, const WireCapture::Frame*>> byTime;
    for (const auto& [ts, frame] : wire) byTime.emplace_back(frame.first, &frame);
    std::sort(byTime.begin(), byTime.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const double inf = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < changes.size(); ++i) {
        const Change& change = changes[i];
        const double next = i + 1 < changes.size() ? changes[i + 1].t : inf;
        const double sameColourAgain = i + kPalette.size() < changes.size() ? changes[i + kPalette.size()].t : inf;
        const Drawn* seen = nullptr;
        for (const auto& d : drawn) {
            if (d.t >= change.t && d.t < sameColourAgain && d.k == change.k) {
                seen = &d;
                break;
            }
        }
        if (!seen || seen->t >= next) ++lost;
        // Each change lost or late, for the evidence: when it was drawn, presented and shown.
        Json detail;
        if (!seen || seen->t >= next || seen->t - change.t > kLateMs) detail = {{"change", i}, {"at", change.t}};
        if (change.input && change.press) inputToPress.push_back(*change.press - *change.input);
        if (seen) {
            const double g = seen->t - change.t;
            glass.push_back(g);
            if (g > kLateMs) ++late;
            if (change.input) input.push_back(seen->t - *change.input);
        } else {
            ++unseen;
        }
        const Presented* shown = nullptr;
        for (const auto& f : frames) {
            if (f.p >= change.t && f.p < sameColourAgain && f.k == change.k) {
                shown = &f;
                break;
            }
        }
        if (!detail.is_null()) {
            detail["glass"] = seen ? Json(seen->t - change.t) : Json();
            detail["presented"] = shown ? Json(shown->p - change.t) : Json();
            if (shown && shown->r) detail["received"] = *shown->r - change.t;
            // The frames presented from the change to its glass, and what they showed.
            Json between = Json::array();
            for (const auto& f : frames) {
                if (f.p >= change.t && (!seen || f.p <= seen->t + 1)) between.push_back({f.p - change.t, f.k});
            }
            detail["presentedFrames"] = between;
            lateOnes.push_back(detail);
        }
        if (!shown) {
            ++notPresented;
            continue;
        }
        presented.push_back(shown->p - change.t);
        if (seen) presentedToGlass.push_back(seen->t - shown->p);
        if (change.input) inputToPresented.push_back(shown->p - *change.input);
        if (shown->e) presentedToDisplay.push_back(*shown->e - shown->p);
        if (shown->r) receiveToPresented.push_back(shown->p - *shown->r);
        const auto own = shown->rtp ? wire.find(*shown->rtp) : wire.end();
        if (own == wire.end()) {
            ++noWire;
            continue;
        }
        const WireCapture::Frame* carrier = &own->second;
        if (sparse) {
            for (const auto& [first, frame] : byTime) {
                if (first >= change.t) {
                    if (first < carrier->first) carrier = frame;
                    break;
                }
            }
        }
        toFirst.push_back(carrier->first - change.t);
        toLast.push_back(carrier->last - change.t);
        wireToPresented.push_back(shown->p - own->second.last);
        if (seen) wireToGlass.push_back(seen->t - own->second.last);
        if (shown->r) wireToReceive.push_back(*shown->r - own->second.last);
    }
    Json out{{"changes", changes.size()},
             {"lost", lost},
             {"neverShown", unseen},
             {"shownLaterThan100ms", late},
             {"glassToGlass", summary(glass)},
             {"changeToPresented", summary(presented)},
             {"segments",
              {{"changeToFirstPacket", summary(toFirst)},
               {"changeToLastPacket", summary(toLast)},
               {"wireToReceiveTime", summary(wireToReceive)},
               {"receiveTimeToPresented", summary(receiveToPresented)},
               {"presentedToGlass", summary(presentedToGlass)},
               {"wireToPresented", summary(wireToPresented)},
               {"wireToGlass", summary(wireToGlass)},
               {"presentedToExpectedDisplay", summary(presentedToDisplay)}}}};
    if (!inputToPress.empty()) {
        out["inputToPhoton"] = summary(input);
        out["inputToPresented"] = summary(inputToPresented);
        out["inputToPress"] = summary(inputToPress);
    }
    if (notPresented > 0) out["neverPresented"] = notPresented;
    if (!lateOnes.empty()) out["lostOrLate"] = lateOnes;
    if (noWire > 0) out["presentedWithoutWireFrame"] = noWire;
    return out;
}

// How far each frame's first packet leaves from where its RTP timestamp puts it (the timestamps'
// own clock, 90 kHz, lined up on the median): spread as p5 to p95, in ms. A sender that stamps the
// capture sends each frame its encode time after the stamp; one that stamps the send, at once.
Json sendJitter(const std::map<uint32_t, WireCapture::Frame>& wire) {
    if (wire.size() < 3) return Json();
    std::vector<std::pair<double, uint32_t>> frames;
    for (const auto& [ts, frame] : wire) frames.emplace_back(frame.first, ts);
    std::sort(frames.begin(), frames.end());
    std::vector<double> offsets;
    double media = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (i > 0) media += double(int32_t(frames[i].second - frames[i - 1].second)) / 90.0;
        offsets.push_back(frames[i].first - frames.front().first - media);
    }
    std::sort(offsets.begin(), offsets.end());
    const auto at = [&](double q) { return offsets[std::min(offsets.size() - 1, size_t(q * double(offsets.size())))]; };
    return std::round((at(0.95) - at(0.05)) * 10) / 10;
}

// Frames a second: presented (the page's count) and sent (the wire's) over the case.
void addRates(Json& out, const std::vector<Presented>& frames, const std::map<uint32_t, WireCapture::Frame>& wire,
              double from, double to) {
    if (frames.size() >= 2 && frames.back().p > frames.front().p) {
        out["presentedFramesPerSecond"] =
            std::round(double(frames.back().n - frames.front().n) / ((frames.back().p - frames.front().p) / 1000.0) * 10) / 10;
    }
    if (to > from) out["sentFramesPerSecond"] = std::round(double(wire.size()) / ((to - from) / 1000.0) * 10) / 10;
    out["sendTimeAgainstRtpTimestampSpreadMs"] = sendJitter(wire);
}

// ---- the run ----

struct Options {
    std::string browser = "chromium";
    int seconds = 40;
    int clicks = 45;
    std::string cases = "still,busy,click-still,click-busy,local";
    bool stripPlayoutDelay = false;
    bool naturalSize = false;
    std::string fit() const { return naturalSize ? "natural" : "window"; }
    bool wants(const std::string& name) const { return ("," + cases + ",").find("," + name + ",") != std::string::npos; }
};

Options optionsFromEnvironment() {
    Options o;
    if (!qEnvironmentVariableIsEmpty("VT_LATENCY_BROWSER")) o.browser = qEnvironmentVariable("VT_LATENCY_BROWSER").toStdString();
    if (!qEnvironmentVariableIsEmpty("VT_LATENCY_SECONDS")) o.seconds = qEnvironmentVariableIntValue("VT_LATENCY_SECONDS");
    if (!qEnvironmentVariableIsEmpty("VT_LATENCY_CLICKS")) o.clicks = qEnvironmentVariableIntValue("VT_LATENCY_CLICKS");
    if (!qEnvironmentVariableIsEmpty("VT_LATENCY_CASES")) o.cases = qEnvironmentVariable("VT_LATENCY_CASES").toStdString();
    o.stripPlayoutDelay = qEnvironmentVariable("VT_LATENCY_STRIP_PLAYOUT_DELAY") == "1";
    o.naturalSize = qEnvironmentVariable("VT_LATENCY_NATURAL_SIZE") == "1";
    return o;
}

class Run {
public:
    Run(const Options& options, WireCapture& wire, LineChild& patch, LineChild& driver, const std::string& display,
        uint32_t ssrc)
        : options_(options), wire_(wire), patch_(patch), driver_(driver), display_(display), ssrc_(ssrc) {}

    // Changes at random delays, the painter running when `busy`.
    Json timed(bool busy, unsigned seed) {
        Painter painter(busy, display_);
        if (!driverSays({{"cmd", "mark"}}, "marked")) return {{"error", "the page did not mark"}};
        patch_.drain();
        const double from = wallMs();
        patch_.send("run " + std::to_string(options_.seconds * 1000) + " " + std::to_string(seed));
        if (!patch_.awaitKey("done", (options_.seconds + 10) * 1000)) return {{"error", "the patch did not finish"}};
        vantorel::testing::waitUntil([] { return false; }, 800);  // the last change's frame
        const double to = wallMs();
        std::vector<Change> changes;
        for (const auto& line : patch_.drain()) {
            if (line.contains("k") && !line.contains("press")) changes.emplace_back(line["t"].get<double>(), line["k"].get<int>());
        }
        auto collected = collect();
        if (!collected) return {{"error", "the page did not hand over its frames"}};
        const auto frames = presentedOf((*collected)["frames"]);
        const auto wire = wire_.frames(ssrc_, from, to);
        Json out = analyse(changes, drawnOf((*collected)["drawn"]), frames, wire, !busy);
        addRates(out, frames, wire, from, to);
        out["receiver"] = statsOver((*collected)["stats"]);
        if (busy) out["painterPaintsPerSecond"] = painter.rate();
        delays_.clear();
        for (size_t i = 0; i < changes.size(); ++i) delays_.push_back(changes[i].t - (i ? changes[i - 1].t : from));
        return out;
    }

    // The page clicks the patch after random delays; the agent posts each click, the patch changes.
    Json clicks(bool busy, unsigned seed) {
        Painter painter(busy, display_);
        if (!driverSays({{"cmd", "mark"}}, "marked")) return {{"error", "the page did not mark"}};
        patch_.drain();
        std::mt19937 random(seed);
        const double from = wallMs();
        std::vector<double> sent;
        for (int i = 0; i < options_.clicks; ++i) {
            vantorel::testing::waitUntil([] { return false; }, int(std::uniform_real_distribution<double>(500, 800)(random)));
            driver_.send(Json{{"cmd", "click"}, {"x", kClickX}, {"y", kClickY}});
            const auto clicked = driver_.awaitKey("phase", 5000);
            if (!clicked || !clicked->value("ok", false)) return {{"error", "the page could not click"}};
            sent.push_back((*clicked)["t"].get<double>());
        }
        vantorel::testing::waitUntil([] { return false; }, 800);
        const double to = wallMs();
        std::vector<Change> changes;
        for (const auto& line : patch_.drain()) {
            if (!line.contains("press")) continue;
            Change change{line["t"].get<double>(), line["k"].get<int>()};
            change.press = line["press"].get<double>();
            changes.push_back(change);
        }
        // Each press belongs to the latest click sent before it.
        for (auto& change : changes) {
            for (double t : sent) {
                if (t <= *change.press) change.input = t;
            }
        }
        auto collected = collect();
        if (!collected) return {{"error", "the page did not hand over its frames"}};
        const auto frames = presentedOf((*collected)["frames"]);
        const auto wire = wire_.frames(ssrc_, from, to);
        Json out = analyse(changes, drawnOf((*collected)["drawn"]), frames, wire, !busy);
        out["clicks"] = sent.size();
        out["pressesSeen"] = changes.size();
        addRates(out, frames, wire, from, to);
        out["receiver"] = statsOver((*collected)["stats"]);
        if (busy) out["painterPaintsPerSecond"] = painter.rate();
        return out;
    }

    // The browser's own stream to itself, its patch changed after the still case's delays.
    Json local(const std::string& mode, const std::string& url) {
        std::vector<double> delays = delays_;
        if (delays.empty()) {
            std::mt19937 random(7);
            for (int i = 0; i < options_.seconds * 1000 / 650; ++i)
                delays.push_back(std::uniform_real_distribution<double>(500, 800)(random));
        }
        Json palette = Json::array();
        for (const auto& rgb : kPalette) palette.push_back(rgb);
        const double from = wallMs();
        driver_.send(Json{{"cmd", "local"},
                          {"mode", mode},
                          {"url", url},
                          {"delays", delays},
                          {"width", kScreenWidth * 3 / 4},
                          {"height", kScreenHeight * 3 / 4},
                          {"patch", {double(kPatchX) / kScreenWidth, double(kPatchY) / kScreenHeight,
                                     double(kPatchSize) / kScreenWidth, double(kPatchSize) / kScreenHeight}},
                          {"sample", {kSampleX, kSampleY}},
                          {"palette", palette},
                          {"fit", options_.fit()}});
        double total = 0;
        for (double d : delays) total += d;
        auto result = driver_.awaitKey("phase", int(total) + 60'000);
        if (!result || result->contains("error") || !result->contains("changes")) {
            return {{"error", result ? result->dump() : "no answer"}};
        }
        const double to = wallMs();
        std::vector<Change> changes;
        for (const auto& c : (*result)["changes"]) changes.emplace_back(c["t"].get<double>(), c["k"].get<int>());
        const auto frames = presentedOf((*result)["frames"]);
        std::map<uint32_t, WireCapture::Frame> wire;
        if ((*result)["ssrc"].is_number()) wire = wire_.frames((*result)["ssrc"].get<uint32_t>(), from, to);
        const double start = changes.empty() ? from : changes.front().t - delays.front();
        Json out = analyse(changes, drawnOf((*result)["drawn"]), frames, wire, mode == "sparse");
        addRates(out, frames, wire, start, to);
        out["receiver"] = statsOver((*result)["stats"]);
        return out;
    }

private:
    // The painter process while the object lives (none when not `busy`); its rate from its reports.
    class Painter {
    public:
        Painter(bool busy, const std::string& display) : child_(QStringLiteral("painter")) {
            if (!busy) return;
            child_.start(QCoreApplication::applicationFilePath(),
                         {QStringLiteral("--vt-paint60"), QString::fromStdString(display)});
            vantorel::testing::waitUntil([] { return false; }, 1500);  // the agent at its busy pace
            child_.drain();
        }
        double rate() {
            const auto reports = child_.drain();
            if (reports.size() < 2) return 0;
            const Json& a = reports.front();
            const Json& b = reports.back();
            const double seconds = (b["t"].get<double>() - a["t"].get<double>()) / 1000.0;
            return seconds > 0 ? std::round(double(b["paints"].get<int64_t>() - a["paints"].get<int64_t>()) / seconds * 10) / 10
                               : 0;
        }

    private:
        LineChild child_;
    };

    bool driverSays(const Json& command, const std::string& phase) {
        driver_.send(command);
        const auto answer = driver_.await([&](const Json& j) { return j.value("phase", "") == phase; }, 30'000);
        return answer && !answer->contains("error");
    }
    std::optional<Json> collect() {
        driver_.send(Json{{"cmd", "collect"}});
        auto answer = driver_.await([](const Json& j) { return j.value("phase", "") == "collected"; }, 60'000);
        if (!answer || answer->contains("error")) return std::nullopt;
        return answer;
    }

    const Options& options_;
    WireCapture& wire_;
    LineChild& patch_;
    LineChild& driver_;
    std::string display_;
    uint32_t ssrc_;
    std::vector<double> delays_;  // the still case's, for the local stream
};

double fieldOr(const Json& j, std::initializer_list<const char*> path, double fallback = 0) {
    const Json* at = &j;
    for (const char* key : path) {
        if (!at->is_object() || !at->contains(key)) return fallback;
        at = &(*at)[key];
    }
    return at->is_number() ? at->get<double>() : fallback;
}

int measure() {
    const Options options = optionsFromEnvironment();
    vantorel::testing::DevplaneOptions devplaneOptions;
    devplaneOptions.environment.insert(QStringLiteral("FIREBASE_PROJECT_ID"), QString::fromLatin1(kProject));
    vantorel::testing::DevplaneProcess devplane(devplaneOptions);
    if (!devplane.ok()) return std::fprintf(stderr, "devplane did not start\n"), 1;
    vantorel::testing::OwnXServer desk(std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24",
                             {"+extension", "MIT-SHM", "+extension", "XTEST", "+extension", "RANDR"});
    if (desk.display().empty()) return std::fprintf(stderr, "Xvfb did not start\n"), 1;
    e2e::AgentSandbox sandbox;
    if (!sandbox.ok()) return std::fprintf(stderr, "%s\n", sandbox.problem().c_str()), 1;
    const auto environment =
        sandbox.agentEnvironment(devplane, QString::fromStdString(desk.display()), QString::fromLatin1(kProject));
    {
        e2e::AccessibilityBus accessibility(environment);
        if (!accessibility.ready()) return std::fprintf(stderr, "the accessibility bus did not start\n"), 1;
        if (const auto problem = e2e::signInThroughInterface(sandbox, environment); !problem.empty()) {
            return std::fprintf(stderr, "%s\n", problem.c_str()), 1;
        }
    }
    e2e::AgentProcess agent(environment);
    if (!agent.waitForOutput(QStringLiteral("[AgentState] Connection status → Connected"), 30'000)) {
        return std::fprintf(stderr, "the agent did not connect\n%s\n", agent.output().toUtf8().constData()), 1;
    }
    WireCapture wire;
    if (!wire.start()) return std::fprintf(stderr, "no packet socket on loopback: %s\n", std::strerror(errno)), 1;

    LineChild patch(QStringLiteral("patch"));
    if (!patch.start(QCoreApplication::applicationFilePath(),
                     QStringList{QStringLiteral("--vt-patch"), QString::fromStdString(desk.display())}) ||
        !patch.awaitKey("ready", 10'000)) {
        return std::fprintf(stderr, "the patch did not start\n"), 1;
    }
    // The agent's main window shows a little after its start: off the screen, so the desktop is still.
    vantorel::testing::waitUntil([] { return false; }, 3000);
    patch.send(std::string("unmap"));
    const auto unmapped = patch.awaitKey("unmapped", 5000);

    const QString source = qEnvironmentVariable("VT_SOURCE_DIR");
    LineChild driver(QStringLiteral("driver"));
    if (!driver.start(QStringLiteral("/usr/bin/node"), {source + QStringLiteral("/bench/viewer_latency_driver.mjs"),
                                                       source + QStringLiteral("/tools"),
                                                       QString::fromStdString(options.browser)})) {
        return std::fprintf(stderr, "node could not be started\n"), 1;
    }
    const std::string url = (devplane.webURL() + QStringLiteral("/viewer")).toStdString();
    driver.send(Json{{"cmd", "open"},
                     {"url", url},
                     {"sample", {kSampleX, kSampleY}},
                     {"stripPlayoutDelay", options.stripPlayoutDelay},
                     {"fit", options.fit()}});
    const auto ready = driver.awaitKey("phase", 90'000);
    if (!ready || ready->contains("error") || !ready->value("ssrc", Json()).is_number()) {
        return std::fprintf(stderr, "the viewer showed no picture: %s\n%s\n", ready ? ready->dump().c_str() : "-",
                            agent.output().toUtf8().constData()),
               1;
    }
    vantorel::testing::waitUntil([] { return false; }, 2000);

    Run run(options, wire, patch, driver, desk.display(), ready->value("ssrc", 0u));
    Json report{{"browser", options.browser},
                {"pictureFit", options.fit()},
                {"viewer", Json::object()},
                {"otherWindowsTakenOff", unmapped ? unmapped->value("unmapped", Json()) : Json()}};
    for (const char* key : {"width", "height", "decoder", "offeredPlayoutDelay", "answerExtmaps", "answerCodecs"}) {
        report["viewer"][key] = ready->value(key, Json());
    }
    Json& agentCases = report["agent"] = Json::object();
    // Each case with the agent's processor time over it, as a share of one core.
    const QString agentStat = QStringLiteral("/proc/%1/stat").arg(agent.pid());
    const auto withAgentCpu = [&](const std::function<Json()>& measureCase) {
        const auto before = bench::readProcStat(agentStat);
        const double from = wallMs();
        Json out = measureCase();
        const auto after = bench::readProcStat(agentStat);
        if (before && after) {
            const double share = (after->cpuSeconds - before->cpuSeconds) / ((wallMs() - from) / 1000.0);
            out["agentCpuShareOfOneCore"] = std::round(share * 1000) / 1000;
        }
        return out;
    };
    if (options.wants("still")) agentCases["still"] = withAgentCpu([&] { return run.timed(false, 11); });
    if (options.wants("click-still")) agentCases["inputStill"] = withAgentCpu([&] { return run.clicks(false, 12); });
    if (options.wants("busy")) agentCases["busy"] = withAgentCpu([&] { return run.timed(true, 13); });
    if (options.wants("click-busy")) agentCases["inputBusy"] = withAgentCpu([&] { return run.clicks(true, 14); });
    if (options.wants("local")) {
        report["localStream"]["sparse"] = run.local("sparse", url);
        report["localStream"]["busy"] = run.local("busy", url);
    }
    report["viewer"]["agentPacketsHeaderExtensions"] = wire.extensionsOf(ready->value("ssrc", 0u));
    driver.send(Json{{"cmd", "quit"}});
    driver.end();
    patch.send(std::string("quit"));
    patch.end();

    // The floor: what the agent's share and the browser's own share of the same run add up to.
    const auto floorOf = [&](const char* agentCase, const char* localCase) -> Json {
        const Json& local = report.value("localStream", Json::object());
        if (!agentCases.contains(agentCase) || !local.contains(localCase)) return Json();
        const auto segment = [](const Json& result, const char* name, const char* figure) {
            return fieldOr(result, {"segments", name, figure}, std::nan(""));
        };
        const Json& a = agentCases[agentCase];
        const Json& l = local[localCase];
        const double median = segment(a, "changeToLastPacket", "median") + segment(l, "wireToGlass", "median");
        const double p95 = segment(a, "changeToLastPacket", "p95") + segment(l, "wireToGlass", "p95");
        if (std::isnan(median) || std::isnan(p95)) return Json();
        return {{"median", median}, {"p95", p95}};
    };
    report["floor"] = {{"still", floorOf("still", "sparse")}, {"busy", floorOf("busy", "busy")}};
    report["goals"] = {{"still", {{"lost", 0}, {"shownLaterThan100ms", 0}, {"glassToGlassP95", 80}, {"inputToPhotonP95", 100}}},
                       {"busy", {{"glassToGlassMedian", 50}, {"glassToGlassP95", 70}, {"presentedFramesPerSecond", 29.5}}}};
    const Json still = agentCases.value("still", Json::object());
    const Json busy = agentCases.value("busy", Json::object());
    report["met"] = {
        {"stillNoneLost", still.value("lost", -1) == 0},
        {"stillNoneLate", still.value("shownLaterThan100ms", -1) == 0},
        {"stillGlassToGlassP95", fieldOr(still, {"glassToGlass", "p95"}, 1e9) <= 80},
        {"inputToPhotonP95", fieldOr(agentCases.value("inputStill", Json::object()), {"inputToPhoton", "p95"}, 1e9) <= 100},
        {"busyGlassToGlassMedian", fieldOr(busy, {"glassToGlass", "median"}, 1e9) <= 50},
        {"busyGlassToGlassP95", fieldOr(busy, {"glassToGlass", "p95"}, 1e9) <= 70},
        {"busyFramesPerSecond", fieldOr(busy, {"presentedFramesPerSecond"}) >= 29.5}};
    std::printf("%s\n", report.dump(2).c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--vt-patch") return runPatch(argv[2]);
    if (argc == 3 && std::string_view(argv[1]) == "--vt-paint60") runPainter(argv[2]);
    QCoreApplication app(argc, argv);
    core::markMainThread();
    bench::pointHelpersAtThisBuild(VT_BENCH_SOURCE_FROM_BUILD);
    // The options reach the run inside the namespace through its environment.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const auto value = [&](const char* name) {
            if (i + 1 < argc) qputenv(name, argv[++i]);
        };
        if (arg == "--browser") value("VT_LATENCY_BROWSER");
        else if (arg == "--seconds") value("VT_LATENCY_SECONDS");
        else if (arg == "--clicks") value("VT_LATENCY_CLICKS");
        else if (arg == "--cases") value("VT_LATENCY_CASES");
        else if (arg == "--strip-playout-delay") qputenv("VT_LATENCY_STRIP_PLAYOUT_DELAY", "1");
        else if (arg == "--natural-size") qputenv("VT_LATENCY_NATURAL_SIZE", "1");
    }
    if (e2e::insideLoopbackNamespace()) return measure();
    // One run a browser, each in a namespace of its own: Firefox as it comes pairs over no loopback
    // candidate, so its namespace has an interface too (the packets between two of this machine's
    // addresses still travel on loopback, where the capture listens).
    const QString browsers = qEnvironmentVariable("VT_LATENCY_BROWSER", QStringLiteral("chromium,firefox"));
    int status = 0;
    for (const QString& browser : browsers.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        qputenv("VT_LATENCY_BROWSER", browser.toUtf8());
        const auto network = browser == QLatin1String("firefox") ? e2e::NamespaceNetwork::withInterface
                                                                 : e2e::NamespaceNetwork::loopbackOnly;
        const int code = bench::measureInLoopbackNamespace(1'800'000, measure, network);
        if (status == 0) status = code;
    }
    return status;
}
