#include "platform/linux/gio_file_opener.h"

#include <memory>

#undef signals  // glib's headers use the name Qt defines as a macro
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "platform/linux/gio_launch_context.h"

namespace vantorel::platform {

namespace {

using Done = std::function<void(std::optional<std::string>)>;

std::optional<std::string> handlerForType(const char* contentType) {
    if (!contentType) return std::nullopt;
    GAppInfo* info = g_app_info_get_default_for_type(contentType, FALSE);
    if (!info) return std::nullopt;
    std::optional<std::string> id;
    if (const char* name = g_app_info_get_id(info)) id = name;
    g_object_unref(info);
    return id;
}

void launched(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Done> done(static_cast<Done*>(data));
    GError* error = nullptr;
    const gboolean ok = g_app_info_launch_uris_finish(G_APP_INFO(source), result, &error);
    std::optional<std::string> failure;
    if (!ok) failure = error && error->message ? error->message : "The application could not be started";
    if (error) g_error_free(error);
    (*done)(std::move(failure));
}

// Reported on the main context's next turn, as a launch's own answer would be.
void reportLater(Done done, std::string failure) {
    auto* pending = new std::pair<Done, std::string>(std::move(done), std::move(failure));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            std::unique_ptr<std::pair<Done, std::string>> owned(static_cast<std::pair<Done, std::string>*>(data));
            owned->first(owned->second);
            return G_SOURCE_REMOVE;
        },
        pending, nullptr);
}

}  // namespace

GioFileOpener::GioFileOpener(std::map<std::string, std::string> launchEnvironment)
    : launchEnvironment_(std::move(launchEnvironment)) {}

std::optional<std::string> GioFileOpener::defaultHandler(const std::string& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    GFileInfo* info = g_file_query_info(file, G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE,
                                        G_FILE_QUERY_INFO_NOFOLLOW_SYMLINKS, nullptr, nullptr);
    g_object_unref(file);
    if (!info) return std::nullopt;
    auto id = handlerForType(g_file_info_get_content_type(info));
    g_object_unref(info);
    return id;
}

void GioFileOpener::open(const std::string& path, const std::string& handlerId, Done done) {
    launch(fileUri(path), handlerId, std::move(done));
}

void GioFileOpener::openFolder(const std::string& path, Done done) {
    const auto handler = handlerForType("inode/directory");
    if (!handler) {
        reportLater(std::move(done), "No application shows folders");
        return;
    }
    launch(fileUri(path), *handler, std::move(done));
}

void GioFileOpener::launch(const std::string& uri, const std::string& handlerId, Done done) {
    GDesktopAppInfo* info = handlerId.find('/') == std::string::npos ? g_desktop_app_info_new(handlerId.c_str()) : nullptr;
    if (!info) {
        reportLater(std::move(done), "The application “" + handlerId + "” is not installed");
        return;
    }
    GAppLaunchContext* context = newLaunchContext(launchEnvironment_);

    GList* uris = g_list_append(nullptr, const_cast<char*>(uri.c_str()));
    g_app_info_launch_uris_async(G_APP_INFO(info), uris, context, nullptr, &launched, new Done(std::move(done)));
    g_list_free(uris);
    g_object_unref(context);
    g_object_unref(info);
}

}  // namespace vantorel::platform
