// Replies of the service read into results, and faults and unreadable replies into failures.
#include <gtest/gtest.h>

#include "ClientTestSupport.h"
#include "agent/client/STVCreateFolderRequest.h"
#include "agent/client/STVDeleteFileRequest.h"
#include "agent/client/STVFileModel.h"
#include "agent/client/STVGetDeviceListRequest.h"
#include "agent/client/STVGetFileInfoRequest.h"
#include "agent/client/STVGetFileListRequest.h"
#include "agent/client/STVReadFileRequest.h"
#include "agent/client/STVReadRsyncHashRequest.h"
#include "agent/client/STVRemoveDeviceRequest.h"
#include "agent/client/STVRsyncInfoModel.h"
#include "agent/client/STVSetDeviceRequest.h"
#include "agent/client/STVWriteFileRequest.h"
#include "agent/client/STVWriteTransactionRequest.h"

using namespace std::chrono;
using namespace std::string_literals;
using client_testing::answer;
using client_testing::RecordingDelegate;
using client_testing::soapFault;
using client_testing::soapReply;
using Text = std::optional<std::string>;

namespace {

// Builds the expected time from calendar fields. sys_days counts days from 1 January 1970 in UTC,
// so the result does not depend on the time zone of the machine. It holds whole seconds only, so a
// comparison with it also shows that a fraction of a second was dropped.
SOAP::Date utc(int y, unsigned m, unsigned d, int hh, int mm, int ss) {
    return sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss);
}

class SOAPReplyTest : public ::testing::Test {
  protected:
    // Runs before each test body, so the settings are in place before a request is constructed.
    void SetUp() override { STVNetworkTool::useSettings(client_testing::exampleSettings()); }
};

}  // namespace

// Each body goes through a delete request to a recording delegate and must end as a failure. A
// fault code can name the element that holds the description, as "reason" does in the third case.
// There the last such element wins, so A and then B gives B, the opposite of ordinary result
// fields, which keep their first text.
TEST_F(SOAPReplyTest, FailuresCarryTheFaultDescriptionOrTheParserError) {
    struct Case {
        const char* name;
        std::string body;
        // An empty optional expects a failure without a description, which differs from an empty
        // string.
        Text description;  // expected; "*" for any parser text
    } cases[] = {
        {"fault naming its description element", soapFault("FileNotFound"), "FileNotFound"},
        {"fault whose code names no element",
         soapReply(
             "<Fault><faultcode>SOAP-ENV:Server</faultcode><faultstring>x</faultstring></Fault>"),
         std::nullopt},
        {"later description replaces earlier",
         soapReply("<faultcode>reason</faultcode><reason>A</reason><reason>B</reason>"), "B"},
        {"empty body", "", "*"},
        {"not XML", "<html><body>502 Bad Gateway", "*"},
        {"plain text", "Service Unavailable", "*"},
        {"an error page that is well-formed XML", "<html><body>Service Unavailable</body></html>",
         "The reply is not a SOAP envelope"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        STVDeleteFileRequest request("dev-1", {"/a"});
        RecordingDelegate delegate;
        answer(request, delegate, c.body);
        // One reply gives one callback, so a failure is neither reported twice nor followed by a
        // success.
        EXPECT_EQ(delegate.calls, 1);
        EXPECT_TRUE(delegate.failed);
        // An empty optional never equals "*", so the case without a description goes to the other
        // branch and is compared there as empty. The parser's own wording is not pinned down, only
        // that there is some.
        if (c.description == "*") {
            // Stops the test here when there is no description, since the next line dereferences
            // it.
            ASSERT_TRUE(delegate.description);
            EXPECT_FALSE(delegate.description->empty());
        } else {
            EXPECT_EQ(delegate.description, c.description);
        }
    }
}

// A repeated element does not overwrite the value already read, and the spaces around the text
// stay part of it. An element that does not appear leaves its field empty without turning the
// reply into a failure.
TEST_F(SOAPReplyTest, FieldsKeepTheirFirstTextAndMissingOnesStayEmpty) {
    STVWriteFileRequest write("d", "/p", FileDate::now(), std::nullopt, std::nullopt);
    RecordingDelegate delegate;
    answer(write, delegate,
           soapReply(
               "<writeFileResponse><eTag> first </eTag><eTag>second</eTag></writeFileResponse>"));
    ASSERT_FALSE(delegate.failed);
    EXPECT_EQ(delegate.as<Text>(), " first ");

    STVSetDeviceRequest setDevice("", "Disk", true, "WINDOWS_FIXED");
    RecordingDelegate noField;
    // The response element is there but holds no device id, which still counts as success.
    answer(setDevice, noField, soapReply("<setDeviceResponse/>"));
    ASSERT_FALSE(noField.failed);
    EXPECT_EQ(noField.as<Text>(), std::nullopt);

    // Entity and character references and CDATA read as their text.
    STVSetDeviceRequest escaped("", "Disk", true, "WINDOWS_FIXED");
    RecordingDelegate escapedDelegate;
    answer(escaped, escapedDelegate,
           soapReply("<deviceId>a&amp;b&#233;<![CDATA[<c>]]></deviceId>"));
    // Reference 233 is U+00E9, which UTF-8 writes as the bytes C3 A9. The plain text, the
    // references and the CDATA section all join into one value, so keeping the first text means
    // the first element, not the first run of characters.
    EXPECT_EQ(escapedDelegate.as<Text>(), "a&b\xC3\xA9<c>");
}

// 1, true and yes count as success, with a leading space and a capital letter accepted. A reply
// with no flag at all reads as false, and the delegate still gets a result rather than a failure.
TEST_F(SOAPReplyTest, SuccessFlagsReadAsTheServiceWritesThem) {
    struct Case {
        std::string reply;
        bool success;
    } cases[] = {{"<success>1</success>", true},      {"<success>true</success>", true},
                 {"<success> Yes</success>", true},   {"<success>0</success>", false},
                 {"<success>false</success>", false}, {"", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        STVRemoveDeviceRequest remove("dev-1");
        STVCreateFolderRequest create("dev-1", "/f");
        // Both requests yield a plain bool, so they run through their common base against the same
        // replies. Each gets a new delegate, so a result left by the first cannot pass for the
        // second.
        for (STVRequest* request : std::initializer_list<STVRequest*>{&remove, &create}) {
            RecordingDelegate delegate;
            answer(*request, delegate, soapReply("<r>" + c.reply + "</r>"));
            ASSERT_FALSE(delegate.failed);
            EXPECT_EQ(delegate.as<bool>(), c.success);
        }
    }
}

TEST_F(SOAPReplyTest, ProcessingTimeDataAndSignatures) {
    struct {
        std::string reply;
        std::int64_t time;
    } times[] = {{"<processingTime>250</processingTime>", 250}, {"", 0}};
    // A reply without a processing time gives 0, not a failure.
    for (const auto& t : times) {
        STVWriteTransactionRequest request("tx", 0, {1, 2, 3});
        RecordingDelegate delegate;
        answer(request, delegate, soapReply("<r>" + t.reply + "</r>"));
        EXPECT_EQ(delegate.as<std::int64_t>(), t.time);
    }

    STVReadFileRequest read("d", "/p");
    RecordingDelegate readDelegate;
    // The line break inside the Base64 text is skipped: aGVs decodes to "hel" and bG8= to "lo",
    // together "hello".
    answer(read, readDelegate, soapReply("<r><data>aGVs\nbG8=</data><eTag>t1</eTag></r>"));
    auto file = readDelegate.as<STVFileModel>();
    ASSERT_TRUE(file.data());
    EXPECT_EQ(std::string(file.data()->begin(), file.data()->end()), "hello");
    EXPECT_EQ(file.eTag(), "t1");

    // The asterisk is outside the Base64 alphabet, so the signature cannot be decoded. The tag
    // that follows it must still be read.
    STVReadRsyncHashRequest hash("d", "/p", 10, std::nullopt);
    RecordingDelegate hashDelegate;
    answer(hash, hashDelegate,
           soapReply("<r><signature>not*base64</signature><eTag>t2</eTag></r>"));
    auto info = hashDelegate.as<STVRsyncInfoModel>();
    EXPECT_FALSE(info.signature());  // invalid Base64 gives no bytes, still a success
    EXPECT_EQ(info.eTag(), "t2");
}

// The second entry leaves out the size, time and tag that the first one has. If the fields were
// not cleared between entries, b would show up with 1048576 bytes and the tag e1.
TEST_F(SOAPReplyTest, FileListsStartEachFileAfresh) {
    STVGetFileListRequest list("d", "/");
    RecordingDelegate delegate;
    answer(list, delegate,
           soapReply("<getFileListResponse>"
                     "<fileInfo><fileName>a.txt</fileName><fileSize>1048576</fileSize>"
                     "<fileModifyTime>2013-05-06T07:08:09.5+02:00</fileModifyTime>"
                     "<fileType>FILE</fileType><eTag>e1</eTag></fileInfo>"
                     "<fileInfo><fileName>b</fileName><fileType>FOLDER</fileType></fileInfo>"
                     "</getFileListResponse>"));
    auto files = delegate.as<std::vector<STVFileInfoModel>>();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].fileName(), "a.txt");
    EXPECT_EQ(files[0].fileSize(), 1048576u);
    // The clock fields are taken as they stand: the +02:00 offset does not shift them to 05:08:09,
    // and the half second is dropped.
    EXPECT_EQ(files[0].fileModifyTime(), utc(2013, 5, 6, 7, 8, 9));
    EXPECT_EQ(files[0].eTag(), "e1");
    EXPECT_EQ(files[1].fileName(), "b");
    // A missing size reads as 0, while a missing time or tag stays an empty optional.
    EXPECT_EQ(files[1].fileSize(), 0u);
    EXPECT_FALSE(files[1].fileModifyTime());
    EXPECT_FALSE(files[1].eTag());

    STVGetFileListRequest empty("d", "/");
    RecordingDelegate emptyDelegate;
    // A response without entries is a successful empty list.
    answer(empty, emptyDelegate, soapReply("<getFileListResponse/>"));
    EXPECT_TRUE(emptyDelegate.as<std::vector<STVFileInfoModel>>().empty());

    // Here the file's fields sit directly in the response, with no fileInfo element around them. A
    // time ending in Z gives the same value as the one with an offset above.
    STVGetFileInfoRequest single("d", "/a");
    RecordingDelegate singleDelegate;
    answer(
        single, singleDelegate,
        soapReply(
            "<r><fileName>a</fileName><fileModifyTime>2013-05-06T07:08:09Z</fileModifyTime></r>"));
    EXPECT_EQ(singleDelegate.as<STVFileInfoModel>().fileModifyTime(), utc(2013, 5, 6, 7, 8, 9));
}

// A name holding a NUL, written raw or as a reference, which XML cannot carry: the reply is
// read all the same and the name arrives whole, NUL and all, for the listing to refuse it;
// the other entries and the escapes around it read as ever.
TEST_F(SOAPReplyTest, ANulInAFieldCutsNeitherTheFieldNorTheReply) {
    STVGetFileListRequest list("d", "/");
    RecordingDelegate delegate;
    // The s suffix makes the literal a std::string of its full length. As a plain character
    // pointer it would end at the raw NUL and the rest of the reply would never be sent to the
    // reader.
    answer(list, delegate,
           soapReply("<getFileListResponse>"
                     "<fileInfo><fileName>raw\0nul</fileName></fileInfo>"
                     "<fileInfo><fileName>ref&#0;nul&amp;&#x41;</fileName></fileInfo>"
                     "<fileInfo><fileName><![CDATA[a&amp;b]]></fileName></fileInfo>"
                     "<fileInfo><fileName>c&lt;d</fileName></fileInfo>"
                     "</getFileListResponse>"s));
    auto files = delegate.as<std::vector<STVFileInfoModel>>();
    ASSERT_EQ(files.size(), 4u);
    // The lengths are given because a NUL would otherwise end the expected text: "raw", NUL and
    // "nul" make 7 bytes, and "ref", NUL, "nul", & and A make 9. Reference x41 is the letter A.
    EXPECT_EQ(files[0].fileName(), std::string("raw\0nul", 7));
    EXPECT_EQ(files[1].fileName(), std::string("ref\0nul&A", 9));
    // Inside CDATA an escape is plain text, so &amp; stays as five characters here, whereas the
    // second entry turns it into a single ampersand.
    EXPECT_EQ(files[2].fileName(), "a&amp;b");
    EXPECT_EQ(files[3].fileName(), "c<d");
}

// The second device has no type, date or sizes and the third has no name, so a value carried over
// from the device before would be noticed.
TEST_F(SOAPReplyTest, DeviceListsKeepOrderAndEachDevicesOwnFields) {
    STVGetDeviceListRequest list;
    RecordingDelegate delegate;
    answer(list, delegate,
           soapReply(
               "<getDeviceListResponse>"
               "<deviceInfo><deviceId>1</deviceId><deviceName>Mac HD</deviceName>"
               "<deviceType>WINDOWS_SYSTEM</deviceType>"
               "<deviceLastUpdate>2013-05-06T07:08:09.1234567</deviceLastUpdate>"
               "<deviceSizeBytes>5000000000</deviceSizeBytes><deviceFileCount>12</deviceFileCount>"
               "</deviceInfo>"
               "<deviceInfo><deviceId>2</deviceId><deviceName>USB</deviceName></deviceInfo>"
               "<deviceInfo><deviceId>3</deviceId>"
               "<deviceLastUpdate>2014-01-02T03:04:05+01:00</deviceLastUpdate></deviceInfo>"
               "</getDeviceListResponse>"));
    auto devices = delegate.as<std::vector<STVDeviceInfo>>();
    ASSERT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[0].deviceId(), "1");
    EXPECT_EQ(devices[0].deviceType(), "WINDOWS_SYSTEM");
    // The seven fraction digits are dropped, and a time without a zone is taken as UTC.
    EXPECT_EQ(devices[0].deviceLastUpdate(), utc(2013, 5, 6, 7, 8, 9));
    // 5000000000 is above 4294967295, the largest 32-bit value, so the size has to be read and
    // kept in 64 bits.
    EXPECT_EQ(devices[0].deviceSizeBytes(), 5000000000u);
    EXPECT_EQ(devices[0].deviceFileCount(), 12u);
    EXPECT_EQ(devices[1].deviceName(), "USB");
    EXPECT_FALSE(devices[1].deviceLastUpdate());
    EXPECT_FALSE(devices[1].deviceType());
    EXPECT_EQ(devices[1].deviceSizeBytes(), 0u);
    // As in the file lists, the offset is not applied: 03:04:05+01:00 stays 03:04:05.
    EXPECT_EQ(devices[2].deviceLastUpdate(), utc(2014, 1, 2, 3, 4, 5));
    EXPECT_FALSE(devices[2].deviceName());

    STVGetDeviceListRequest none;
    RecordingDelegate noneDelegate;
    answer(none, noneDelegate, soapReply("<getDeviceListResponse/>"));
    EXPECT_TRUE(noneDelegate.as<std::vector<STVDeviceInfo>>().empty());
}

// The tag lies under 200000 open elements. Reading it with one function call per level could use
// up the stack, so the depth must not turn into recursion, neither while parsing nor while
// cleaning up.
TEST_F(SOAPReplyTest, DeeplyNestedRepliesAreReadWithoutExhaustingTheStack) {
    std::string deep;
    for (int i = 0; i < 200000; ++i) deep += "<n>";
    deep += "<eTag>x</eTag>";
    for (int i = 0; i < 200000; ++i) deep += "</n>";
    STVWriteFileRequest write("d", "/p", FileDate::now(), std::nullopt, std::nullopt);
    RecordingDelegate delegate;
    answer(write, delegate, soapReply(deep));
    ASSERT_FALSE(delegate.failed);
    EXPECT_EQ(delegate.as<Text>(), "x");
}

// Writes a device to a dictionary and reads it back. Every field is given a value other than its
// default, so one lost on the way would show.
TEST(STVDeviceInfoTest, TravelsAsItsDictionary) {
    STVDeviceInfo full("dev-1", "Mac HD", "WINDOWS_SYSTEM", utc(2013, 5, 6, 7, 8, 9), 5000000000u,
                       12);
    auto back = STVDeviceInfo::fromDictionary(full.dictionaryRepresentation());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->deviceId(), "dev-1");
    EXPECT_EQ(back->deviceName(), "Mac HD");
    EXPECT_EQ(back->deviceType(), "WINDOWS_SYSTEM");
    EXPECT_EQ(back->deviceLastUpdate(), utc(2013, 5, 6, 7, 8, 9));
    EXPECT_EQ(back->deviceSizeBytes(), 5000000000u);
    EXPECT_EQ(back->deviceFileCount(), 12u);
    // Only the id: the counts are written anyway, nothing else.
    EXPECT_EQ(STVDeviceInfo("dev-2").dictionaryRepresentation(),
              platform::Value::dictionary(
                  {{"kDeviceId", "dev-2"}, {"kDeviceFileCount", 0u}, {"kDeviceSizeBytes", 0u}}));
    // A value that is not a dictionary gives no device instead of an empty one.
    EXPECT_FALSE(STVDeviceInfo::fromDictionary(platform::Value("x")));
}
