#pragma once
// Window titles as supervision compares them: the normalised form that names a window across
// restarts (application suffix, last dash segment and file extension dropped, lower case), and
// the helper windows that are never listed.

#include <string>
#include <string_view>

namespace vantorel::supervision {

std::string normalizeTitle(std::string_view title);

// The one rule of the desktop services (picture-in-picture panels, developer tools and the like).
bool isDummyWindow(std::string_view title);

}  // namespace vantorel::supervision
