#include "core/main_thread.h"

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <thread>

namespace vantorel::core {

namespace {
std::atomic<bool> marked{false};
std::thread::id mainId;
}  // namespace

void markMainThread() {
    mainId = std::this_thread::get_id();
    marked = true;
}

bool isMainThread() {
    if (marked) return std::this_thread::get_id() == mainId;
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

}  // namespace vantorel::core
