#pragma once
// Another application on the test's X display: a process that owns the CLIPBOARD selection with
// the targets and bytes a test gives it (x_selection_owner_main.cpp), and xclip reading whatever
// the selection holds. Both wait on the Qt event loop, so the agent can serve its own selection
// meanwhile.

#include <QProcess>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_home.h"

namespace vantorel::testing {

class XSelectionOwner {
public:
    // Targets in offer order, each with its bytes. Returns once the selection is owned (see owns()).
    explicit XSelectionOwner(const std::vector<std::pair<std::string, std::string>>& targets);
    ~XSelectionOwner();
    XSelectionOwner(const XSelectionOwner&) = delete;
    XSelectionOwner& operator=(const XSelectionOwner&) = delete;

    bool owns() const { return owned_; }
    // The owner lost the selection to another client (and ended).
    bool ended() const { return process_.state() == QProcess::NotRunning; }

private:
    TempDir dir_;
    QProcess process_;
    bool owned_ = false;
};

// The CLIPBOARD selection's bytes for a target as xclip reads them; none when xclip fails.
std::optional<std::string> xclipOutput(const std::string& target = "UTF8_STRING", int timeoutMs = 10'000);

}  // namespace vantorel::testing
