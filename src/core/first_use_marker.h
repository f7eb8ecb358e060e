#pragma once
// The first-use marker of a locked journal: the journal's lock file is created empty, and once the
// journal file beside it has been written for the first time, the lock file holds exactly one byte
// of value 1. From then on a missing journal is damage, never a reason to start over. An empty lock
// file says only that the first use never finished (a crash between creating the lock file and
// marking it), so the next opener, holding the lock, finishes it: it writes a fresh journal when
// there is none, or adopts a journal that is there, and then writes the marker.
//
// Both steps run under the journal's exclusive file lock, on the descriptor that holds it.

#include <cstdint>

namespace vantorel::core {

enum class FirstUse : std::uint8_t {
    fresh,        // empty lock file, no journal: write a fresh journal, then mark
    adopt,        // empty lock file beside a journal: load the journal, then mark
    established,  // marked lock file beside a journal: load the journal
    broken,       // a marked lock file without journal, any other content, or an unreadable lock file
};

// Reads the lock file from its start and decides, given whether the journal file exists.
FirstUse firstUseOf(int lockFile, bool journalExists);

// Writes the marker byte at offset 0 and syncs the lock file; false when either step fails.
bool markFirstUse(int lockFile);

}  // namespace vantorel::core
