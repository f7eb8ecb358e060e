#include "platform/linux/gio_launch_context.h"

namespace vantorel::platform {

GAppLaunchContext* newLaunchContext(const std::map<std::string, std::string>& environment) {
    GAppLaunchContext* context = g_app_launch_context_new();
    // Everything of ours that is not in the environment is removed.
    gchar** inherited = g_app_launch_context_get_environment(context);
    for (gchar** variable = inherited; variable && *variable; ++variable) {
        const std::string text(*variable);
        const std::string name = text.substr(0, text.find('='));
        if (environment.count(name) == 0) g_app_launch_context_unsetenv(context, name.c_str());
    }
    g_strfreev(inherited);
    for (const auto& [name, value] : environment) g_app_launch_context_setenv(context, name.c_str(), value.c_str());
    return context;
}

}  // namespace vantorel::platform
