#include "desktop/app_launcher_service.h"

#include <sys/stat.h>

#include <QBuffer>
#include <QByteArray>
#include <QCollator>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <algorithm>
#include <set>

#include "core/digest.h"
#include "core/iso8601.h"
#include "core/json.h"
#include "core/log.h"
#include "core/private_files.h"
#include "core/record.h"
#include "core/scheduler.h"
#include "core/text.h"
#include "input/native_remote_input.h"
#include "platform/desktop_entries.h"
#include "platform/running_applications.h"
#include "platform/window_system.h"

namespace vantorel::desktop {

VT_RECORD_TABLE(CachedAppEntry,
                VT_FIELD(CachedAppEntry, bundleId),
                VT_FIELD(CachedAppEntry, name),
                VT_FIELD(CachedAppEntry, version),
                VT_FIELD(CachedAppEntry, path),
                VT_FIELD(CachedAppEntry, modifiedDate),
                VT_FIELD(CachedAppEntry, isSystemApp),
                VT_FIELD(CachedAppEntry, isMenuBarApp),
                VT_FIELD(CachedAppEntry, iconHash))

namespace {

using namespace std::chrono_literals;

void launcherLog(const std::string& line) { core::log("AppLauncher", line); }

bool acceptsBundleId(const std::string& id) { return input::NativeRemoteInput::validBundleId(id); }

std::string modificationDate(const std::filesystem::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return {};
    const std::int64_t millis = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000 + info.st_mtim.tv_nsec / 1'000'000;
    return core::formatIso8601Seconds(millis).value_or("");
}

bool isUnder(const std::filesystem::path& file, const std::filesystem::path& folder) {
    const auto f = file.lexically_normal();
    const auto d = folder.lexically_normal();
    auto fi = f.begin();
    for (auto di = d.begin(); di != d.end(); ++di, ++fi) {
        if (di->empty()) continue;  // a trailing separator
        if (fi == f.end() || *fi != *di) return false;
    }
    return fi != f.end();
}

std::string iconHashOf(const std::string& png) {
    const core::Sha256 digest = core::sha256(png);
    return core::hexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 8));
}

}  // namespace

std::string AppLauncherError::description() const {
    if (kind == Kind::notFound) return "App '" + bundleId + "' not found in any Applications directory";
    return "Failed to launch '" + bundleId + "': " + underlying;
}

namespace {
bool isVectorFormat(const QByteArray& format) { return format == "svg" || format == "svgz"; }
bool guiApplicationPresent() { return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr; }
}  // namespace

bool iconNeedsGuiApplication(const std::filesystem::path& file) {
    return !guiApplicationPresent() && isVectorFormat(QImageReader(QString::fromStdString(file.string())).format());
}

std::optional<std::string> renderIconPng(const std::filesystem::path& file, int size) {
    QImageReader reader(QString::fromStdString(file.string()));
    if (isVectorFormat(reader.format()) && !guiApplicationPresent()) return std::nullopt;
    // Vector images are drawn at the size asked for.
    if (isVectorFormat(reader.format())) reader.setScaledSize(QSize(size, size));
    const QImage image = reader.read();
    if (image.isNull()) return std::nullopt;
    const QImage square = image.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                              .convertToFormat(QImage::Format_ARGB32);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly) || !square.save(&buffer, "PNG")) return std::nullopt;
    return bytes.toStdString();
}

AppLauncherService::AppLauncherService(const DesktopPlatform& platform, Settings settings)
    : platform_(platform), settings_(std::move(settings)) {
    defaultRenderer_ = !settings_.renderIcon;
    if (defaultRenderer_) settings_.renderIcon = &renderIconPng;
}

std::filesystem::path AppLauncherService::cacheFileURL() const {
    return settings_.cachesFolder / kCacheFolderName / kCacheFileName;
}

bool AppLauncherService::warmupCompleted() const {
    std::lock_guard lock(cacheMutex_);
    return warmupCompleted_;
}

// ---- scanning ----

AppLauncherService::AppVisibility AppLauncherService::classifyVisibility(bool noDisplay, const std::string& id) {
    if (noDisplay) return AppVisibility::backgroundOnly;
    std::string_view base = id;
    if (base.ends_with(".desktop")) base.remove_suffix(8);
    for (const char* suffix : kHelperSuffixes) {
        if (base.ends_with(suffix)) return AppVisibility::helper;
    }
    return AppVisibility::regular;
}

std::vector<AppLauncherService::ScannedBundle> AppLauncherService::scanAllBundles() {
    std::vector<ScannedBundle> result;
    std::set<std::string> seen;
    for (const auto& entry : platform_.entries.entries()) {
        // Only identifiers of the bundle-identifier form can later be named by a request.
        if (!acceptsBundleId(entry.id) || seen.count(entry.id) != 0) continue;
        const AppVisibility visibility = classifyVisibility(entry.noDisplay, entry.id);
        if (visibility == AppVisibility::backgroundOnly || visibility == AppVisibility::helper) continue;
        seen.insert(entry.id);
        std::error_code error;
        std::filesystem::path resolved = std::filesystem::weakly_canonical(entry.path, error);
        if (error) resolved = entry.path;
        ScannedBundle bundle;
        bundle.bundleId = entry.id;
        bundle.name = entry.name.empty() ? resolved.stem().string() : entry.name;
        bundle.path = resolved.string();
        bundle.modifiedDate = modificationDate(resolved);
        bundle.isSystemApp = isUnder(resolved, settings_.systemApplications);
        bundle.isMenuBarApp = visibility == AppVisibility::menuBar;
        result.push_back(std::move(bundle));
    }
    return result;
}

std::optional<std::string> AppLauncherService::iconPng(const std::string& bundleId) {
    const auto entry = platform_.entries.entry(bundleId);
    if (!entry) return std::nullopt;
    const auto file = platform_.entries.iconPath(*entry, kIconSize);
    if (!file) return std::nullopt;
    return settings_.renderIcon(*file, kIconSize);
}

bool AppLauncherService::iconWaitsForGuiApplication(const std::string& bundleId) {
    if (!defaultRenderer_ || guiApplicationPresent()) return false;  // the agent itself: no lookups
    const auto entry = platform_.entries.entry(bundleId);
    const auto file = entry ? platform_.entries.iconPath(*entry, kIconSize) : std::nullopt;
    return file && iconNeedsGuiApplication(*file);
}

std::optional<std::string> AppLauncherService::renderIconHash(const std::string& bundleId) {
    const auto png = iconPng(bundleId);
    if (!png) return std::nullopt;
    return iconHashOf(*png);
}

// ---- the cache file ----

std::optional<std::vector<CachedAppEntry>> AppLauncherService::loadPersistentCache() {
    const auto file = cacheFileURL();
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, error))) {
        launcherLog("No persistent cache found at " + file.string());
        return std::nullopt;
    }
    const auto failed = [](const std::string& why) -> std::optional<std::vector<CachedAppEntry>> {
        launcherLog("⚠️ Failed to load persistent cache: " + why);
        return std::nullopt;
    };
    auto folder = core::openPrivateFolder(file.parent_path());
    if (!folder) return failed(core::toString(folder.error()));
    auto fd = core::openPrivateFile(folder->get(), kCacheFileName);
    if (!fd) return failed(core::toString(fd.error()));
    auto text = core::readAll(fd->get(), kMaxCacheBytes);
    if (!text) return failed(core::toString(text.error()));
    // The file is one array; the strict reader takes an object, so the array is read as its one member.
    const std::string wrapped = "{\"entries\":" + *text + "}";
    auto document = core::json::parseObject(wrapped, core::json::Limits{wrapped.size() + 1, 8});
    if (!document) return failed("the file is not a JSON array of entries");
    const auto root = document->root();
    const auto list = root.find("entries");
    if (root.size() != 1 || !list || !list->isArray()) return failed("the file is not a JSON array of entries");
    std::vector<CachedAppEntry> entries;
    std::size_t index = 0;
    for (const auto element : list->elements()) {
        auto entry = core::decodeRecord<CachedAppEntry>(element);
        if (!entry) {
            return failed("entry " + std::to_string(index) + ": " + entry.error().description());
        }
        entries.push_back(std::move(*entry));
        ++index;
    }
    launcherLog("Loaded " + std::to_string(entries.size()) + " entries from persistent cache");
    return entries;
}

void AppLauncherService::savePersistentCache(const std::vector<CachedAppEntry>& entries) {
    core::json::Writer writer;
    writer.beginArray();
    for (const auto& entry : entries) core::writeRecord(writer, entry);
    writer.endArray();
    auto text = std::move(writer).result();
    if (!text) {
        launcherLog("⚠️ Failed to save persistent cache: an entry cannot be written as JSON");
        return;
    }
    auto folder = core::openPrivateFolder(cacheFileURL().parent_path());
    if (!folder) {
        launcherLog(std::string("⚠️ Failed to save persistent cache: ") + core::toString(folder.error()));
        return;
    }
    if (auto written = core::replacePrivateFile(folder->get(), kCacheFileName, *text); !written) {
        launcherLog(std::string("⚠️ Failed to save persistent cache: ") + core::toString(written.error()));
        return;
    }
    launcherLog("💾 Saved " + std::to_string(entries.size()) + " entries to persistent cache (" +
                std::to_string(text->size()) + " bytes)");
}

// ---- the warm-up and reads ----

void AppLauncherService::stopWarmup() {
    warmupStopped_ = true;
    std::lock_guard wait(warmupRun_);
}

void AppLauncherService::warmup() {
    std::lock_guard running(warmupRun_);
    if (warmupStopped_) return;
    launcherLog("🔄 Starting warmup…");
    const core::Clock& clock = platform_.scheduler.clock();
    const std::int64_t start = clock.uptimeMillis();
    const auto previous = loadPersistentCache().value_or(std::vector<CachedAppEntry>{});
    std::map<std::string, const CachedAppEntry*> byKey;
    for (const auto& entry : previous) byKey.emplace(entry.bundleId + "|" + entry.path, &entry);

    std::vector<CachedAppEntry> entries;
    std::size_t added = 0, modified = 0, unchanged = 0;
    bool iconsLeftOut = false;
    for (auto& bundle : scanAllBundles()) {
        if (warmupStopped_) {
            launcherLog("Warmup stopped");
            return;
        }
        const auto found = byKey.find(bundle.bundleId + "|" + bundle.path);
        if (found != byKey.end() && found->second->modifiedDate == bundle.modifiedDate) {
            entries.push_back(*found->second);
            ++unchanged;
            continue;
        }
        (found != byKey.end() ? modified : added) += 1;
        iconsLeftOut = iconsLeftOut || iconWaitsForGuiApplication(bundle.bundleId);
        CachedAppEntry entry{bundle.bundleId, bundle.name,        bundle.version,      bundle.path,
                             bundle.modifiedDate, bundle.isSystemApp, bundle.isMenuBarApp, renderIconHash(bundle.bundleId)};
        entries.push_back(std::move(entry));
    }
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(entries.begin(), entries.end(), [&](const CachedAppEntry& a, const CachedAppEntry& b) {
        return collator.compare(QString::fromStdString(a.name), QString::fromStdString(b.name)) < 0;
    });
    {
        std::lock_guard lock(cacheMutex_);
        cachedEntries_ = entries;
        warmupCompleted_ = true;
    }
    // A file missing icons would keep them missing for a later run that can draw them.
    if (iconsLeftOut) launcherLog("Persistent cache not saved: some icons need a GUI application");
    else savePersistentCache(entries);
    const std::int64_t removedRaw = static_cast<std::int64_t>(previous.size()) - static_cast<std::int64_t>(unchanged) -
                                    static_cast<std::int64_t>(modified);
    launcherLog("✅ Warmup done in " + std::to_string(clock.uptimeMillis() - start) + "ms — " +
                std::to_string(entries.size()) + " apps (" + std::to_string(added) + " new, " +
                std::to_string(modified) + " modified, " + std::to_string(unchanged) + " unchanged, " +
                std::to_string(std::max<std::int64_t>(removedRaw, 0)) + " removed)");
}

std::vector<CachedAppEntry> AppLauncherService::installedEntries() {
    {
        std::lock_guard lock(cacheMutex_);
        if (warmupCompleted_) return cachedEntries_;
    }
    launcherLog("⚠️ Warmup not complete — falling back to synchronous scan");
    std::vector<CachedAppEntry> entries;
    for (auto& bundle : scanAllBundles()) {
        entries.push_back({bundle.bundleId, bundle.name, bundle.version, bundle.path, bundle.modifiedDate,
                           bundle.isSystemApp, bundle.isMenuBarApp, std::nullopt});
    }
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(entries.begin(), entries.end(), [&](const CachedAppEntry& a, const CachedAppEntry& b) {
        return collator.compare(QString::fromStdString(a.name), QString::fromStdString(b.name)) < 0;
    });
    return entries;
}

std::string AppLauncherService::runningState(const std::string& bundleId, const std::optional<std::string>& frontBundle,
                                             const std::vector<std::string>& regularBundles) {
    if (frontBundle && *frontBundle == bundleId) return "foreground";
    if (std::find(regularBundles.begin(), regularBundles.end(), bundleId) != regularBundles.end()) return "running";
    return "notRunning";
}

std::vector<protocol::InstalledAppEntry> AppLauncherService::getInstalledApps() {
    const auto entries = installedEntries();
    const auto front = platform_.applications.frontmostApplication();
    const std::optional<std::string> frontBundle = front ? front->bundleIdentifier : std::nullopt;
    std::vector<std::string> regular;
    for (const auto& app : platform_.applications.runningApplications()) {
        if (app.bundleIdentifier && app.activationPolicy == platform::ActivationPolicy::regular)
            regular.push_back(*app.bundleIdentifier);
    }
    std::vector<protocol::InstalledAppEntry> result;
    result.reserve(entries.size());
    for (const auto& e : entries) {
        result.push_back({e.bundleId, e.name, e.version, e.isSystemApp, e.isMenuBarApp,
                          runningState(e.bundleId, frontBundle, regular), e.iconHash});
    }
    return result;
}

std::vector<protocol::AppIconEntry> AppLauncherService::getAppIcons(const std::map<std::string, std::string>& knownHashes) {
    std::vector<CachedAppEntry> entries;
    {
        std::lock_guard lock(cacheMutex_);
        entries = cachedEntries_;
    }
    std::vector<protocol::AppIconEntry> icons;
    for (const auto& entry : entries) {
        if (entry.iconHash) {
            const auto known = knownHashes.find(entry.bundleId);
            if (known != knownHashes.end() && known->second == *entry.iconHash) continue;
        }
        const auto png = iconPng(entry.bundleId);
        if (!png) continue;
        icons.push_back({entry.bundleId, entry.iconHash.value_or(""), core::base64Encode(*png)});
    }
    launcherLog("🖼️ getAppIcons — " + std::to_string(icons.size()) + " icons rendered (client had " +
                std::to_string(knownHashes.size()) + " cached)");
    return icons;
}

std::optional<std::filesystem::path> AppLauncherService::presentationURL(const std::string& bundleId) {
    if (!acceptsBundleId(bundleId)) return std::nullopt;
    for (const auto& entry : installedEntries()) {
        if (entry.bundleId != bundleId || entry.isMenuBarApp) continue;
        const std::filesystem::path file(entry.path);
        const std::string extension = core::asciiLowered(file.extension().string());
        if (extension != ".desktop") return std::nullopt;
        // The entry installed under this id must still be this file.
        const auto current = platform_.entries.entry(bundleId);
        std::error_code error;
        if (!current || !std::filesystem::equivalent(current->path, file, error)) return std::nullopt;
        return file;
    }
    return std::nullopt;
}

// ---- launching ----

std::optional<std::filesystem::path> AppLauncherService::applicationURL(const std::string& bundleId) {
    if (!acceptsBundleId(bundleId)) return std::nullopt;
    const auto entries = installedEntries();
    const bool catalogued =
        std::any_of(entries.begin(), entries.end(), [&](const CachedAppEntry& e) { return e.bundleId == bundleId; });
    if (!catalogued) return std::nullopt;
    const auto entry = platform_.entries.entry(bundleId);
    if (!entry) return std::nullopt;
    return entry->path;
}

std::optional<std::filesystem::path> AppLauncherService::launchableURL(const std::string& bundleId) {
    if (auto url = applicationURL(bundleId)) return url;
    if (!acceptsBundleId(bundleId)) return std::nullopt;
    const auto entry = platform_.entries.entry(bundleId);
    if (!entry || !entry->noDisplay || entry->id != bundleId) return std::nullopt;
    return entry->path;
}

bool AppLauncherService::hasVisibleCGWindows(const std::string& bundleId) {
    const auto snapshot = platform_.windows.snapshot();
    if (!snapshot) return false;
    const auto apps = platform_.applications.applicationsOf(*snapshot);
    for (const auto& window : snapshot->windows) {
        if (!window.pid) continue;
        const auto app = apps.find(*window.pid);
        if (app == apps.end() || app->second.bundleIdentifier != bundleId) continue;
        if (window.layer != 0 || window.bounds.width < 100 || window.bounds.height < 100 || !(window.alpha > 0.1) ||
            !window.isOnScreen)
            continue;
        launcherLog("Visible CG window for " + bundleId + ": " +
                    std::to_string(static_cast<std::int64_t>(window.bounds.width)) + "×" +
                    std::to_string(static_cast<std::int64_t>(window.bounds.height)) + " title='" +
                    window.title.value_or("") + "' onScreen=true");
        return true;
    }
    return false;
}

void AppLauncherService::activateRegular(const std::string& bundleId) {
    for (const auto& app : platform_.applications.runningApplications()) {
        if (app.bundleIdentifier == bundleId && app.activationPolicy == platform::ActivationPolicy::regular) {
            platform_.applications.activate(app.pid);
            return;
        }
    }
}

QCoro::Task<core::Expected<void, AppLauncherError>> AppLauncherService::launchApp(std::string bundleId) {
    using Result = core::Expected<void, AppLauncherError>;
    // Only an identifier an entry holds exactly: never a path or anything made of one.
    const auto url = launchableURL(bundleId);
    if (!url) co_return core::unexpected(AppLauncherError{AppLauncherError::Kind::notFound, bundleId, {}});
    if (hasVisibleCGWindows(bundleId)) {
        for (const auto& app : platform_.applications.runningApplications()) {
            if (app.bundleIdentifier == bundleId && app.activationPolicy == platform::ActivationPolicy::regular) {
                launcherLog("🔄 App running with visible windows — activating: " + bundleId);
                platform_.applications.activate(app.pid);
                co_return Result{};
            }
        }
    }
    bool running = false;
    for (const auto& app : platform_.applications.runningApplications()) {
        if (app.bundleIdentifier == bundleId) running = true;
    }
    launcherLog(std::string("🚀 Opening bundle (") + (running ? "running without usable windows" : "not running") +
                "): " + url->filename().string());
    auto launched = platform_.entries.launch(bundleId);
    if (!launched) {
        co_return core::unexpected(AppLauncherError{AppLauncherError::Kind::launchFailed, bundleId, launched.error()});
    }
    launcherLog("✅ Launched: " + bundleId);
    co_await core::delay(platform_.scheduler, 500ms);
    activateRegular(bundleId);
    co_return Result{};
}

}  // namespace vantorel::desktop
