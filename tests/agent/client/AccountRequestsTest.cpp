// Replies of the account operations of the login: the profile's readings, the id of an
// automatic login, and the certificate message that must never show the password.
#include <gtest/gtest.h>

#include "ClientTestSupport.h"
#include "agent/client/STVAutoLoginRequest.h"
#include "agent/client/STVBandwidthLimiter.h"
#include "agent/client/STVGetAccountInfoRequest.h"
#include "agent/client/STVGetCertificateRequest.h"
#include "connector/STVAccountInfo.h"

using namespace std::chrono;
using client_testing::answer;
using client_testing::RecordingDelegate;
using client_testing::soapFault;
using client_testing::soapReply;

namespace {

std::string accountReply(const std::string& fields) {
    return soapReply("<getAccountInfoResponse>" + fields + "</getAccountInfoResponse>");
}

// Runs one whole request against a made-up reply and hands back the profile its delegate received.
// The reply must lead to exactly one call of the delegate, and to no failure.
STVAccountInfo readAccount(const std::string& fields) {
    STVGetAccountInfoRequest request("account-7");
    RecordingDelegate delegate;
    answer(request, delegate, accountReply(fields));
    EXPECT_EQ(delegate.calls, 1);
    EXPECT_FALSE(delegate.failed);
    return delegate.as<STVAccountInfo>();
}

TEST(AccountRequestsTest, TheProfileIsReadFieldByField) {
    STVAccountInfo info = readAccount(
        "<lastName>Doe &amp; Co</lastName><firstName> Jo </firstName><email>jo@x.test</email>"
        "<signupDate>2012-03-05T13:07:09.123+02:00</signupDate>"
        "<courierDriveProhibited>yes</courierDriveProhibited>"
        "<courierDriveBillingInfoRequired>0</courierDriveBillingInfoRequired>"
        "<planSizeGB>250</planSizeGB><accountID>someone-else</accountID>");
    // The entity is decoded, while the spaces around the first name below are kept.
    EXPECT_EQ(info.lastName(), "Doe & Co");
    EXPECT_EQ(info.firstName(), " Jo ");
    EXPECT_EQ(info.email(), "jo@x.test");
    // The fraction and the zone after the seconds are ignored: the time is taken as UTC.
    EXPECT_EQ(info.signupDate(),
              sys_days(year(2012) / March / 5) + hours(13) + minutes(7) + seconds(9));
    EXPECT_TRUE(info.courierDriveProhibited());
    EXPECT_FALSE(info.courierDriveBillingInfoRequired());
    EXPECT_EQ(info.planSizeGB(), 250);
    // Reading the profile also passes the plan size on to the shared limiter.
    EXPECT_EQ(STVBandwidthLimiter::sharedBandwidthLimiter().planSizeGB(), 250.0);
    // The id field holds the account the request was made for, whatever the reply says.
    EXPECT_EQ(info.clientID(), "account-7");
}

// Each row gives the raw text of three fields, then what must be read from it. The rows are
// independent readings, but they run against the same shared limiter, so a reply must replace the
// size left by the one before: the empty size in the third row has to bring 7.0 back to 0.0.
TEST(AccountRequestsTest, ReadingsOfDatesFlagsAndPlanSizes) {
    struct Case {
        const char* signupDate;
        const char* flag;
        const char* planSize;
        // A date without a time is not accepted. The text "not a date at all!!" has the same 19
        // characters as a full date and time, so its length alone cannot be what rejects it.
        bool hasDate;
        // "true", "yes" and "1" count as true, and capitals do not matter; "false", "no", "0" and
        // an empty field count as false.
        bool flagValue;
        // The leading whole number counts: spaces before it and text after it are skipped, so "
        // 7GB" gives 7 and "2.5" gives 2. Text without a number gives 0, and a number too large
        // stops at INT64_MAX.
        std::int64_t plan;
        // The limiter's reading keeps what the whole number loses: 2.5 stays 2.5, and the value
        // beyond INT64_MAX stays about 1e20.
        double limiterPlan;
    } cases[] = {
        {"2012-03-05T13:07:09", "true", "2.5", true, true, 2, 2.5},
        {"2012-03-05", "TRUE", " 7GB", false, true, 7, 7.0},
        {"not a date at all!!", "1", "", false, true, 0, 0.0},
        {"", "false", "abc", false, false, 0, 0.0},
        {"2012-03-05T13:07:09Z", "no", "-3", true, false, -3, -3.0},
        {"2012-03-05T13:07:09Z", "", "99999999999999999999", true, false, INT64_MAX, 1e20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.signupDate);
        STVAccountInfo info = readAccount(
            std::string("<signupDate>") + c.signupDate + "</signupDate><courierDriveProhibited>" +
            c.flag + "</courierDriveProhibited><planSizeGB>" + c.planSize + "</planSizeGB>");
        EXPECT_EQ(info.signupDate().has_value(), c.hasDate);
        EXPECT_EQ(info.courierDriveProhibited(), c.flagValue);
        EXPECT_EQ(info.planSizeGB(), c.plan);
        EXPECT_EQ(STVBandwidthLimiter::sharedBandwidthLimiter().planSizeGB(), c.limiterPlan);
    }
    // A reply without any field is still a profile, an empty one.
    STVAccountInfo empty = readAccount("");
    // Missing texts and dates come back unset, while the flag and the plan size fall back to false
    // and 0.
    EXPECT_FALSE(empty.lastName());
    EXPECT_FALSE(empty.signupDate());
    EXPECT_FALSE(empty.courierDriveProhibited());
    EXPECT_EQ(empty.planSizeGB(), 0);
}

// The fault's name must reach the delegate as the description, and the log as part of a line that
// also names the operation.
TEST(AccountRequestsTest, AFaultFailsTheProfileWithOneErrorLine) {
    STVGetAccountInfoRequest request("account-7");
    RecordingDelegate delegate;
    std::string log = testing_support::capturedLog(
        [&] { answer(request, delegate, soapFault("AccountSuspended")); });
    EXPECT_TRUE(delegate.failed);
    EXPECT_EQ(delegate.description, "AccountSuspended");
    EXPECT_EQ(testing_support::occurrences(log, "[ERROR] getAccountInfo failed. AccountSuspended"),
              1u)
        << log;
}

// A reply without an id is still a success, whose value is empty. That differs from a fault, which
// fails the request.
TEST(AccountRequestsTest, AutoLoginAnswersTheIdOrNothing) {
    struct Case {
        std::string reply;
        bool failed;
        std::optional<std::string> id;
    } cases[] = {
        {soapReply("<autoLoginResponse><autoLoginId>abc-1</autoLoginId></autoLoginResponse>"),
         false, "abc-1"},
        {soapReply("<autoLoginResponse></autoLoginResponse>"), false, std::nullopt},
        {soapFault("NotLoggedIn"), true, std::nullopt},
    };
    for (const auto& c : cases) {
        STVAutoLoginRequest request("UPGRADE");
        RecordingDelegate delegate;
        std::string log = testing_support::capturedLog([&] { answer(request, delegate, c.reply); });
        EXPECT_EQ(delegate.failed, c.failed) << c.reply;
        // After a fault there is no value to read from the delegate.
        if (!c.failed) {
            EXPECT_EQ(delegate.as<std::optional<std::string>>(), c.id);
        }
        // Nothing is logged even for the fault, unlike the profile request, which writes an error
        // line.
        EXPECT_EQ(log, "");
    }
}

TEST(AccountRequestsTest, ACertificateMessageNeverShowsThePassword) {
    // The control character is there to get the request refused. The escape ends before "p", which
    // is not a hexadecimal digit; a letter from a to f in that place would become part of it.
    const std::string password = "secret\x07pass";
    std::string log = testing_support::capturedLog([&] {
        // Built and destroyed inside the capture, so whatever it logs in its whole life is
        // searched.
        STVGetCertificateRequest request("jo@x.test", password, "client-1", "user");
        EXPECT_TRUE(request.refusalReason());
        // Looking for the part before the control character also catches a message that cuts or
        // escapes the password there.
        EXPECT_EQ(request.refusalReason()->find("secret"), std::string::npos);
    });
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

}  // namespace
