#pragma once
// What the end-to-end tests of the real agent share as its owner and its control plane: the
// headless Chromium driver (agent_product_driver.mjs), tools run with an environment, and requests
// injected through devplane as the control plane sends them, with the agent's answers.

#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/devplane_process.h"

namespace vantorel::e2e {

class AgentProcess;

// agent_product_driver.mjs, one step at a time.
class ProductDriver {
public:
    ProductDriver(const QString& signIn, const QString& viewer);
    ~ProductDriver();
    ProductDriver(const ProductDriver&) = delete;
    ProductDriver& operator=(const ProductDriver&) = delete;

    // The next step the driver reports ({"error": ...} when it failed or said nothing in time).
    nlohmann::json next(int timeoutMs = 30'000);
    // Lets the driver go on; `word` names a branch where it has one.
    void goAhead(const char* word = "go");

private:
    QProcess node_;
    QByteArray pending_;
};

// A tool's standard output; none when it failed or took longer than 30 s.
std::optional<QString> runTool(const QString& program, const QStringList& arguments,
                               const QProcessEnvironment& environment);

// The network session link the agent logged last.
std::string loggedNetworkLink(const QString& output);

// The signalling session the agent's log names last ("Session URL updated — local: <base>/<id>").
QString sessionOf(AgentProcess& agent);

// One request to the agent as the control plane sends it (`sourceRole`), through devplane;
// devplane's answer status.
int inject(testing::DevplaneProcess& devplane, const QString& sessionId, const char* type, const QString& requestId,
           const char* payload, const char* sourceRole = "browser");

// The payload of the agent's "ACTION_RESULT" to a request, once devplane has it.
std::optional<QJsonObject> replyTo(testing::DevplaneProcess& devplane, const QString& requestId,
                                   int timeoutMs = 20'000);
// The same for an answer of another type ("FILE_SEARCH_RESULTS", "CLIPBOARD_SNAPSHOT", ...).
std::optional<QJsonObject> messageTo(testing::DevplaneProcess& devplane, const QString& requestId, const char* type,
                                     int timeoutMs = 20'000);

// A reply as compact JSON, for failure messages.
std::string shown(const std::optional<QJsonObject>& payload);

}  // namespace vantorel::e2e
