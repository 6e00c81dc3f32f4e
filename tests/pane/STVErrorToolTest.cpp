/*
 * Checks how an optional error becomes alert texts and whether it counts as retriable. Both tests
 * are tables: a row holds an error and the expected result, and a loop hands the error to
 * STVErrorTool and compares. The errors come from the client and device factories or are built
 * directly from a domain, a code and user info, so that odd combinations can be tried as well. No
 * state passes from one row to the next.
 */
#include "pane/STVErrorTool.h"

#include <gtest/gtest.h>

namespace {

using platform::Value;

// Takes the user info as it is, so a row can store a number, a string or nothing where a boolean
// is usual.
STVError deviceError(int64_t code, Value userInfo) {
    return STVError(kSTVDeviceErrorDomain, code, userInfo);
}

TEST(STVErrorToolTest, AlertTexts) {
    const std::string configureTitle = "Stovari is unable to configure your \"Backup Disk\" device";
    struct Case {
        // An empty optional stands for "no error", which must give the same texts as an
        // unrecognised one.
        std::optional<STVError> error;
        std::string title;
        std::string text;
    };
    // Both domain and code choose the texts: code 1 is a login failure for a client error, a
    // configuration failure for a device error and unknown in the service domain.
    const Case cases[] = {
        {clientErrorWithCode(1), "Login error", "Invalid login credentials, please try again."},
        {clientErrorWithCode(2), "Login error", "Error logging in, please try again."},
        {clientErrorWithCode(3), "Authorization error", "Error logging in, please log back in."},
        {clientErrorWithCode(4), "Login error",
         "Server doesn't respond. May be connection to Internet is broken."},
        {clientErrorWithCode(5), "Login error",
         "Invalid response from the server, please try again later."},
        {clientErrorWithCode(6), "Unknown Error", ""},
        {deviceErrorWithCodeAndDeviceNameIsNetwork(2, "Backup Disk", true), configureTitle,
         "The Stovari application is currently unable to configure \"Backup Disk\".\nThe server "
         "can not be reached, please check your Internet connection and try again."},
        {deviceErrorWithCodeAndDeviceName(1, "Backup Disk"), configureTitle,
         "The Stovari application is currently unable to configure \"Backup Disk\".\nPlease "
         "contact customer support to resolve problem."},
        {deviceErrorWithCodeAndDeviceName(3, "Backup Disk"),
         "Stovari is unable to monitor your \"Backup Disk\" device",
         "The Stovari application is currently unable to monitor or back up files from \"Backup "
         "Disk\".\nPlease contact customer support to resolve problem."},
        {deviceErrorWithCode(4), "Communication Error",
         "An error occurred while attempting to communicate with the server. Please verify "
         "Internet connection and try again. If problem persists, please contact customer "
         "support for assistance."},
        // A device error without a name still gets its texts.
        {STVError(kSTVDeviceErrorDomain, 1), "Stovari is unable to configure your \"\" device",
         "The Stovari application is currently unable to configure \"\".\nPlease contact "
         "customer support to resolve problem."},
        {STVError(kSTVServiceErrorDomain, 1), "Unknown Error", ""},
        {std::nullopt, "Unknown Error", ""},
    };
    for (const Case& c : cases) {
        // The expected text of an unknown error is empty, so strings that began empty would pass
        // even if nothing were written. The filler proves that both outputs are overwritten.
        std::string title = "untouched", text = "untouched";
        STVErrorTool::returnForError(c.error, &title, &text);
        EXPECT_EQ(title, c.title);
        EXPECT_EQ(text, c.text);
    }
    // Only the texts asked for are given.
    std::string title;
    // A null pointer for the text must be accepted, with the title still filled in.
    STVErrorTool::returnForError(clientErrorWithCode(1), &title, nullptr);
    EXPECT_EQ(title, "Login error");
}

TEST(STVErrorToolTest, OnlyDeviceErrorsOfTheNetworkAreRetriable) {
    struct Case {
        std::optional<STVError> error;
        bool retriable;
    };
    const Value network = Value::dictionary({{kSTVDeviceErrorIsNetworkPropertyKey, true}});
    // Three things must hold together: the device domain, a code other than 3, and a network flag
    // that counts as true. The number 1 counts like true; 0, false, the string "yes" and a missing
    // key do not. The client error with code 4 carries the same flag and still fails on its
    // domain.
    const Case cases[] = {
        {deviceError(1, network), true},
        {deviceError(2, network), true},
        {deviceError(4, network), true},
        {deviceError(3, network), false},
        {deviceError(4, Value::dictionary({{kSTVDeviceErrorIsNetworkPropertyKey, 1}})), true},
        {deviceError(4, Value::dictionary({{kSTVDeviceErrorIsNetworkPropertyKey, 0}})), false},
        {deviceError(4, Value::dictionary({{kSTVDeviceErrorIsNetworkPropertyKey, false}})), false},
        {deviceError(4, Value::dictionary({{kSTVDeviceErrorIsNetworkPropertyKey, "yes"}})), false},
        {deviceError(4, Value::dictionary({})), false},
        {STVError(kSTVDeviceErrorDomain, 1), false},
        {STVError(kSTVClientErrorDomain, 4, network), false},
        {std::nullopt, false},
    };
    // The failure message prints the error's dictionary, and tests for an empty optional first
    // because the last row has no error to describe.
    for (const Case& c : cases)
        EXPECT_EQ(STVErrorTool::isErrorRetriable(c.error), c.retriable)
            << (c.error ? c.error->dictionary().description() : "none");
}

}  // namespace
