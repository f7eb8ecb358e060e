#include "app/configuration.h"

#include <fstream>
#include <sstream>

extern char** environ;

namespace vantorel::app {

config::Config loadConfiguration() {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        environment.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    std::optional<std::string> information;
    if (std::ifstream in(config::Config::defaultInformationFile(), std::ios::binary); in) {
        std::ostringstream text;
        text << in.rdbuf();
        information = text.str();
    }
    return config::Config::fromSources(std::move(environment), information);
}

}  // namespace vantorel::app
