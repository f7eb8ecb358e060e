// A shell port that does nothing: for views and shells tested or measured without the agent behind them.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/shell_port.h"

namespace vantorel::testing {

class QuietShellPort : public ui::ShellPort {
public:
    QuietShellPort() = default;
    QuietShellPort(std::vector<std::filesystem::path> folders, bool reminders)
        : folders_(std::move(folders)), reminders_(reminders) {}

    void connectFromUI() override {}
    void disconnectUserInitiated() override {}
    void signOut() override {}
    void signIn(const std::string&) override {}
    void clearLocalData() override {}
    void cancelScheduledTask(const std::string&) override {}
    std::optional<std::string> ownerUid() const override { return std::nullopt; }
    void updateLanguage(const std::string&, const std::string&) override {}
    void requestPermissions() override {}
    void chooseFolders() override {}
    void checkPermissions() override {}
    std::vector<std::filesystem::path> activeFolders() const override { return folders_; }
    void removeFolder(const std::filesystem::path&) override {}
    bool hasScheduledReminders() const override { return reminders_; }
    void logEvent(const std::string&, const std::map<std::string, std::string>&) override {}
    void openWebAddress(const std::string&) override {}
    bool writeClipboardText(const QString&) override { return false; }
    std::optional<std::string> informationValue(const std::string&) const override { return std::nullopt; }
    void terminate() override {}

protected:
    std::vector<std::filesystem::path> folders_;
    bool reminders_ = false;
};

}  // namespace vantorel::testing
