#pragma once

#include <vector>

#include "platform/display_list.h"

namespace vantorel::platform {

class FakeDisplayList final : public DisplayList {
public:
    std::vector<DisplayInfo> displays() override {
        ++calls;
        return attached;
    }

    // Attaches a display after the ones already there, side by side; the first one is the main display.
    DisplayInfo& attach(std::string name, bool builtIn = false, uint32_t width = 1920, uint32_t height = 1080) {
        DisplayInfo info;
        info.id = nextId++;
        info.name = std::move(name);
        info.isMain = attached.empty();
        info.isBuiltIn = builtIn;
        for (const auto& d : attached) info.originX += static_cast<int32_t>(d.width);
        info.width = width;
        info.height = height;
        attached.push_back(std::move(info));
        return attached.back();
    }

    std::vector<DisplayInfo> attached;
    uint32_t nextId = 1;
    int calls = 0;
};

}  // namespace vantorel::platform
