#pragma once
// A FIFO planted where a file of ours should be: whatever opens it must refuse it at once instead
// of waiting for a writer. The guard fails rather than hangs: a call still stuck after a second is
// released by opening the FIFO's writing end from a watchdog thread.

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/unique_fd.h"

namespace vantorel::testing {

// Makes a FIFO at `path` and runs `call` on this thread; true when it returned within a second
// without being released by the watchdog.
inline bool returnsBesideFifo(const std::filesystem::path& path, const std::function<void()>& call) {
    if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("cannot make a FIFO at " + path.string());
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    bool released = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (changed.wait_for(lock, std::chrono::seconds(1), [&] { return done; })) return;
        released = true;
        // A reader blocked in its open returns once a writer opens; closing it gives that reader EOF.
        while (!changed.wait_for(lock, std::chrono::milliseconds(10), [&] { return done; }))
            core::UniqueFd writer(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    });
    const auto finish = [&] {
        {
            std::lock_guard lock(mutex);
            done = true;
        }
        changed.notify_all();
        watchdog.join();
    };
    try {
        call();
    } catch (...) {
        finish();
        throw;
    }
    finish();
    return !released;
}

}  // namespace vantorel::testing
