#pragma once
// Tables of issued values (tokens, nonces, proofs) and lists of received messages that outside
// clients can make devplane fill.

#include <QHash>
#include <QList>

namespace vantorel::devplane {

// Entries a table of issued tokens may hold; far above what any real sign-in or test reaches.
constexpr qsizetype kMaxIssued = 4096;

// Inserts, first dropping entries while the table is full. Which ones go does not matter: a
// table only fills when someone floods devplane.
template <typename Key, typename Value>
void insertBounded(QHash<Key, Value>& table, const Key& key, Value value, qsizetype most = kMaxIssued) {
    while (!table.isEmpty() && table.size() >= most && !table.contains(key)) table.erase(table.begin());
    table.insert(key, std::move(value));
}

// Appends, first dropping the oldest entries while the list holds `most`.
template <typename Value>
void appendBounded(QList<Value>& list, Value value, qsizetype most) {
    if (most <= 0) return;
    if (list.size() >= most) list.remove(0, list.size() - most + 1);
    list.append(std::move(value));
}

}  // namespace vantorel::devplane
