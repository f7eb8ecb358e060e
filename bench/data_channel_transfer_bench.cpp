// A whole file to the viewer over the "data-transfer" channel, measured where the viewer sees it: the
// coordinator serves "READ_FILE_DATA" of a 100 MiB file in a granted folder to headless Chromium
// inside a loopback-only network namespace (as the end-to-end test runs it), and the page times its
// first to its last frame. Beside it, in the same run:
//   - the same file read alone with pread in 65,536-byte pieces (the disk side of the transfer);
//   - the same bytes, framed the same way, sent from memory on the same channel (the channel's own
//     rate: goal, the file path at least 0.8 times this); file and memory phases alternate three
//     times and their medians are compared;
//   - Chromium's own data channel between two peer connections in the page, same message size and
//     hold (what the browser's side can take).
// Each phase also reports where the processor time went (this process and the browser's processes
// by kind, as shares of one core) and the UDP datagrams it took.
// Prints one JSON report. Needs /usr/bin/chromium, and node with tools/node_modules.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <algorithm>
#include <map>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>

#include "config/config.h"
#include "coordinator/coordinator_bindings.h"
#include "coordinator/data_channel_frame.h"
#include "coordinator/devplane_rig.h"
#include "core/clock.h"
#include "core/digest.h"
#include "core/main_thread.h"
#include "core/scheduler.h"
#include "e2e_support.h"
#include "helper_paths.h"
#include "loopback_bench.h"
#include "process_cpu.h"
#include "files/files_test_support.h"
#include "files/grants/bookmark_manager.h"
#include "files/grants/native_folder_grant_journal.h"
#include "files/search/file_launcher_service.h"
#include "media/webrtc_gst_peer.h"
#include "media/webrtc_service.h"
#include "support/event_loop.h"
#include "transfer_page.h"

namespace {

using namespace vantorel;
namespace testing = vantorel::testing;
using Json = nlohmann::json;

constexpr const char* kProject = "demo-bench";
constexpr std::size_t kFileBytes = 104'857'600;
constexpr std::size_t kPiece = 65'536;
constexpr std::uint32_t kMemoryTag = 0x5EED0001;
constexpr int kTransferTimeoutMs = 600'000;
constexpr double kGoal = 0.8;
constexpr int kRounds = 3;  // alternating file and memory phases

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

double megabytesPerSecond(std::size_t bytes, double seconds) { return seconds > 0 ? double(bytes) / 1e6 / seconds : 0; }

using bench::ownCpuSeconds;

struct BrowserProcess {
    std::string kind;
    double seconds = 0;
};

// Processor seconds so far of each process of the browser below the driver `root`, with its
// Chromium kind ("network" is the network service, which carries every WebRTC packet between the
// page and its socket), from /proc.
std::map<qint64, BrowserProcess> browserProcesses(qint64 root) {
    struct Seen {
        qint64 parent = 0;
        BrowserProcess process;
    };
    std::map<qint64, Seen> all;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto stat = bench::readProcStat(QString::fromStdString(entry.path().string() + "/stat"));
        if (!stat) continue;
        Seen seen;
        seen.parent = stat->parent;
        seen.process.seconds = stat->cpuSeconds;
        QFile command(QString::fromStdString(entry.path().string() + "/cmdline"));
        const QByteArray line = command.open(QIODevice::ReadOnly) ? command.readAll() : QByteArray();
        seen.process.kind = line.contains("NetworkService") ? "network"
                            : line.contains("--type=renderer") ? "renderer"
                                                                : "other";
        all[std::stoll(name)] = seen;
    }
    std::map<qint64, BrowserProcess> below;
    for (const auto& [pid, seen] : all) {
        if (pid == root) continue;
        for (qint64 at = seen.parent; at > 1;) {
            if (at == root) {
                below[pid] = seen.process;
                break;
            }
            const auto parent = all.find(at);
            at = parent == all.end() ? 0 : parent->second.parent;
        }
    }
    return below;
}

// UDP datagrams received so far in this network namespace (both peers' sockets), from /proc.
std::int64_t udpDatagramsIn() {
    QFile snmp(QStringLiteral("/proc/net/snmp"));
    if (!snmp.open(QIODevice::ReadOnly)) return 0;
    for (const auto& line : snmp.readAll().split('\n'))
        if (line.startsWith("Udp: ") && !line.contains("InDatagrams")) return line.split(' ').value(1).toLongLong();
    return 0;
}

// Where one phase's processor time went: this process (the agent's side) and the browser's
// processes by kind, each as a share of one core over the phase; and the UDP datagrams it took.
class PhaseCost {
public:
    explicit PhaseCost(qint64 browserRoot)
        : root_(browserRoot), own_(ownCpuSeconds()), browser_(browserProcesses(browserRoot)),
          datagrams_(udpDatagramsIn()) {
        wall_.start();
    }
    Json report() const {
        const double wall = double(wall_.nsecsElapsed()) / 1e9;
        Json out{{"wallSeconds", wall}, {"agentProcess", (ownCpuSeconds() - own_) / wall},
                 {"udpDatagrams", udpDatagramsIn() - datagrams_}};
        std::map<std::string, double> seconds;
        for (const auto& [pid, process] : browserProcesses(root_)) {
            const auto before = browser_.find(pid);
            seconds[process.kind] += process.seconds - (before == browser_.end() ? 0.0 : before->second.seconds);
        }
        for (const auto& [kind, used] : seconds) out["chromium_" + kind] = used / wall;
        return out;
    }

private:
    qint64 root_;
    double own_;
    std::map<qint64, BrowserProcess> browser_;
    std::int64_t datagrams_;
    QElapsedTimer wall_;
};

// Seconds from the page's first to its last frame of a completed transfer.
double pageSeconds(const Json& entry) {
    return (entry["lastAt"].get<double>() - entry["firstAt"].get<double>()) / 1000.0;
}

int fail(const std::string& what, testing::DevplaneProcess& devplane) {
    std::fprintf(stderr, "%s\n%s\n", what.c_str(), devplane.output().toStdString().c_str());
    return 1;
}

int measure() {
    core::SystemClock clock;
    core::QtScheduler scheduler{clock};
    testing::DevplaneOptions options;
    options.environment.insert(config::Config::kFirebaseProjectId, kProject);
    testing::DevplaneProcess devplane(options);
    if (!devplane.ok()) return std::fprintf(stderr, "devplane did not start\n"), 1;

    // The file: letters, so the key-material scan passes it, written whole (not sparse).
    testing::TempTree tree;
    const auto docs = tree.folder("Docs");
    std::string content(kFileBytes, '\0');
    std::mt19937 random(45);
    for (auto& c : content) c = static_cast<char>('a' + random() % 26);
    const auto path = tree.file("Docs/hundred.bin", content);
    const auto expectedSha = core::sha256Hex(content);

    auto bookmarks = std::make_shared<files::BookmarkManager>(std::make_shared<testing::MemoryBookmarkPreferences>(),
                                                              files::NativeFolderGrantJournal::provider(tree / "grants"));
    bookmarks->saveBookmark(docs);
    auto launcher = std::make_shared<files::FileLauncherService>(files::FileLauncherService::Platform{
        scheduler, bookmarks, nullptr, nullptr, nullptr, nullptr, tree / "home", {}});

    testing::DevplaneRig rig(devplane, kProject, clock, scheduler);
    auto factory = std::make_shared<media::GstPeerConnectionFactory>(scheduler, media::GstPeerOptions{{"127.0.0.1"}});
    media::WebRTCService service(media::WebRTCService::Dependencies{
        scheduler, factory, media::VmSessionChecks{}, coordinator::viewerInputDecoder(), [](const std::string&) {}});
    rig.peerSession = coordinator::webrtcPeerSession(service, rig.capture);
    state::AgentState state({rig.config, "DEV-BENCH-FILES", "Host", {}, &rig.defaults, {}, {}, false, {}});
    auto coordinator = rig.makeCoordinator(state);
    coordinator->setFileServices(bookmarks, launcher);
    service.setDelegate(coordinator->viewerPeerDelegate());
    service.setInputDelegate(coordinator->viewerPeerDelegate());
    coordinator->start();
    coordinator->account().signIn(account::AuthProvider::google);
    if (!testing::waitUntil([&] { return !rig.workspace->opened.empty(); })) return fail("no sign-in page", devplane);
    const auto signInPage = testing::httpRequest("GET", QString::fromStdString(rig.workspace->opened.front()));
    testing::httpRequest("GET", QString::fromUtf8(signInPage.location));
    if (!testing::waitUntil([&] {
            return state.connectionStatus() == state::ConnectionStatus::connected && state.sessionId().has_value();
        }, 15000))
        return fail("the coordinator did not connect", devplane);
    const auto session = *state.sessionId();

    e2e::PageDriver page(devplane);
    if (!page.waitFor([](const Json& l) { return l["phase"] == "ready"; })) return fail("no viewer page", devplane);

    Json report;
    // Raw pread of the same file in the transfer's piece size (the file is in the page cache, as it
    // is for the transfer after its key-material scan).
    {
        QElapsedTimer reading;
        reading.start();
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        std::string piece(kPiece, '\0');
        std::size_t total = 0;
        for (ssize_t n = 0; (n = ::pread(fd, piece.data(), piece.size(), off_t(total))) > 0;) total += size_t(n);
        ::close(fd);
        const double seconds = double(reading.nsecsElapsed()) / 1e9;
        report["rawPread65536"] = {{"bytes", total}, {"seconds", seconds},
                                   {"megabytesPerSecond", megabytesPerSecond(total, seconds)}};
    }

    // The same processes at rest for five seconds, page open and channel idle: the floor under the
    // phases' processor shares.
    std::optional<PhaseCost> cpu(page.processId());
    testing::waitUntil([] { return false; }, 5000);
    report["idle"] = {{"cost", cpu->report()}};

    // File and memory phases alternate, so a change of load during the run falls on both; the
    // medians are compared. Each phase has a tag of its own on the page.
    const auto channel = service.dataTransferChannel();
    if (!channel) return fail("no data channel", devplane);
    std::vector<double> fileRuns, memoryRuns;
    Json filePhases = Json::array(), memoryPhases = Json::array();
    for (int round = 0; round < kRounds; ++round) {
        // "READ_FILE_DATA" as the control plane sends it, timed on the page.
        cpu.emplace(page.processId());
        const std::string requestId = "bench-file-" + std::to_string(round);
        const auto fileTag = coordinator::DataChannelFrame::transferTag(requestId);
        const auto payload = Json{{"fileId", launcher->getOrRegisterFileId(path)}, {"requestId", requestId}}.dump();
        const std::string envelope = "env-bench-file-" + std::to_string(round);
        if (rig.inject(devplane, session, "READ_FILE_DATA", envelope.c_str(), payload.c_str(), "server") != 204)
            return fail("devplane refused the request", devplane);
        auto seen = page.waitFor([&](const Json& l) { return e2e::completed(l, 1, fileTag).has_value(); },
                                 kTransferTimeoutMs);
        if (!seen) return fail("the file did not reach the page", devplane);
        const auto file = *e2e::completed(*seen, 1, fileTag);
        fileRuns.push_back(pageSeconds(file));
        filePhases.push_back({{"bytes", file["bytes"]}, {"frames", file["count"]}, {"seconds", fileRuns.back()},
                              {"megabytesPerSecond", megabytesPerSecond(kFileBytes, fileRuns.back())},
                              {"sha256Matches", file["sha256"] == expectedSha}, {"cost", cpu->report()}});
        if (!testing::waitUntil([&] { return !coordinator->capture().fileTransferActive(); }, 30000))
            return fail("the transfer slot was not freed", devplane);

        // The same bytes framed from memory on the same channel, from background work as the transfer is.
        cpu.emplace(page.processId());
        const std::uint32_t memoryTag = kMemoryTag + std::uint32_t(round);
        std::thread sender([&] {
            coordinator::DataChannelFrame frame;
            const auto total = coordinator::DataChannelFrame::totalFor(std::int64_t(kFileBytes));
            frame.total = std::uint16_t(total);
            frame.tag = memoryTag;
            for (std::int64_t i = 0; i < total; ++i) {
                frame.index = std::uint16_t(i);
                frame.last = i == total - 1;
                const auto piece = std::string_view(content).substr(size_t(i) * kPiece, kPiece);
                if (coordinator::DataChannelFrame::sendWithBackPressure(*channel, frame.encode(piece)) !=
                    coordinator::DataChannelFrame::Sent::sent)
                    return;
            }
        });
        seen = page.waitFor([&](const Json& l) { return e2e::completed(l, 1, memoryTag).has_value(); },
                            kTransferTimeoutMs);
        sender.join();
        if (!seen) return fail("the in-memory frames did not reach the page", devplane);
        const auto memory = *e2e::completed(*seen, 1, memoryTag);
        memoryRuns.push_back(pageSeconds(memory));
        memoryPhases.push_back({{"bytes", memory["bytes"]}, {"frames", memory["count"]},
                                {"seconds", memoryRuns.back()},
                                {"megabytesPerSecond", megabytesPerSecond(kFileBytes, memoryRuns.back())},
                                {"sha256Matches", memory["sha256"] == expectedSha}, {"cost", cpu->report()}});
        std::fprintf(stderr, "round %d: file %.2f s, memory %.2f s\n", round + 1, fileRuns.back(), memoryRuns.back());
    }
    const double fileSeconds = median(fileRuns);
    const double memorySeconds = median(memoryRuns);
    report["readFileData"] = {{"phases", filePhases}, {"medianSeconds", fileSeconds},
                              {"megabytesPerSecond", megabytesPerSecond(kFileBytes, fileSeconds)}};
    report["fromMemorySameChannel"] = {{"phases", memoryPhases}, {"medianSeconds", memorySeconds},
                                       {"megabytesPerSecond", megabytesPerSecond(kFileBytes, memorySeconds)}};
    // What Chromium's own channel carries between two peer connections in the page, same message
    // size and hold: how far the agent's channel is from the browser's own.
    cpu.emplace(page.processId());
    page.command("loop " + std::to_string(kFileBytes));
    const auto seen = page.waitFor([](const Json& l) { return l["phase"] == "loop"; }, kTransferTimeoutMs);
    if (!seen) return fail("the page's own channel did not finish", devplane);
    const double loopSeconds = (*seen)["ms"].get<double>() / 1000.0;
    report["chromiumChannelToItself"] = {{"bytes", (*seen)["bytes"]}, {"seconds", loopSeconds},
                                         {"megabytesPerSecond", megabytesPerSecond(kFileBytes, loopSeconds)},
                                         {"cost", cpu->report()}};
    const double ratio = fileSeconds > 0 ? memorySeconds / fileSeconds : 0.0;
    report["fileToMemoryRatio"] = ratio;
    report["goalRatio"] = kGoal;
    report["meetsGoal"] = ratio >= kGoal;
    coordinator->shutdown();
    std::printf("%s\n", report.dump(2).c_str());
    std::printf("100 MiB to the page (medians of %d alternating phases): READ_FILE_DATA %.1f MB/s, same bytes from memory %.1f MB/s, raw pread %.0f MB/s, "
                "Chromium's channel to itself %.1f MB/s; file / memory %.2fx (goal >= %.1fx)\n",
                kRounds, report["readFileData"]["megabytesPerSecond"].get<double>(),
                report["fromMemorySameChannel"]["megabytesPerSecond"].get<double>(),
                report["rawPread65536"]["megabytesPerSecond"].get<double>(),
                report["chromiumChannelToItself"]["megabytesPerSecond"].get<double>(), ratio, kGoal);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    core::markMainThread();
    bench::pointHelpersAtThisBuild(VT_BENCH_SOURCE_FROM_BUILD);
    return bench::measureInLoopbackNamespace(1'500'000, measure);
}
