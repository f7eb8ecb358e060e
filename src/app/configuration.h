#pragma once
// What the process brings with it: its environment and the information file beside the
// executable. Read once, at start-up, and nowhere else.

#include <map>
#include <optional>
#include <string>

namespace vantorel::app {

std::map<std::string, std::string> processEnvironment();
// The information file's text, or none when there is no such file.
std::optional<std::string> readInformationFile();

}  // namespace vantorel::app
