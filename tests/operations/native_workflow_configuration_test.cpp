// Workflow configuration versions (the versioned array form) and what a stored result must show.
#include <gtest/gtest.h>

#include <string>

#include "core/digest.h"
#include "operations/native_workflow_configuration.h"

namespace vantorel::operations {
namespace {

NativeWorkflowConfiguration fullSession() {
    return {"proj/alpha", false, "Caf\u00e9 build", "line1\nline2 \"q\"", "build", "Deploy \u2713"};
}

NativeWorkflowWindowConfiguration window(std::optional<int64_t> windowId) {
    return {"proj/alpha", "fp:01", windowId, std::nullopt, std::nullopt, std::nullopt};
}

struct VersionCase {
    const char* label;
    std::optional<std::string> text;
    std::optional<std::string> version;
    const char* expectedText;  // written by hand
    const char* expectedHex;   // computed outside this code base
};

TEST(WorkflowVersion, GoldenTextsAndDigests) {
    const NativeWorkflowConfiguration bare{"s-1", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    NativeWorkflowConfiguration untracked = bare;
    untracked.trackingOverride = false;
    const NativeWorkflowWindowConfiguration described{"proj/alpha", "fp:01", 4294967295, "Editor", "main\twindow",
                                                      "coding"};

    const VersionCase cases[] = {
        {"bare session", workflowVersionText(bare), bare.version(),
         R"(["vantorel-workflow-configuration:v1","s-1",null,null,null,null,null])",
         "bcee0db9ceb10f250863f01ce41bd0de9b8b9594f802596bbe6648e6cecda7b9"},
        {"untracked session", workflowVersionText(untracked), untracked.version(),
         R"(["vantorel-workflow-configuration:v1","s-1",false,null,null,null,null])",
         "ace015383bd8080d2078f5ae3046d0148ee8b7484659f36e276f2971f6ebeff5"},
        {"full session", workflowVersionText(fullSession()), workflowVersion(fullSession()),
         "[\"vantorel-workflow-configuration:v1\",\"proj/alpha\",false,\"Caf\u00e9 build\","
         "\"line1\\nline2 \\\"q\\\"\",\"build\",\"Deploy \u2713\"]",
         "ee196d9a7f82baf20ae41ea37d5ec14445ebba1a8b221b35a3d61b61272797c4"},
        {"window without id", workflowVersionText(window(std::nullopt)), workflowVersion(window(std::nullopt)),
         R"(["vantorel-workflow-window-configuration:v1","proj/alpha","fp:01",null,null,null,null])",
         "9bf6ad9b8ce547b090daaa27ba60bfb68228d354dbe05ada7ead5da87cad8549"},
        {"window id 0", workflowVersionText(window(0)), workflowVersion(window(0)),
         R"(["vantorel-workflow-window-configuration:v1","proj/alpha","fp:01",0,null,null,null])",
         "aeb42f432051c53efb12ec9bfdbf53ab68b7f96a4d4a29b154d5615533cdafcd"},
        {"described window", workflowVersionText(described), workflowVersion(described),
         R"(["vantorel-workflow-window-configuration:v1","proj/alpha","fp:01",4294967295,"Editor","main\twindow","coding"])",
         "b92c9fbc7b08c8ac26a68ba8c083cd520468763d8feff6de3f30be317abe669c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(c.text, std::optional<std::string>(c.expectedText));
        EXPECT_EQ(core::sha256Hex(c.expectedText), c.expectedHex);
        EXPECT_EQ(c.version, std::optional<std::string>(c.expectedHex));
    }
}

TEST(WorkflowVersion, EveryFieldTakesPart) {
    const NativeWorkflowConfiguration base = fullSession();
    auto differs = [&](auto change) {
        NativeWorkflowConfiguration other = base;
        change(other);
        return other.version() != base.version();
    };
    EXPECT_TRUE(differs([](auto& c) { c.sessionId = "proj/beta"; }));
    EXPECT_TRUE(differs([](auto& c) { c.trackingOverride = true; }));
    EXPECT_TRUE(differs([](auto& c) { c.trackingOverride.reset(); }));
    EXPECT_TRUE(differs([](auto& c) { c.name = "other"; }));
    EXPECT_TRUE(differs([](auto& c) { c.description.reset(); }));
    EXPECT_TRUE(differs([](auto& c) { c.kind = "deploy"; }));
    EXPECT_TRUE(differs([](auto& c) { c.label = "Deploy"; }));
    // An empty text is not an absent one.
    NativeWorkflowConfiguration noLabel = base;
    noLabel.label.reset();
    NativeWorkflowConfiguration emptyLabel = base;
    emptyLabel.label = "";
    EXPECT_NE(noLabel.version(), emptyLabel.version());
}

TEST(WorkflowVersion, FixedEscapesAndRefusals) {
    NativeWorkflowConfiguration control{"a\x01z", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(workflowVersionText(control),
              std::optional<std::string>(R"(["vantorel-workflow-configuration:v1","a\u0001z",null,null,null,null,null])"));
    const auto version = control.version();
    ASSERT_TRUE(version);
    ASSERT_EQ(version->size(), 64u);
    EXPECT_EQ(version->find_first_not_of("0123456789abcdef"), std::string::npos);

    NativeWorkflowConfiguration broken = control;
    broken.name = std::string("\xff\xfe");
    EXPECT_FALSE(broken.version());
    NativeWorkflowWindowConfiguration brokenWindow = window(1);
    brokenWindow.fingerprint = std::string("\xc0\xaf");
    EXPECT_FALSE(workflowVersion(brokenWindow));
}

TEST(WorkflowChange, StoredResultShowsWhatWasAsked) {
    const NativeWorkflowConfiguration stored{"s", false, "N", std::nullopt, "build", "L"};
    struct Case {
        const char* label;
        NativeWorkflowChange change;
        bool shows;
    };
    const Case cases[] = {
        {"tracking as stored", NativeWorkflowTrackingChange{false}, true},
        {"tracking not stored", NativeWorkflowTrackingChange{true}, false},
        {"metadata name only ignores the rest", NativeWorkflowMetadataChange{"N", std::nullopt, std::nullopt}, true},
        {"metadata name differs", NativeWorkflowMetadataChange{"M", std::nullopt, std::nullopt}, false},
        {"metadata description missing", NativeWorkflowMetadataChange{std::nullopt, "d", std::nullopt}, false},
        {"metadata empty change", NativeWorkflowMetadataChange{}, true},
        {"configuration all shown", NativeWorkflowConfigurationChange{false, "N", std::nullopt, "build"}, true},
        {"configuration tracked differs", NativeWorkflowConfigurationChange{true, std::nullopt, std::nullopt, std::nullopt},
         false},
        {"configuration kind differs", NativeWorkflowConfigurationChange{std::nullopt, std::nullopt, std::nullopt, "coding"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(showsChange(stored, c.change), c.shows);
    }
    NativeWorkflowConfiguration noOverride = stored;
    noOverride.trackingOverride.reset();
    EXPECT_FALSE(showsChange(noOverride, NativeWorkflowTrackingChange{false}));
}

}  // namespace
}  // namespace vantorel::operations
