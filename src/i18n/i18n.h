#pragma once
// The shared localiser. Views read every translated text through it and redraw
// when `currentLanguage` changes. Lives on the main thread for the whole process.

// moc cannot parse C++20 concepts; it needs none of these declarations.
#ifndef Q_MOC_RUN
#include "i18n/format.h"

#include <concepts>
#endif

#include <QObject>
#include <QString>
#include <QVariantList>

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace vantorel::i18n {

class I18n final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString currentLanguage READ currentLanguage WRITE setCurrentLanguage NOTIFY currentLanguageChanged)

public:
    static I18n& shared();

    QString currentLanguage() const { return QString::fromStdString(currentLanguage_); }
    // Any code is accepted; one without a table reads English. Setting the
    // current code again notifies nobody.
    void setCurrentLanguage(const QString& code);

    // The text of `key` in the current language, else in English, else the key
    // itself. With arguments the text is filled (see formatText); without, it is
    // returned as stored, "%%" included.
    QString t(std::string_view key) const;
#ifndef Q_MOC_RUN
    template <typename First, typename... Rest>
        requires(std::constructible_from<FormatArgument, First &&> &&
                 (std::constructible_from<FormatArgument, Rest &&> && ...))
    QString t(std::string_view key, First&& first, Rest&&... rest) const {
        const FormatArgument arguments[] = {FormatArgument(std::forward<First>(first)),
                                            FormatArgument(std::forward<Rest>(rest))...};
        return filled(key, arguments);
    }
#endif
    QString t(std::string_view key, std::span<const FormatArgument> arguments) const;

    // The same lookup for QML: strings fill "%@", whole numbers "%d".
    Q_INVOKABLE QString text(const QString& key, const QVariantList& arguments = {}) const;

    // Language sources run by the coordinator.
    // The owner's user document, read while signed in, holds a new language.
    void applyUserDocumentLanguage(const QString& code);
    // "USER_SETTINGS_UPDATED" from the control plane; true when the language changed.
    bool applyPushedLanguage(const QString& code);

signals:
    void currentLanguageChanged();

private:
    I18n();
    std::string_view lookup(std::string_view key) const;
    QString filled(std::string_view key, std::span<const FormatArgument> arguments) const;

    using Table = std::unordered_map<std::string_view, std::string_view>;
    std::string currentLanguage_ = "en";
    const std::map<std::string, Table, std::less<>> dict_;
};

// The language of a device whose user document holds none: "es" when the
// locale's language code begins with "es", else "en".
QString languageForLocale(const QString& localeLanguageCode);
QString systemLanguage();

}  // namespace vantorel::i18n
