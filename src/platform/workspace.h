#pragma once
// Opening a web address in the owner's default browser.

#include <string>

namespace vantorel::platform {

class Workspace {
public:
    virtual ~Workspace() = default;
    // Hands an http or https address to the default browser. True when the hand-off started;
    // whether a browser really showed it cannot be known. Other schemes are refused.
    virtual bool openURL(const std::string& address) = 0;

    // Only web addresses go to the browser; file: and custom schemes would start other programs.
    static bool isWebAddress(const std::string& address);

    // Hands a coding-agent client's install link ("cursor://", "vscode:", "vscode-insiders:") to
    // the handler of its scheme. False when the address is not one, or nothing could be started.
    virtual bool openClientLink(const std::string& address) {
        (void)address;
        return false;
    }
    static bool isClientLink(const std::string& address);
};

}  // namespace vantorel::platform
