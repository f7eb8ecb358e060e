// Power recovery's view of logind's inhibitors from python3-dbusmock on a private bus: an answer is
// a listing (possibly empty); an error or no answer within 2 s leaves it unknown, and the
// assertion probe then fails instead of reading "no other assertions".

#include <gtest/gtest.h>

#include <QDBusMessage>
#include <QElapsedTimer>

#include "power/recovery/native_power_recovery_system.h"
#include "support/logind_mock.h"

namespace {

using namespace vantorel::power;

const NativePowerAssertionListing kOwn = std::vector<NativePowerAssertionProcess>{};

// Replaces the mock manager's ListInhibitors with `code` (Python, run by the mock).
bool overrideListInhibitors(vantorel::testing::LogindMockBus& bus, const QString& code) {
    return bus
               .call("/org/freedesktop/login1", "org.freedesktop.DBus.Mock", "AddMethod",
                     {QString("org.freedesktop.login1.Manager"), QString("ListInhibitors"), QString(""),
                      QString("a(ssssuu)"), code})
               .type() == QDBusMessage::ReplyMessage;
}

TEST(RecoveryLogindListing, AnAnswerIsAListingAndAFailureOrSilenceFailsTheProbe) {
    vantorel::testing::LogindMockBus bus;
    if (!bus.ok()) GTEST_SKIP() << bus.failure().toStdString();
    const std::string address = bus.address().toStdString();

    const auto answered = NativePowerRecoverySystem::logindListing(address);
    ASSERT_TRUE(answered);
    EXPECT_TRUE(answered->empty());
    EXPECT_NO_THROW(NativePowerRecoverySystem::assertions(combinedListing(kOwn, 7, answered)));

    ASSERT_TRUE(overrideListInhibitors(
        bus, "raise dbus.exceptions.DBusException('refused', name='org.freedesktop.DBus.Error.AccessDenied')"));
    const auto refused = NativePowerRecoverySystem::logindListing(address);
    EXPECT_FALSE(refused);
    try {
        NativePowerRecoverySystem::assertions(combinedListing(kOwn, 7, refused));
        ADD_FAILURE() << "the probe read a failed listing as no assertions";
    } catch (const NativePowerRecoveryFailure& failure) {
        EXPECT_EQ(failure.error(), NativePowerRecoveryError::unavailable);
    }

    ASSERT_TRUE(overrideListInhibitors(bus, "time.sleep(3)\nret = []"));
    QElapsedTimer elapsed;
    elapsed.start();
    const auto silent = NativePowerRecoverySystem::logindListing(address);
    EXPECT_FALSE(silent);
    EXPECT_LT(elapsed.elapsed(), 2900) << "the call gives up after 2 s";
    EXPECT_THROW(NativePowerRecoverySystem::assertions(combinedListing(kOwn, 7, silent)), NativePowerRecoveryFailure);
}

}  // namespace
