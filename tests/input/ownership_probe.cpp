// The second process of the input ownership tests.
//   ownership_probe crash <folder> <step>  admits an owner and stops for good at that save step,
//                                          after printing the step's name
//   ownership_probe hold <folder>          takes the journal's file lock, prints "held" and keeps
//                                          it until killed
//   ownership_probe drain <folder>         an input driver of the recorded owner's runtime withdraws
//                                          it; after posting the first release it prints "posted"
//                                          and stops there, before striking it
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/main_thread.h"
#include "input/native_human_input_driver.h"
#include "input/native_input_ownership_journal.h"
#include "input/native_input_sink.h"
#include "ownership_test_support.h"

int main(int argc, char** argv) {
    using vantorel::input::NativeInputOwnershipJournal;
    if (argc < 3) return 64;
    const std::string mode = argv[1];
    const std::string folder = argv[2];
    if (mode == "hold") {
        const int fd = ::open((folder + "/input.lock").c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return 1;
        std::printf("held\n");
        std::fflush(stdout);
        for (;;) ::pause();
    }
    if (mode == "crash" && argc == 4) {
        const std::string target = argv[3];
        const auto journal = NativeInputOwnershipJournal::open(folder);
        NativeInputOwnershipJournal::setSaveStepHookForTesting([&](std::string_view step) {
            if (step != target) return;
            std::printf("%s\n", target.c_str());
            std::fflush(stdout);
            for (;;) ::pause();
        });
        journal->admit(vantorel::testing::ownership::owner());
        return 2;  // the step never came
    }
    if (mode == "drain") {
        vantorel::core::markMainThread();  // the driver runs on the main thread only
        const auto journal = NativeInputOwnershipJournal::open(folder);
        const auto owner = *journal->snapshot().owner;
        vantorel::input::NativeHumanInputDriver::Sink sink;
        sink.check = [] {};
        sink.physicalDown = [](const auto&) { return false; };
        sink.post = [](const vantorel::input::NativeInputEffect&, const vantorel::input::NativeInputOwner&) {
            std::printf("posted\n");
            std::fflush(stdout);
            for (;;) ::pause();
        };
        vantorel::input::NativeHumanInputDriver driver(journal, sink, [](const auto&) { return true; }, owner.runtime);
        driver.bind({owner.epoch, owner.controller, owner.peer, owner.claim, 1, owner.holder, owner.device,
                     std::string(43, 'h')});
        driver.disconnect();
        return 2;  // nothing was posted
    }
    return 64;
}
