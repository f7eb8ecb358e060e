#include "i18n/i18n.h"

#include "core/log.h"
#include "i18n/string_tables.h"

#include <QLocale>
#include <QVariant>

#include <cmath>
#include <limits>
#include <vector>

namespace vantorel::i18n {

namespace {

constexpr std::string_view kEnglish = "en";

std::unordered_map<std::string_view, std::string_view> makeTable(std::span<const StringEntry> entries) {
    std::unordered_map<std::string_view, std::string_view> table;
    table.reserve(entries.size());
    for (const auto& entry : entries) table.emplace(entry.key, entry.text);
    return table;
}

std::map<std::string, std::unordered_map<std::string_view, std::string_view>, std::less<>> makeDict() {
    std::map<std::string, std::unordered_map<std::string_view, std::string_view>, std::less<>> dict;
    dict.emplace("en", makeTable(englishTable()));
    dict.emplace("es", makeTable(spanishTable()));
    return dict;
}

FormatArgument fromVariant(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::Short:
        return FormatArgument(value.toLongLong());
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
    case QMetaType::UShort:
        return FormatArgument(value.toULongLong());
    case QMetaType::Double:
    case QMetaType::Float: {
        // QML numbers arrive as doubles; whole ones fill "%d".
        const double number = value.toDouble();
        if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 9.0e15) {
            return FormatArgument(static_cast<std::int64_t>(number));
        }
        return FormatArgument(value.toString());
    }
    default:
        return FormatArgument(value.toString());
    }
}

}  // namespace

I18n::I18n() : dict_(makeDict()) {}

I18n& I18n::shared() {
    // Never destroyed: views still bound to it at exit would otherwise re-evaluate against null.
    static I18n* instance = new I18n();
    return *instance;
}

void I18n::setCurrentLanguage(const QString& code) {
    std::string next = code.toStdString();
    if (next == currentLanguage_) return;
    currentLanguage_ = std::move(next);
    emit currentLanguageChanged();
}

std::string_view I18n::lookup(std::string_view key) const {
    auto table = dict_.find(currentLanguage_);
    if (table == dict_.end()) table = dict_.find(kEnglish);
    if (auto found = table->second.find(key); found != table->second.end()) return found->second;
    if (table->first != kEnglish) {
        const auto& english = dict_.find(kEnglish)->second;
        if (auto found = english.find(key); found != english.end()) return found->second;
    }
    return key;
}

QString I18n::t(std::string_view key) const {
    const std::string_view text = lookup(key);
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString I18n::t(std::string_view key, std::span<const FormatArgument> arguments) const {
    return filled(key, arguments);
}

QString I18n::filled(std::string_view key, std::span<const FormatArgument> arguments) const {
    if (arguments.empty()) return t(key);
    return QString::fromStdString(formatText(lookup(key), arguments));
}

QString I18n::text(const QString& key, const QVariantList& arguments) const {
    const std::string keyText = key.toStdString();
    std::vector<FormatArgument> converted;
    converted.reserve(static_cast<size_t>(arguments.size()));
    for (const QVariant& argument : arguments) converted.push_back(fromVariant(argument));
    return filled(keyText, converted);
}

void I18n::applyUserDocumentLanguage(const QString& code) {
    setCurrentLanguage(code);
    core::log("Coordinator", "Language synced from Firestore: " + code.toStdString());
}

bool I18n::applyPushedLanguage(const QString& code) {
    const std::string next = code.toStdString();
    core::log("Coordinator", "USER_SETTINGS_UPDATED received — lang=" + next);
    if (next == currentLanguage_) return false;
    const std::string previous = currentLanguage_;
    setCurrentLanguage(code);
    core::log("Coordinator", "Language synced via push: " + previous + " → " + next);
    return true;
}

QString languageForLocale(const QString& localeLanguageCode) {
    return localeLanguageCode.startsWith(QStringLiteral("es")) ? QStringLiteral("es") : QStringLiteral("en");
}

QString systemLanguage() {
    return languageForLocale(QLocale::languageToCode(QLocale::system().language()));
}

}  // namespace vantorel::i18n
