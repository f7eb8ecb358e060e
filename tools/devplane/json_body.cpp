#include "tools/devplane/json_body.h"

namespace vantorel::devplane {

namespace {
// Every body devplane reads is a small flat object; the connection gate bounds bodies anyway.
constexpr core::json::Limits kBodyLimits{64 * 1024, 16};

QString text(const core::json::Value& value) {
    if (!value.isString()) return {};
    const std::string_view s = value.string();
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}
}  // namespace

JsonBody JsonBody::parse(const QByteArray& bytes) {
    JsonBody body;
    auto parsed = core::json::parseObject(std::string_view(bytes.constData(), size_t(bytes.size())), kBodyLimits);
    if (parsed) body.document_.emplace(std::move(parsed.value()));
    return body;
}

QString JsonBody::string(std::string_view name) const {
    if (!document_) return {};
    const auto value = document_->root().find(name);
    return value ? text(*value) : QString();
}

bool JsonBody::isTrue(std::string_view name) const {
    if (!document_) return false;
    const auto value = document_->root().find(name);
    return value && value->isBool() && value->boolean();
}

std::vector<std::pair<QString, QString>> JsonBody::strings() const {
    std::vector<std::pair<QString, QString>> out;
    if (!document_) return out;
    for (const auto member : document_->root().members())
        out.emplace_back(QString::fromUtf8(member.name.data(), qsizetype(member.name.size())), text(member.value));
    return out;
}

}  // namespace vantorel::devplane
