// Every SOAP message as the service receives it: endpoint, headers, and the envelope read by an
// outside XML reader (xmllint) for its element names, order, namespaces and texts.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>

#include "ClientTestSupport.h"
#include "agent/client/SOAP.h"
#include "agent/client/STVAutoLoginRequest.h"
#include "agent/client/STVCommitTransactionRequest.h"
#include "agent/client/STVCreateFolderRequest.h"
#include "agent/client/STVCreateTransactionRequest.h"
#include "agent/client/STVDeleteFileRequest.h"
#include "agent/client/STVGetAccountInfoRequest.h"
#include "agent/client/STVGetCertificateRequest.h"
#include "agent/client/STVGetDeviceListRequest.h"
#include "agent/client/STVGetFileInfoRequest.h"
#include "agent/client/STVGetFileListRequest.h"
#include "agent/client/STVMoveFileRequest.h"
#include "agent/client/STVReadFileRequest.h"
#include "agent/client/STVReadRsyncHashRequest.h"
#include "agent/client/STVRemoveDeviceRequest.h"
#include "agent/client/STVSendLogRequest.h"
#include "agent/client/STVSetDeviceBackupRulesRequest.h"
#include "agent/client/STVSetDeviceRequest.h"
#include "agent/client/STVSetFileSizeRequest.h"
#include "agent/client/STVSetModificationDateRequest.h"
#include "agent/client/STVWriteFileRequest.h"
#include "agent/client/STVWriteTransactionRequest.h"

using namespace std::chrono;
using client_testing::xpath;

namespace {

// Month, day, minutes and seconds have one digit each, so a date text that leaves out leading
// zeros would differ.
const SOAP::Date kDate = sys_days(year(2012) / March / 5) + hours(13) + minutes(7) + seconds(9);
// Holds all five characters that XML treats specially and a two-byte UTF-8 letter, so a missing or
// doubled escape changes the text that is read back.
const std::string kNastyPath = "/Tom & Jerry's <best>/\"caf\xC3\xA9\".txt";

// A minimal backup rule that writes the path as it is, without escaping, so it must be given plain
// paths only.
struct Rule : STVSoapSerializeProtocol {
    std::string path;
    explicit Rule(std::string p) : path(std::move(p)) {}
    // The tag arrives complete with its prefix and is used as it is; the ns1 prefix of the inner
    // element relies on the envelope around it to declare it.
    std::string toSoapWithTag(const std::string& tag) const override {
        return "<" + tag + "><ns1:path>" + path + "</ns1:path></" + tag + ">";
    }
};

// One operation with what its message must contain. The request is made by a function and not
// stored, so that it is built inside the test, after SetUp has set the addresses; the list of
// cases is drawn up earlier.
struct EnvelopeCase {
    const char* name;
    std::function<std::unique_ptr<STVSOAPRequest>()> make;
    std::string action;  // "" for the action base alone
    // Chooses the service: true for the account service at tsms.example.test, false for the file
    // service at io.example.test.
    bool account;
    // The order counts, and the text is the one after XML unescaping. An element without content
    // is listed with an empty text.
    std::vector<std::pair<std::string, std::string>> parameters;  // name, text as read back
};

// GoogleTest finds this by the type's namespace, so it has to stay beside EnvelopeCase; without it
// a failing case would be printed as raw bytes.
void PrintTo(const EnvelopeCase& c, std::ostream* out) {
    *out << c.name;
}

std::vector<EnvelopeCase> cases() {
    // Expected dates come from SOAP::toSoap itself, so these cases check that the right date
    // stands in the right element, not how a date is written.
    auto d = SOAP::toSoap(kDate);
    // Optional values that are left out still produce their element, with an empty text. The
    // offsets include 5000000000, which does not fit into 32 bits.
    return {
        {"setDevice",
         [] {
             // A new device has no id yet, but the empty deviceId element is sent all the same;
             // the boolean becomes the text "true".
             return std::make_unique<STVSetDeviceRequest>("", "Jo's & <disk>", true,
                                                          "WINDOWS_FIXED");
         },
         "setDevice",
         true,
         {{"deviceId", ""},
          {"deviceName", "Jo's & <disk>"},
          {"create", "true"},
          {"deviceType", "WINDOWS_FIXED"}}},
        {"getDeviceList",
         [] { return std::make_unique<STVGetDeviceListRequest>(); },
         "getDeviceList",
         true,
         {{"foo", ""}}},
        {"getAccountInfo",
         [] { return std::make_unique<STVGetAccountInfoRequest>("account-1"); },
         "getAccountInfo",
         true,
         {{"foo", ""}}},
        {"autoLogin",
         [] { return std::make_unique<STVAutoLoginRequest>("UPGRADE&<x>"); },
         "autoLogin",
         true,
         {{"location", "UPGRADE&<x>"}}},
        {"getCertificate",
         [] {
             // The client id is absent here and must still keep its place between password and
             // name.
             return std::make_unique<STVGetCertificateRequest>("a&b@example.test", "p<w>&",
                                                               std::nullopt, "user");
         },
         "getCertificate",
         true,
         {{"emailAddress", "a&b@example.test"},
          {"password", "p<w>&"},
          {"clientId", ""},
          {"clientName", "user"}}},
        {"removeDevice",
         [] { return std::make_unique<STVRemoveDeviceRequest>("dev-1"); },
         "removeDevice",
         true,
         {{"deviceId", "dev-1"}}},
        {"setDeviceBackupRulesEmpty",
         [] {
             // An empty rule list is written as an empty fscrList element and is not left out.
             return std::make_unique<STVSetDeviceBackupRulesRequest>(
                 "dev-1", STVSetDeviceBackupRulesRequest::Rules{});
         },
         "setDeviceBackupRules",
         true,
         {{"deviceId", "dev-1"}, {"fscrList", ""}}},
        {"sendLog",
         [d] {
             // The one operation whose Soapaction header is the bare base address, hence the empty
             // action below; its element is still called sendLog.
             return std::make_unique<STVSendLogRequest>("dev-1", "ERROR", "a < b && c", kDate,
                                                        "Stovari Client Mac OS X v1 (1.0.0)");
         },
         "",
         true,
         {{"deviceId", "dev-1"},
          {"type", "ERROR"},
          {"message", "a < b && c"},
          {"logDate", d},
          {"clientVersion", "Stovari Client Mac OS X v1 (1.0.0)"}}},
        {"writeFile",
         [] {
             // The two bytes of "hi" are "aGk=" in Base64. There is no tag, so eTag comes out
             // empty.
             return std::make_unique<STVWriteFileRequest>("dev-1", kNastyPath, kDate,
                                                          Base64::Bytes{'h', 'i'}, std::nullopt);
         },
         "writeFile",
         false,
         {{"deviceId", "dev-1"},
          {"path", kNastyPath},
          {"modifyTime", d},
          {"data", "aGk="},
          {"eTag", ""}}},
        {"writeFileEmpty",
         [] {
             // The reverse of the case before: a tag but no data, as for an empty file.
             return std::make_unique<STVWriteFileRequest>("dev-1", "/e", kDate, std::nullopt,
                                                          "tag-1");
         },
         "writeFile",
         false,
         {{"deviceId", "dev-1"},
          {"path", "/e"},
          {"modifyTime", d},
          {"data", ""},
          {"eTag", "tag-1"}}},
        {"readFileShort",
         [] { return std::make_unique<STVReadFileRequest>("dev-1", kNastyPath); },
         "readFile",
         false,
         {{"deviceId", "dev-1"}, {"path", kNastyPath}, {"offset", "0"}, {"length", "0"}}},
        {"readFileRange",
         [] { return std::make_unique<STVReadFileRequest>("dev-1", "/f", 5000000000, 4096); },
         "readFile",
         false,
         {{"deviceId", "dev-1"}, {"path", "/f"}, {"offset", "5000000000"}, {"length", "4096"}}},
        {"getFileList",
         [] { return std::make_unique<STVGetFileListRequest>("dev-1", kNastyPath); },
         "getFileList",
         false,
         {{"deviceId", "dev-1"}, {"folderPath", kNastyPath}}},
        {"getFileInfo",
         [] { return std::make_unique<STVGetFileInfoRequest>("dev-1", kNastyPath); },
         "getFileInfo",
         false,
         {{"deviceId", "dev-1"}, {"filePath", kNastyPath}}},
        {"createTransaction",
         [] {
             return std::make_unique<STVCreateTransactionRequest>("dev-1", kNastyPath, kDate,
                                                                  "RSYNC", "tag-1");
         },
         "createTransaction",
         false,
         {{"deviceId", "dev-1"},
          {"path", kNastyPath},
          {"modifyTime", d},
          {"type", "RSYNC"},
          {"eTag", "tag-1"}}},
        {"writeTransaction",
         [] {
             // Bytes that are not valid text: 0xFF 0xFE must travel as "//4=".
             return std::make_unique<STVWriteTransactionRequest>("tx-1", 10240,
                                                                 Base64::Bytes{0xFF, 0xFE});
         },
         "writeTransaction",
         false,
         {{"transactionId", "tx-1"}, {"offset", "10240"}, {"data", "//4="}}},
        {"commitTransaction",
         [] { return std::make_unique<STVCommitTransactionRequest>("tx-1"); },
         "commitTransaction",
         false,
         {{"transactionId", "tx-1"}}},
        {"deleteFile",
         [] {
             // Read as one text, the list is its paths joined: the line feed expected between them
             // means that each filePath element starts on a line of its own, with nothing before
             // the first or after the last.
             return std::make_unique<STVDeleteFileRequest>(
                 "dev-1", std::vector<std::string>{kNastyPath, "/b"});
         },
         "deleteFile",
         false,
         {{"deviceId", "dev-1"}, {"filePathList", kNastyPath + "\n/b"}}},
        {"moveFile",
         [] { return std::make_unique<STVMoveFileRequest>("dev-1", kNastyPath, "/new&"); },
         "moveFile",
         false,
         {{"deviceId", "dev-1"}, {"path", kNastyPath}, {"newPath", "/new&"}}},
        {"readRsyncHash",
         [] {
             return std::make_unique<STVReadRsyncHashRequest>("dev-1", kNastyPath, 1048576, kDate);
         },
         "readRsyncHash",
         false,
         {{"deviceId", "dev-1"},
          {"path", kNastyPath},
          {"fileSize", "1048576"},
          {"fileModifyTime", d}}},
        {"readRsyncHashWithoutSize",
         [] {
             // Unknown size and time give empty elements. That differs from readFile, where an
             // offset and length not given are sent as "0".
             return std::make_unique<STVReadRsyncHashRequest>("dev-1", "/f", std::nullopt,
                                                              std::nullopt);
         },
         "readRsyncHash",
         false,
         {{"deviceId", "dev-1"}, {"path", "/f"}, {"fileSize", ""}, {"fileModifyTime", ""}}},
        {"createFolder",
         [] { return std::make_unique<STVCreateFolderRequest>("dev-1", kNastyPath); },
         "createFolder",
         false,
         {{"deviceId", "dev-1"}, {"path", kNastyPath}}},
        {"setFileSize",
         [] { return std::make_unique<STVSetFileSizeRequest>("dev-1", kNastyPath, 123, "tag-1"); },
         "setFileSize",
         false,
         {{"deviceId", "dev-1"}, {"path", kNastyPath}, {"size", "123"}, {"eTag", "tag-1"}}},
    };
}

class SOAPEnvelopeTest : public ::testing::TestWithParam<EnvelopeCase> {
  protected:
    // Runs before the test body, and so before the case's make function builds its request.
    void SetUp() override { STVNetworkTool::useSettings(client_testing::exampleSettings()); }
};

// The operation element of the body.
const std::string kOperation = "/*[local-name()='Envelope']/*[local-name()='Body']/*[1]";

}  // namespace

TEST_P(SOAPEnvelopeTest, CarriesTheOperationsElementsInOrder) {
    const EnvelopeCase& c = GetParam();
    auto request = c.make();
    // The awkward paths and names in the cases are valid UTF-8 and must not be refused.
    EXPECT_FALSE(request->refusalReason());
    auto http = request->URLRequest();
    ASSERT_TRUE(http);

    EXPECT_EQ(http->method, "POST");
    EXPECT_EQ(http->timeout, std::chrono::seconds(300));
    EXPECT_EQ(http->url, c.account ? "https://tsms.example.test/sms/v1/soap/external-v1_1.php"
                                   : "https://io.example.test:8443/io/v1/soap/io-v1_1.php");
    // The base of the Soapaction header is not the address the message is posted to: it has its
    // own path, and the operation's name is appended to it.
    std::string base =
        c.account ? "https://tsms.example.test/sms/v1_1" : "https://io.example.test:8443/io/v1_1";
    // The headers are checked by position below, so their order is part of what is expected.
    ASSERT_EQ(http->headers.size(), 4u);
    EXPECT_EQ(http->headers[0],
              std::make_pair(std::string("Content-Type"), std::string("text/xml; charset=utf-8")));
    EXPECT_EQ(http->headers[1].first, "Soapaction");
    EXPECT_EQ(http->headers[1].second, c.action.empty() ? base : base + "/" + c.action);
    EXPECT_EQ(http->headers[2].first, "Content-Length");
    // Counts bytes of the finished body, escapes included.
    EXPECT_EQ(http->headers[2].second, std::to_string(http->body.size()));
    EXPECT_EQ(http->headers[3].first, "User-Agent");
    EXPECT_TRUE(std::regex_match(http->headers[3].second,
                                 std::regex(R"(Stovari Client Mac OS X v1 \(\d+\.\d+\.\d+\))")));

    // The case's name cannot serve in general, as several cases share an operation: writeFile and
    // writeFileEmpty both send writeFile. Only sendLog, with its empty action, needs the
    // exception.
    std::string operation = c.name == std::string("sendLog") ? "sendLog" : c.action;
    // The namespace is no copy of the address: it is http without a port, and for the account
    // service it names sms.example.test although the message goes to tsms.example.test.
    std::string ns =
        c.account ? "http://sms.example.test/sms/v1_1" : "http://io.example.test/io/v1_1";
    // Puts everything to be checked into one text, so that xmllint runs once for each case. Only
    // single quotes are used inside, because xpath() passes the expression to the shell within
    // double quotes.
    std::string expression = "concat(name(/*), '|', namespace-uri(/*), '|', name(" + kOperation +
                             "), '|', namespace-uri(" + kOperation + "), '|', count(" + kOperation +
                             "/*)";
    std::string expected =
        "SOAP-ENV:Envelope|http://schemas.xmlsoap.org/soap/envelope/|ns1:" + operation + "|" + ns +
        "|" + std::to_string(c.parameters.size());
    for (size_t i = 0; i < c.parameters.size(); ++i) {
        // XPath counts positions from 1, hence the + 1.
        std::string element = kOperation + "/*[" + std::to_string(i + 1) + "]";
        expression += ", '|', name(" + element + "), '=', string(" + element + ")";
        expected += "|ns1:" + c.parameters[i].first + "=" + c.parameters[i].second;
    }
    expression += ")";
    // If xmllint refuses the body there is no text at all, which also differs from the expected
    // one.
    EXPECT_EQ(xpath(http->body, expression), expected);
}

// The case names become part of the test names, so each must be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(AllOperations, SOAPEnvelopeTest, ::testing::ValuesIn(cases()),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(SOAPEnvelopeDetailsTest, ListsAndTheSeedAreWrittenAsTheServiceReadsThem) {
    // These tests have no fixture, so each one sets the addresses itself.
    STVNetworkTool::useSettings(client_testing::exampleSettings());
    STVDeleteFileRequest remove("dev-1", {"/a&b", "/c"});
    // The list's inner elements have no ns1 prefix, unlike the element that holds them. The
    // expected text reads as the count 2, the name filePath, and the first path with its "&"
    // unescaped.
    EXPECT_EQ(xpath(remove.URLRequest()->body,
                    "concat(count(" + kOperation + "/*[2]/filePath), name(" + kOperation +
                        "/*[2]/*[1]), '=', " + kOperation + "/*[2]/*[1])"),
              "2filePath=/a&b");

    STVSetDeviceBackupRulesRequest rules(
        "dev-1", {std::make_shared<Rule>("/Users"), std::make_shared<Rule>("/Data")});
    // Here each rule's element has the same name as the list around it, prefix included; the
    // request passes that tag to toSoapWithTag.
    EXPECT_EQ(xpath(rules.URLRequest()->body,
                    "concat(count(" + kOperation + "/*[2]/*), name(" + kOperation + "/*[2]/*[2]))"),
              "2ns1:fscrList");

    // The seed stands after the operation element and differs between two sends.
    STVGetDeviceListRequest list;
    std::string seedPath = "/*[local-name()='Envelope']/*[local-name()='Body']/*[2]";
    auto first =
        xpath(list.URLRequest()->body, "concat(name(" + seedPath + "), '=', " + seedPath + ")");
    auto second = xpath(list.URLRequest()->body, "string(" + seedPath + ")");
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(std::regex_match(*first, std::regex(R"(seed=-?\d+)"))) << *first;
    // Five characters are "seed=", so this compares just the two numbers. Both come from the same
    // request object, which means the seed is drawn when the message is built for sending.
    EXPECT_NE(first->substr(5), *second);
}

TEST(SOAPEnvelopeDetailsTest, LengthCountsCharactersAndContentLengthBytes) {
    STVNetworkTool::useSettings(client_testing::exampleSettings());
    // A combining accent (one character, two bytes) and a character beyond the basic plane
    // (two UTF-16 units, four bytes).
    STVCreateFolderRequest ascii("dev-1", "/e");
    // Adds two characters to the plain path: the accent with 1 UTF-16 unit and 2 bytes, the other
    // with 2 units and 4 bytes.
    STVCreateFolderRequest accented("dev-1", "/e\xCC\x81\xF0\x9F\x93\x81");
    // Counted in UTF-16 units, 1 + 2 = 3 more than the plain path.
    EXPECT_EQ(accented.length() - ascii.length(), 3u);
    auto http = accented.URLRequest();
    // Counted in bytes, 2 + 4 = 6 more than the plain message.
    EXPECT_EQ(http->header("Content-Length"), std::to_string(ascii.messageString().size() + 6));
}

TEST(SOAPEnvelopeDetailsTest, RefusesTextsTheEnvelopeCannotCarry) {
    STVNetworkTool::useSettings(client_testing::exampleSettings());
    // Puts the text in a different place each time: a single path, the second entry of a list, the
    // target of a move, and a device name. A check that covers only the first path would miss the
    // others.
    std::vector<std::function<std::unique_ptr<STVRequest>(const std::string&)>> makers = {
        [](const std::string& p) {
            return std::make_unique<STVWriteFileRequest>("d", p, kDate, std::nullopt, std::nullopt);
        },
        [](const std::string& p) {
            return std::make_unique<STVDeleteFileRequest>("d", std::vector<std::string>{"/ok", p});
        },
        [](const std::string& p) { return std::make_unique<STVMoveFileRequest>("d", "/ok", p); },
        [](const std::string& p) {
            return std::make_unique<STVSetDeviceRequest>("", p, true, "WINDOWS_FIXED");
        },
    };
    // The first text has a lone 0xE9, which is not UTF-8. The second is valid UTF-8, but XML 1.0
    // does not allow the bell character; both are refused with the same wording.
    for (const std::string& bad : {std::string("/latin1-\xE9"), std::string("/bell\x07")}) {
        for (const auto& make : makers) {
            // Making the request succeeds even with a bad text; the refusal is found by asking for
            // it, before anything is sent.
            auto request = make(bad);
            ASSERT_TRUE(request->refusalReason()) << request->className();
            EXPECT_NE(request->refusalReason()->find("not valid UTF-8"), std::string::npos);
        }
    }
    // A log report goes out with such characters replaced instead.
    STVSendLogRequest log("", "ERROR", "cannot read /latin1-\xE9", kDate, "v");
    EXPECT_FALSE(log.refusalReason());
    // The message is the third element, after deviceId and type. The bad byte arrives as EF BF BD,
    // the UTF-8 form of the replacement character U+FFFD.
    EXPECT_EQ(xpath(log.URLRequest()->body, "string(" + kOperation + "/*[3])"),
              "cannot read /latin1-\xEF\xBF\xBD");
}

TEST(SOAPEnvelopeDetailsTest, TheDiagnosticModifyTimeIsTenHoursBeforeSending) {
    STVNetworkTool::useSettings(client_testing::exampleSettings());
    STVSetModificationDateRequest request;
    // Taken before the message is built, so the time sent can only be equal or later.
    auto before = FileDate::now() - hours(10);
    auto http = request.URLRequest();
    // The time stands in the third element of the operation.
    auto sent = xpath(http->body, "string(" + kOperation + "/*[3])");
    ASSERT_TRUE(sent);
    auto expected = SOAP::toSoap(before);
    // Equal to the second, or one second later when the clock ticked in between.
    EXPECT_TRUE(*sent == expected || *sent == SOAP::toSoap(before + seconds(1))) << *sent;
    // The operation's name differs from the one the class name suggests.
    EXPECT_EQ(xpath(http->body, "name(" + kOperation + ")"), "ns1:setFileModifyTime");
}
