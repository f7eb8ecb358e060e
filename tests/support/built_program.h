#pragma once
// A program this build made, named by its place below the build folder: the tests' compile lines
// then hold no path of the clone, so a second clone builds them from the compiler cache. The
// build folder comes from the test's environment (VT_BINARY_DIR, set for every test).

#include <cstdio>
#include <cstdlib>
#include <string>

namespace vantorel::testing {

inline const char* builtProgram(const char* relative) {
    const char* binary = std::getenv("VT_BINARY_DIR");
    if (binary == nullptr || *binary == '\0') {
        std::fprintf(stderr, "VT_BINARY_DIR is not set: run this test through ctest\n");
        std::abort();
    }
    // Kept for the whole run: callers hold the pointer.
    return (new std::string(std::string(binary) + "/" + relative))->c_str();
}

}  // namespace vantorel::testing
