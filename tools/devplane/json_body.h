#pragma once
// A JSON request body read with the agent's strict reader. A body over the size bound, that is
// not one JSON object, or that names a member twice reads as empty: no request can mean one
// thing to devplane's checks and another to a second reader.

#include <QByteArray>
#include <QString>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace vantorel::devplane {

class JsonBody {
public:
    static JsonBody parse(const QByteArray& bytes);

    bool ok() const { return document_.has_value(); }
    // The member's text; empty when it is absent or not text.
    QString string(std::string_view name) const;
    // True only for the literal true.
    bool isTrue(std::string_view name) const;
    // Each member in order, with its text (empty when the value is not text).
    std::vector<std::pair<QString, QString>> strings() const;

private:
    std::optional<core::json::Document> document_;
};

}  // namespace vantorel::devplane
