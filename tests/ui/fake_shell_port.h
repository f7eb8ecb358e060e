#pragma once
// A shell port that records every call in order and answers from fields the test sets.

#include <QString>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/shell_port.h"

namespace vantorel::ui::testing {

class FakeShellPort final : public ShellPort {
public:
    std::vector<std::string> calls;
    std::vector<std::filesystem::path> folders;
    bool reminders = false;
    std::optional<std::string> uid;
    bool clipboardAccepts = true;
    QString clipboard;
    std::optional<std::string> shortVersion, buildVersion;

    void connectFromUI() override { calls.push_back("connect"); }
    void disconnectUserInitiated() override { calls.push_back("disconnect"); }
    void signOut() override { calls.push_back("signOut"); }
    void signIn(const std::string& provider) override { calls.push_back("signIn:" + provider); }
    void clearLocalData() override { calls.push_back("clearLocalData"); }
    void cancelScheduledTask(const std::string& id) override { calls.push_back("cancel:" + id); }
    std::optional<std::string> ownerUid() const override { return uid; }
    void updateLanguage(const std::string& u, const std::string& code) override {
        calls.push_back("updateLanguage:" + u + ":" + code);
    }
    void requestPermissions() override { calls.push_back("requestPermissions"); }
    void chooseFolders() override { calls.push_back("chooseFolders"); }
    void checkPermissions() override { calls.push_back("checkPermissions"); }
    std::vector<std::filesystem::path> activeFolders() const override { return folders; }
    void removeFolder(const std::filesystem::path& folder) override {
        calls.push_back("removeFolder:" + folder.string());
        std::erase(folders, folder);
        if (onFoldersChanged) onFoldersChanged();
    }
    bool hasScheduledReminders() const override { return reminders; }
    void logEvent(const std::string& name, const std::map<std::string, std::string>& parameters = {}) override {
        std::string call = "event:" + name;
        if (!parameters.empty()) {
            call += "{";
            for (const auto& [key, value] : parameters) call += (call.back() == '{' ? "" : ",") + key + "=" + value;
            call += "}";
        }
        calls.push_back(call);
    }
    void openWebAddress(const std::string& address) override { calls.push_back("open:" + address); }
    bool writeClipboardText(const QString& text) override {
        calls.push_back("clipboard:" + text.toStdString());
        if (clipboardAccepts) clipboard = text;
        return clipboardAccepts;
    }
    std::optional<std::string> informationValue(const std::string& key) const override {
        if (key == "CFBundleShortVersionString") return shortVersion;
        if (key == "CFBundleVersion") return buildVersion;
        return std::nullopt;
    }
    void terminate() override { calls.push_back("terminate"); }

    // The file manager's consent, answered by whatever the test binds (nothing tracks it when unset).
    std::function<std::optional<std::string>()> fileManagerState;
    std::function<bool()> fileManagerBusy;
    std::function<void()> fileManagerRefresh, fileManagerRequest;
    std::optional<std::string> fileManagerPermissionState() const override {
        return fileManagerState ? fileManagerState() : std::nullopt;
    }
    bool fileManagerPermissionBusy() const override { return fileManagerBusy && fileManagerBusy(); }
    void refreshFileManagerPermission() override {
        if (fileManagerRefresh) fileManagerRefresh();
    }
    void requestFileManagerPermission() override {
        if (fileManagerRequest) fileManagerRequest();
    }
};

}  // namespace vantorel::ui::testing
