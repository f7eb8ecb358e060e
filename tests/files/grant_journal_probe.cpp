// The second process of the grant journal tests.
//   hold <folder>  opens the journal, and inside withCurrentEntries writes "held" and waits until
//                  standard input ends
//   try  <folder>  opens the journal and reconciles it with no bookmarks
// Exit: 0 done, 10 + the NativeFolderGrantError case otherwise, 64 usage.
#include <unistd.h>

#include <cstring>
#include <string>

#include "files/grants/native_folder_grant_journal.h"

namespace {

using vantorel::files::NativeFolderGrantJournal;

int failed(vantorel::files::NativeFolderGrantError error) { return 10 + static_cast<int>(error); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 64;
    const std::string mode = argv[1];
    auto journal = NativeFolderGrantJournal::open(argv[2]);
    if (!journal) return failed(journal.error());
    if (mode == "try") {
        auto done = (*journal)->reconcile({});
        return done ? 0 : failed(done.error());
    }
    if (mode != "hold") return 64;
    auto held = (*journal)->withCurrentEntries({}, {}, [] {
        constexpr char kHeld[] = "held\n";
        if (::write(STDOUT_FILENO, kHeld, std::strlen(kHeld)) < 0) return;
        char buffer[64];
        while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
        }
    });
    return held ? 0 : failed(held.error());
}
