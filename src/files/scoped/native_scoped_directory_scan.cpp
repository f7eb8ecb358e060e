#include "files/scoped/native_scoped_directory_scan.h"

#include <algorithm>
#include <array>

namespace vantorel::files {

bool NativeScopedDirectoryScan::isPackageExtension(std::string_view extension) {
    static constexpr std::array<std::string_view, 27> kPackages = {
        "app",      "appex",       "bundle",         "framework",     "plugin",       "kext",   "mdimporter",
        "qlgenerator", "prefpane", "saver",          "xcodeproj",     "xcworkspace",  "playground",
        "playgroundbook", "rtfd",  "scptd",          "workflow",      "pages",        "numbers", "key",
        "photoslibrary", "photolibrary", "musiclibrary", "band",      "logicx",       "imovielibrary",
        "fcpbundle"};
    return std::find(kPackages.begin(), kPackages.end(), extension) != kPackages.end();
}

}  // namespace vantorel::files
