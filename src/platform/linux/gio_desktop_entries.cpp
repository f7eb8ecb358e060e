#include "platform/linux/gio_desktop_entries.h"

#include <set>
#include <vector>

#undef signals  // glib's headers use the name Qt defines as a macro
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "core/text.h"
#include "platform/linux/gio_launch_context.h"
#include "platform/linux/icon_theme.h"

namespace vantorel::platform {

namespace {

std::string stemOf(const std::string& id) {
    constexpr std::string_view suffix = ".desktop";
    return id.ends_with(suffix) ? id.substr(0, id.size() - suffix.size()) : id;
}

std::optional<DesktopEntry> toEntry(GAppInfo* info) {
    if (!G_IS_DESKTOP_APP_INFO(info)) return std::nullopt;
    GDesktopAppInfo* desktop = G_DESKTOP_APP_INFO(info);
    const char* id = g_app_info_get_id(info);
    const char* file = g_desktop_app_info_get_filename(desktop);
    if (!id || !file) return std::nullopt;
    DesktopEntry entry;
    entry.id = id;
    entry.path = file;
    if (const char* name = g_app_info_get_name(info)) entry.name = name;
    entry.noDisplay = g_desktop_app_info_get_nodisplay(desktop) != FALSE;
    if (const char* wmClass = g_desktop_app_info_get_startup_wm_class(desktop)) entry.startupWMClass = wmClass;
    if (GIcon* icon = g_app_info_get_icon(info)) {
        if (G_IS_THEMED_ICON(icon)) {
            for (const gchar* const* name = g_themed_icon_get_names(G_THEMED_ICON(icon)); name && *name; ++name)
                entry.iconNames.emplace_back(*name);
        } else if (G_IS_FILE_ICON(icon)) {
            if (gchar* path = g_file_get_path(g_file_icon_get_file(G_FILE_ICON(icon)))) {
                entry.iconFile = std::filesystem::path(path);
                g_free(path);
            }
        }
    }
    return entry;
}

void launchedPid(GDesktopAppInfo*, GPid pid, gpointer data) { *static_cast<GPid*>(data) = pid; }

}  // namespace

GioDesktopEntries::GioDesktopEntries(std::map<std::string, std::string> launchEnvironment)
    : launchEnvironment_(std::move(launchEnvironment)) {
    GAppInfoMonitor* monitor = g_app_info_monitor_get();
    monitor_ = monitor;
    handler_ = g_signal_connect(monitor, "changed", G_CALLBACK(&GioDesktopEntries::changed), this);
}

GioDesktopEntries::~GioDesktopEntries() {
    if (monitor_) {
        g_signal_handler_disconnect(monitor_, handler_);
        g_object_unref(monitor_);
    }
}

void GioDesktopEntries::changed(void*, void* self) { static_cast<GioDesktopEntries*>(self)->stale_ = true; }

std::vector<DesktopEntry> GioDesktopEntries::entries() {
    std::vector<DesktopEntry> result;
    std::set<std::string> seen;
    GList* all = g_app_info_get_all();
    for (GList* item = all; item; item = item->next) {
        auto entry = toEntry(static_cast<GAppInfo*>(item->data));
        if (entry && seen.insert(entry->id).second) result.push_back(std::move(*entry));
    }
    g_list_free_full(all, g_object_unref);
    return result;
}

std::optional<DesktopEntry> GioDesktopEntries::entry(const std::string& id) {
    if (id.empty() || id.find('/') != std::string::npos) return std::nullopt;
    GDesktopAppInfo* info = g_desktop_app_info_new(id.c_str());
    if (!info) return std::nullopt;
    auto entry = toEntry(G_APP_INFO(info));
    g_object_unref(info);
    // GIO also maps "a-b.desktop" to "a/b.desktop"; only the id asked for counts.
    if (entry && entry->id != id) return std::nullopt;
    return entry;
}

std::optional<DesktopEntry> GioDesktopEntries::entryForWindowClass(const std::string& className,
                                                                   const std::string& instanceName) {
    std::lock_guard lock(mutex_);
    if (stale_.exchange(false)) {
        Index fresh;
        for (auto& entry : entries()) {
            if (entry.startupWMClass) fresh.byWindowClass.emplace(*entry.startupWMClass, entry);
            fresh.byLowerStem.emplace(core::asciiLowered(stemOf(entry.id)), std::move(entry));
        }
        index_ = std::move(fresh);
    }
    for (const auto* name : {&className, &instanceName}) {
        if (name->empty()) continue;
        if (auto found = index_.byWindowClass.find(*name); found != index_.byWindowClass.end()) return found->second;
    }
    for (const auto* name : {&className, &instanceName}) {
        if (name->empty()) continue;
        if (auto found = index_.byLowerStem.find(core::asciiLowered(*name)); found != index_.byLowerStem.end())
            return found->second;
    }
    return std::nullopt;
}

core::Expected<std::optional<std::int32_t>, std::string> GioDesktopEntries::launch(const std::string& id) {
    if (!entry(id)) return core::unexpected("The application “" + id + "” is not installed");
    GDesktopAppInfo* info = g_desktop_app_info_new(id.c_str());
    if (!info) return core::unexpected("The application “" + id + "” is not installed");
    GAppLaunchContext* context = newLaunchContext(launchEnvironment_);

    GPid pid = 0;
    GError* error = nullptr;
    const auto flags = static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_SEARCH_PATH_FROM_ENVP |
                                                G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
    const gboolean started = g_desktop_app_info_launch_uris_as_manager(info, nullptr, context, flags, nullptr, nullptr,
                                                                      &launchedPid, &pid, &error);
    g_object_unref(context);
    g_object_unref(info);
    if (!started) {
        std::string message = error && error->message ? error->message : "The application could not be started";
        if (error) g_error_free(error);
        return core::unexpected(std::move(message));
    }
    if (pid > 0) return std::optional<std::int32_t>(static_cast<std::int32_t>(pid));
    return std::optional<std::int32_t>{};
}

std::optional<std::filesystem::path> GioDesktopEntries::iconPath(const DesktopEntry& entry, int size) {
    if (entry.iconFile) {
        std::error_code error;
        if (std::filesystem::is_regular_file(*entry.iconFile, error)) return entry.iconFile;
        return std::nullopt;
    }
    std::vector<std::filesystem::path> folders;
    folders.emplace_back(g_get_user_data_dir());
    for (const gchar* const* folder = g_get_system_data_dirs(); folder && *folder; ++folder) folders.emplace_back(*folder);
    return findThemeIcon(folders, entry.iconNames, size);
}

}  // namespace vantorel::platform
