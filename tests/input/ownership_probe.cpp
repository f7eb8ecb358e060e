// The second process of the input ownership tests.
//   ownership_probe crash <folder> <step>  admits an owner and stops for good at that save step,
//                                          after printing the step's name
//   ownership_probe hold <folder>          takes the journal's file lock, prints "held" and keeps
//                                          it until killed
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "input/native_input_ownership_journal.h"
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
    return 64;
}
