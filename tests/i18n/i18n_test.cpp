#include "i18n/i18n.h"

#include "core/log.h"

#include <gtest/gtest.h>

#include <QVariant>

#include <set>
#include <string>
#include <vector>

using vantorel::core::LogCapture;
using vantorel::i18n::FormatArgument;
using vantorel::i18n::I18n;

namespace {

// The localiser is process-wide; every test starts from the launch state.
class I18nTest : public ::testing::Test {
protected:
    void SetUp() override { i18n().setCurrentLanguage("en"); }
    void TearDown() override { i18n().setCurrentLanguage("en"); }
    static I18n& i18n() { return I18n::shared(); }
};

struct LookupCase {
    const char* language;
    const char* key;
    std::vector<FormatArgument> arguments;
    const char* expected;
};

TEST_F(I18nTest, LookupEdgeCases) {
    const LookupCase cases[] = {
        // An unsupported code reads English.
        {"fr", "status.ready", {}, "Ready to control"},
        {"fr", "status.reconnecting_count", {3}, "Reconnecting (3)"},
        {"", "popover.quit", {}, "Quit"},
        // A key in neither table comes back as it is.
        {"en", "no.such.key", {}, "no.such.key"},
        {"es", "no.such.key", {}, "no.such.key"},
        {"es", "no.such.key", {3}, "no.such.key"},
        {"en", "status.reconnecting_count", {3}, "Reconnecting (3)"},
        {"es", "status.reconnecting_count", {3}, "Reconectando (3)"},
        {"en", "recovery.brightness_values", {40, 75}, "Now 40% → saved 75%"},
        {"es", "recovery.brightness_values", {40, 75}, "Actual 40% → guardado 75%"},
        // Without arguments the stored text comes back, "%%" included.
        {"en", "recovery.brightness_values", {}, "Now %d%% → saved %d%%"},
        {"en", "recovery.brightness_keep", {60}, "Keep current 60%"},
        {"es", "recovery.brightness_keep", {60}, "Conservar el 60% actual"},
        {"en", "agent_integrations.configure_named", {"Codex"}, "Configure Codex"},
        {"en", "agent_integrations.set_up_named", {"Codex"}, "Set up Codex"},
        {"es", "agent_integrations.configure_named", {"Codex"}, "Configurar Codex"},
        {"es", "agent_integrations.set_up_named", {"Codex"}, "Configurar Codex"},
        {"es", "menu.version", {std::string("1.4.2")}, "Versión 1.4.2"},
        {"en", "onboarding.step", {2, 3}, "2 of 3"},
        {"es", "caffeine.agent_lid", {QString::fromUtf8("Sí")}, "Tapa cerrada: Sí"},
        {"es", "caffeine.dim_30s", {}, "30 seg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.language) + " " + c.key);
        i18n().setCurrentLanguage(QString::fromUtf8(c.language));
        EXPECT_EQ(i18n().t(c.key, c.arguments), QString::fromUtf8(c.expected));
    }
}

TEST_F(I18nTest, TableRulesSeenThroughTheLocaliser) {
    const char* dimming[] = {"caffeine.dim_off", "caffeine.dim_30s", "caffeine.dim_1m", "caffeine.dim_3m",
                             "caffeine.dim_5m"};
    const char* features[] = {"signin.feature_e2ee", "signin.feature_direct", "signin.feature_apple"};
    for (const char* language : {"en", "es"}) {
        SCOPED_TRACE(language);
        i18n().setCurrentLanguage(language);

        std::set<QString> labels;
        for (const char* key : dimming) labels.insert(i18n().t(key));
        EXPECT_EQ(labels.size(), 5u);

        for (const char* key : features) {
            const QString text = i18n().t(key);
            EXPECT_EQ(text.count(QLatin1Char('\n')), 1) << key;
            EXPECT_FALSE(text.startsWith('\n') || text.endsWith('\n')) << key;
        }
    }
    i18n().setCurrentLanguage("en");
    EXPECT_EQ(i18n().t("signin.feature_e2ee"), "End-to-end\nencrypted");
    EXPECT_NE(i18n().t("agent_integrations.configure_named"), i18n().t("agent_integrations.set_up_named"));
    i18n().setCurrentLanguage("es");
    EXPECT_EQ(i18n().t("agent_integrations.configure_named"), "Configurar %@");
    EXPECT_EQ(i18n().t("agent_integrations.set_up_named"), "Configurar %@");
    EXPECT_EQ(i18n().t("caffeine.dim_1m"), "1 min");
}

TEST_F(I18nTest, NotifiesOnlyOnARealChange) {
    int changes = 0;
    QObject::connect(&i18n(), &I18n::currentLanguageChanged, &i18n(), [&] { ++changes; });

    i18n().setCurrentLanguage("en");
    EXPECT_EQ(changes, 0);
    i18n().setCurrentLanguage("es");
    i18n().setCurrentLanguage("es");
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(i18n().currentLanguage(), "es");
    // Through the property system, as a QML binding writes it.
    EXPECT_TRUE(i18n().setProperty("currentLanguage", QStringLiteral("es")));
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(i18n().setProperty("currentLanguage", QStringLiteral("fr")));
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(i18n().property("currentLanguage").toString(), "fr");

    QObject::disconnect(&i18n(), &I18n::currentLanguageChanged, &i18n(), nullptr);
}

TEST_F(I18nTest, PushedLanguageLogsAndChangesOnlyWhenDifferent) {
    int changes = 0;
    QObject::connect(&i18n(), &I18n::currentLanguageChanged, &i18n(), [&] { ++changes; });
    {
        LogCapture capture;
        EXPECT_FALSE(i18n().applyPushedLanguage("en"));
        EXPECT_EQ(capture.lines(),
                  std::vector<std::string>{"[Coordinator] USER_SETTINGS_UPDATED received — lang=en"});
        EXPECT_EQ(changes, 0);
    }
    {
        LogCapture capture;
        EXPECT_TRUE(i18n().applyPushedLanguage("es"));
        EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                       "[Coordinator] USER_SETTINGS_UPDATED received — lang=es",
                                       "[Coordinator] Language synced via push: en → es",
                                   }));
        EXPECT_EQ(changes, 1);
        EXPECT_EQ(i18n().currentLanguage(), "es");
    }
    {
        LogCapture capture;
        i18n().applyUserDocumentLanguage("en");
        EXPECT_EQ(capture.lines(), std::vector<std::string>{"[Coordinator] Language synced from Firestore: en"});
        EXPECT_EQ(changes, 2);
        EXPECT_EQ(i18n().t("popover.quit"), "Quit");
    }
    QObject::disconnect(&i18n(), &I18n::currentLanguageChanged, &i18n(), nullptr);
}

TEST_F(I18nTest, QmlFormFillsFromVariants) {
    i18n().setCurrentLanguage("es");
    EXPECT_EQ(i18n().text("status.reconnecting_count", {3}), "Reconectando (3)");
    // QML numbers arrive as doubles.
    EXPECT_EQ(i18n().text("recovery.brightness_values", {40.0, 75.0}), "Actual 40% → guardado 75%");
    EXPECT_EQ(i18n().text("agent_hooks.open", {QStringLiteral("Codex")}), "Abrir Codex");
    EXPECT_EQ(i18n().text("recovery.brightness_values"), "Actual %d%% → guardado %d%%");
    // A fractional number is not an integer: the "%d" stays visible.
    EXPECT_EQ(i18n().text("status.reconnecting_count", {2.5}), "Reconectando (%d)");
    EXPECT_EQ(i18n().text("no.such.key", {1}), "no.such.key");
}

TEST(LanguageForLocale, SpanishOnlyForSpanishCodes) {
    using vantorel::i18n::languageForLocale;
    const std::pair<const char*, const char*> cases[] = {
        {"es", "es"}, {"es_MX", "es"}, {"en", "en"}, {"fr", "en"}, {"pt", "en"}, {"", "en"},
    };
    for (const auto& [code, expected] : cases) EXPECT_EQ(languageForLocale(code), expected) << code;
    const QString system = vantorel::i18n::systemLanguage();
    EXPECT_TRUE(system == "en" || system == "es");
}

}  // namespace
