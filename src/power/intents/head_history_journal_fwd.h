#pragma once
// What a journal's header names of the head and history journal under it, without its template.

namespace vantorel::storage {
class Database;
}

namespace vantorel::authority {
class NativePowerReservation;
}

namespace vantorel::power::effect_journal {
template <typename Record, typename Error>
class HeadHistoryJournal;
}
