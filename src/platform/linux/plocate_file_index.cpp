#include "platform/linux/plocate_file_index.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "core/unique_fd.h"
#include "platform/child_process.h"

namespace vantorel::platform {

namespace {

using Clock = std::chrono::steady_clock;

void endChild(pid_t pid, bool kill) {
    if (kill) ::kill(pid, SIGKILL);
    waitForExitCode(pid);
}

// One plocate run: every name it prints goes to the collector until the deadline, the search is
// stopped, or the run has printed enough.
void runOnce(BackgroundIndexSearch& search, const std::string& program, const std::string& database,
             const std::vector<std::string>& terms, Clock::time_point deadline) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return;
    core::UniqueFd readEnd(ends[0]);
    core::UniqueFd writeEnd(ends[1]);

    SpawnSpec spec;
    spec.executable = program;
    spec.arguments = {"-d", database, "-i", "-b", "-0", "-N", "-l", std::to_string(PlocateFileIndex::kMaxNamesPerRun),
                      "--"};
    for (const auto& term : terms) spec.arguments.push_back(PlocateFileIndex::escapeTerm(term));
    // Its case folding follows the locale: a UTF-8 one, whatever the agent runs under.
    spec.environment = {"LC_ALL=C.UTF-8", "PATH=/usr/bin:/bin"};
    spec.standardOutput = writeEnd.get();
    auto pid = spawnProcess(spec);
    writeEnd.reset();
    if (!pid) return;

    std::string pending;
    const bool ended = readBackgroundOutput(search, readEnd.get(), deadline, [&](std::string_view chunk) {
        pending.append(chunk);
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\0', start)) != std::string::npos; start = end + 1) {
            const std::string path = pending.substr(start, end - start);
            // Names outside the roots or refused by the caller are dropped before any file is read.
            if (path.empty() || path.front() != '/' || !search.collector().wants(path)) continue;
            if (auto entry = readFileIndexEntry(path)) search.collector().add(*entry);
        }
        pending.erase(0, start);
        return true;
    });
    endChild(*pid, !ended);
}

}  // namespace

PlocateFileIndex::PlocateFileIndex(core::Scheduler& scheduler, std::filesystem::path database,
                                   std::filesystem::path program)
    : scheduler_(scheduler), database_(std::move(database)), program_(std::move(program)) {}

bool PlocateFileIndex::available(const std::filesystem::path& database, const std::filesystem::path& program) {
    std::error_code error;
    return std::filesystem::is_regular_file(program, error) && std::filesystem::is_regular_file(database, error);
}

std::string PlocateFileIndex::escapeTerm(std::string_view term) {
    std::string escaped;
    escaped.reserve(term.size());
    for (const char c : term) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::unique_ptr<FileIndexSearch> PlocateFileIndex::start(FileIndexQuery query, std::function<void()> finished) {
    // A term plocate cannot be given (empty, or holding NUL) matches no name.
    std::vector<std::string> terms;
    bool unmatchable = false;
    for (const auto& term : query.terms) {
        if (term.empty() || term.find('\0') != std::string::npos) unmatchable = true;
        else terms.push_back(term);
    }
    if (query.match == FileIndexQuery::Match::all && unmatchable) terms.clear();
    const auto deadline = Clock::now() + query.timeout;
    return runBackgroundIndexSearch(
        scheduler_, std::move(query), std::move(finished),
        [terms = std::move(terms), program = program_.string(), database = database_.string(),
         deadline](BackgroundIndexSearch& search) {
            if (terms.empty() || search.query().roots.empty()) return;
            if (search.query().match == FileIndexQuery::Match::all) {
                runOnce(search, program, database, terms, deadline);
                return;
            }
            for (const auto& term : terms) {
                if (search.stopped() || Clock::now() >= deadline) break;
                runOnce(search, program, database, {term}, deadline);
            }
        });
}

}  // namespace vantorel::platform
