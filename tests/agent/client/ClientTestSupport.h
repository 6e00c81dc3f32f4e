#pragma once

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <any>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "TestEnvironment.h"
#include "agent/client/STVNetworkTool.h"
#include "agent/client/STVRequest.h"

namespace client_testing {

// Service addresses for tests that build messages without sending them.
inline STVNetworkTool::Settings exampleSettings() {
    STVNetworkTool::Settings settings;
    settings.smsServerURL = "https://sms.example.test";
    settings.tsmsServerURL = "https://tsms.example.test";
    settings.ioServerURL = "https://io.example.test:8443";
    return settings;
}

// Records what a request reports.
struct RecordingDelegate : STVRequestDelegate {
    int calls = 0;
    std::optional<std::any> result;
    bool failed = false;
    std::optional<std::string> description;

    void finishedWithObject(STVRequest&, std::any object) override {
        ++calls;
        result = std::move(object);
    }
    void didFailWithErrorDescription(STVRequest&, const std::optional<std::string>& text) override {
        ++calls;
        failed = true;
        description = text;
    }
    template <typename T>
    T as() const {
        return std::any_cast<T>(*result);
    }
};

// Feeds a reply body to a request and parses it.
inline void answer(STVRequest& request, RecordingDelegate& delegate, const std::string& body,
                   long status = 200) {
    request.setDelegate(&delegate);
    request.setResponseStatusCode(status);
    request.resetData();
    request.appendData(body.data(), body.size());
    request.parse();
}

// A reply envelope of the service around the given body content.
inline std::string soapReply(const std::string& content) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\">"
           "<SOAP-ENV:Body>" +
           content + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

inline std::string soapFault(const std::string& description) {
    return soapReply(
        "<SOAP-ENV:Fault><faultcode>detail</faultcode><faultstring>Error</faultstring>"
        "<detail>" +
        description + "</detail></SOAP-ENV:Fault>");
}

// Evaluates an XPath expression on a document with xmllint; nothing when xmllint refuses the
// document.
inline std::optional<std::string> xpath(const std::string& xml, const std::string& expression) {
    testing_support::TemporaryFolder folder;
    std::string path = folder / "document.xml";
    std::ofstream(path, std::ios::binary) << xml;
    std::string command = "xmllint --xpath \"" + expression + "\" " + path + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    int status = pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "xmllint: " << output;
        return std::nullopt;
    }
    // A string result comes with a line feed of xmllint's own.
    if (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

}  // namespace client_testing
