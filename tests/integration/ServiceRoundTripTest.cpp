// Every request of the client against the local test service over HTTPS, with the client's
// certificate checked there: messages as the service reads them, replies as the client reads
// them.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "ServiceFixture.h"
#include "TestEnvironment.h"
#include "agent/client/STVNetworkTool.h"
#include "common/STVUserDefaults.h"

using namespace service_testing;
using namespace std::chrono;
using Text = std::optional<std::string>;

namespace {

// A backup rule that writes its own XML. The path goes in exactly as given, without escaping, so
// the tests use only paths free of markup characters such as "&" and "<".
struct Rule : STVSoapSerializeProtocol {
    std::string path;
    explicit Rule(std::string p) : path(std::move(p)) {}
    std::string toSoapWithTag(const std::string& tag) const override {
        return "<" + tag + "><ns1:path>" + path + "</ns1:path><ns1:type>INCLUDE</ns1:type></" +
               tag + ">";
    }
};

// Copies by iterator rather than by C string, so zero bytes survive. The generated upload content
// and the rdiff delta are binary and rely on that.
Base64::Bytes bytesOf(const std::string& text) {
    return Base64::Bytes(text.begin(), text.end());
}

// Absent data reads as "(none)", so a failed comparison tells a reply without data from one with
// an empty file.
std::string textOf(const std::optional<Base64::Bytes>& bytes) {
    return bytes ? std::string(bytes->begin(), bytes->end()) : "(none)";
}

// Turns the asynchronous facade into calls that read in sequence: run hands a call its two
// handlers, turns the main loop until one of them has fired, and returns what it left. T must be
// exactly the type named later in as<T>(), since std::any_cast does not convert. For a request
// that ended in an error the result stays empty and as<T>() throws std::bad_any_cast.
class RoundTripTest : public ServiceTest {
  protected:
    // Runs one facade call to its end.
    template <typename T, typename Call>
    Outcome run(Call call) {
        // Both handlers write through a pointer to this object, so it has to stay in place until
        // one of them has run.
        Outcome outcome;
        call(outcome.success<T>(), outcome.failure());
        // A non-fatal check, because gtest's ASSERT macros only work in functions that return
        // void.
        EXPECT_TRUE(runUntil([&] { return outcome.done; }));
        return outcome;
    }
};

}  // namespace

// Takes one device from registration to removal and compares the client's replies with the state
// the service reports. The steps build on each other: the last removal fails only because the one
// before it succeeded, and the check of the request log counts on that fault coming last.
TEST_F(RoundTripTest, AccountOperations) {
    std::string device = registerDevice("Jo's <Mac> & more");
    ASSERT_FALSE(device.empty());
    // The same call as in registerDevice, but with the device's id where that passes an empty one.
    // The service must then change the existing device and answer the same id.
    auto renamed = run<Text>([&](auto ok, auto fail) {
        requests->setDeviceWithClient(client, ok, fail, device, "Renamed", false, "WINDOWS_SYSTEM");
    });
    EXPECT_EQ(renamed.as<Text>(), device);

    auto list = run<std::vector<STVDeviceInfo>>(
        [&](auto ok, auto fail) { requests->getDeviceListWithClient(client, ok, fail); });
    auto devices = list.as<std::vector<STVDeviceInfo>>();
    // Exactly one entry shows that the rename did not add a second device. The check is fatal
    // because devices[0] is read next.
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].deviceId(), device);
    EXPECT_EQ(devices[0].deviceName(), "Renamed");
    EXPECT_EQ(devices[0].deviceType(), "WINDOWS_SYSTEM");
    EXPECT_TRUE(devices[0].deviceLastUpdate());

    STVSetDeviceBackupRulesRequest::Rules rules = {std::make_shared<Rule>("/Users/jo"),
                                                   std::make_shared<Rule>("/Data")};
    auto stored = run<bool>([&](auto ok, auto fail) {
        requests->setDeviceBackupRulesWithClient(client, ok, fail, device, rules);
    });
    EXPECT_TRUE(stored.as<bool>());
    // The state comes from the service itself, not through the client's parser, so it shows what
    // arrived. Each rule has an fscrList element of its own, in the order of the vector.
    auto state = service.command({{"command", "state"}, {"clientId", "c1"}});
    EXPECT_EQ(
        state["devices"][device]["rules"],
        "<ns1:fscrList><ns1:path>/Users/jo</ns1:path><ns1:type>INCLUDE</ns1:type></ns1:fscrList>"
        "<ns1:fscrList><ns1:path>/Data</ns1:path><ns1:type>INCLUDE</ns1:type></ns1:fscrList>");

    // The message holds "<", "&&" and quotes, which the XML must escape. It has to stand in the
    // service's state as it was written here. The reply is the text "true", not a bool, hence
    // run<Text>.
    auto log = run<Text>([&](auto ok, auto fail) {
        requests->sendLogWithClient(client, ok, fail, device, "ERROR", "x < y && \"z\"",
                                    FileDate::now(), STVNetworkTool::userAgentHeaderValue());
    });
    EXPECT_EQ(log.as<Text>(), "true");
    state = service.command({{"command", "state"}, {"clientId", "c1"}});
    EXPECT_EQ(state["logReports"][0]["message"], "x < y && \"z\"");

    auto removed = run<bool>(
        [&](auto ok, auto fail) { requests->removeDeviceWithClient(client, ok, fail, device); });
    EXPECT_TRUE(removed.as<bool>());
    // Removing the device a second time must end in the service's fault. The error is checked
    // fatally first, since code() is read through it.
    auto again = run<bool>(
        [&](auto ok, auto fail) { requests->removeDeviceWithClient(client, ok, fail, device); });
    ASSERT_TRUE(again.error);
    EXPECT_EQ(again.error->code(), 3);
    EXPECT_EQ(again.description(), "DeviceNotFound");

    // Every message went to the client's own host name with its certificate and user agent,
    // and all but the last (the fault) were answered normally.
    auto logged = service.requests();
    for (size_t i = 0; i < logged.size(); ++i) {
        EXPECT_EQ(logged[i]["clientId"], "c1");
        EXPECT_EQ(logged[i]["host"], "c1.tsms.stovari.test");
        // regex_match has to cover the whole header, so text before or after the pattern fails
        // too. The parentheses hold three numbers, as in "(10.9.2)".
        EXPECT_TRUE(
            std::regex_match(logged[i]["userAgent"].get<std::string>(),
                             std::regex(R"(Stovari Client Mac OS X v1 \(\d+\.\d+\.\d+\))")));
        // With seven requests logged, indexes 0 to 5 must show 200 and index 6 must show 500, the
        // HTTP status that carries a SOAP fault.
        EXPECT_EQ(logged[i]["status"], i + 1 < logged.size() ? 200 : 500);
    }
}

// Follows one file through write, listing, ranged read, resize, move and delete. The eTag of each
// change is carried to the next check, so the steps cannot be reordered freely.
TEST_F(RoundTripTest, StorageOperations) {
    std::string device = registerDevice();
    const std::string path = "/docs/Tom & Jerry's <best>.txt";
    // A fixed instant in whole seconds: month 5, day 6, then 07:08:09. No two of these fields are
    // equal, so swapped ones would show in the comparison below.
    auto modified = sys_days(year(2013) / May / 6) + hours(7) + minutes(8) + seconds(9);

    auto written = run<Text>([&](auto ok, auto fail) {
        requests->writeFileWithClient(client, ok, fail, device, path, modified,
                                      bytesOf("hello, world"), std::nullopt);
    });
    ASSERT_FALSE(written.error) << written.description().value_or("");
    Text eTag = written.as<Text>();
    ASSERT_TRUE(eTag);

    auto info = run<STVFileInfoModel>([&](auto ok, auto fail) {
        requests->getFileInfoWithClient(client, ok, fail, device, path);
    });
    auto file = info.as<STVFileInfoModel>();
    EXPECT_EQ(file.fileName(), "Tom & Jerry's <best>.txt");
    // "hello, world" is 12 bytes long.
    EXPECT_EQ(file.fileSize(), 12u);
    EXPECT_EQ(file.fileType(), "FILE");
    EXPECT_EQ(file.eTag(), eTag);
    // The service keeps the instant the date's text names and answers it in UTC.
    EXPECT_EQ(file.fileModifyTime(), modified);

    auto folder = run<bool>([&](auto ok, auto fail) {
        requests->createFolderWithClient(client, ok, fail, device, "/docs/sub");
    });
    EXPECT_TRUE(folder.as<bool>());
    auto list = run<std::vector<STVFileInfoModel>>([&](auto ok, auto fail) {
        requests->getFileListWithClient(client, ok, fail, device, "/docs");
    });
    auto files = list.as<std::vector<STVFileInfoModel>>();
    // The listing of /docs holds the file and the new folder. The entries are then checked by
    // position, so their order matters as well.
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].fileName(), "Tom & Jerry's <best>.txt");
    EXPECT_EQ(files[1].fileName(), "sub");
    EXPECT_EQ(files[1].fileType(), "Folder");

    // Offset 7 and length 5: "hello, " fills bytes 0 to 6, so the range is "world".
    auto range = run<STVFileModel>([&](auto ok, auto fail) {
        requests->readFileWithClient(client, ok, fail, device, path, 7, 5);
    });
    EXPECT_EQ(textOf(range.as<STVFileModel>().data()), "world");

    // A resize with an eTag that is not the file's current one must be refused and leave the file
    // alone. The next call shows the latter, as it still succeeds with the eTag from the write.
    auto wrongTag = run<Text>([&](auto ok, auto fail) {
        requests->setFileSizeWithClient(client, ok, fail, device, path, "stale", 5);
    });
    EXPECT_EQ(wrongTag.description(), "ETagMismatch");
    // Cutting the file to 5 bytes leaves "hello". The reply is the eTag of the shortened file,
    // which is compared again after the move.
    auto resized = run<Text>([&](auto ok, auto fail) {
        requests->setFileSizeWithClient(client, ok, fail, device, path, *eTag, 5);
    });
    ASSERT_FALSE(resized.error);

    const std::string moved = "/docs/sub/renamed.txt";
    auto move = run<bool>([&](auto ok, auto fail) {
        requests->moveFileWithClient(client, ok, fail, device, path, moved);
    });
    EXPECT_TRUE(move.as<bool>());
    // Called without offset and length, the read returns the whole file. The eTag must equal the
    // one from the resize: moving a file changes its path, not its version.
    auto whole = run<STVFileModel>(
        [&](auto ok, auto fail) { requests->readFileWithClient(client, ok, fail, device, moved); });
    EXPECT_EQ(textOf(whole.as<STVFileModel>().data()), "hello");
    EXPECT_EQ(whole.as<STVFileModel>().eTag(), resized.as<Text>());

    auto deleted = run<bool>([&](auto ok, auto fail) {
        requests->deleteFilesWithClient(client, ok, fail, device, {moved});
    });
    EXPECT_TRUE(deleted.as<bool>());
    // Once the file is gone, reading it and deleting it again must both give the same fault.
    auto unread = run<STVFileModel>(
        [&](auto ok, auto fail) { requests->readFileWithClient(client, ok, fail, device, moved); });
    auto undeleted = run<bool>([&](auto ok, auto fail) {
        requests->deleteFilesWithClient(client, ok, fail, device, {moved});
    });
    // The two outcomes were run for different result types, but Outcome itself is not a template,
    // so one loop can check both.
    for (const Outcome* gone : {&unread, &undeleted}) {
        ASSERT_TRUE(gone->error);
        EXPECT_EQ(gone->error->code(), 3);
        EXPECT_EQ(gone->description(), "FileNotFound");
    }
    // The log also holds the device registration, which went elsewhere, so only requests to the
    // storage path are held to the client's io host.
    for (const auto& request : service.requests()) {
        if (request["path"] == "/io/v1/soap/io-v1_1.php") {
            EXPECT_EQ(request["host"], "c1.io.stovari.test");
        }
    }
}

// A file dated in any zone, on either side of its summer time, is held by the service as its
// instant: the service answers it in UTC and the client reads the date it wrote.
TEST_F(RoundTripTest, DatesComeBackAsTheInstantsWrittenFromAnyZone) {
    std::string device = registerDevice();
    // Each date is an instant in UTC, and the zone is the one the client runs in. Noon UTC on 15
    // July is already 02:00 on the 16th in Kiritimati, and 02:15 UTC is still 23:45 on the 14th in
    // St. John's, so a slip into local time can change the day too. Los Angeles appears at both
    // -08:00 and -07:00.
    const struct {
        const char* zone;
        SOAP::Date date;
        const char* atService;
    } cases[] = {
        {"America/Los_Angeles", sys_days(year(2026) / January / 15) + hours(12),
         "2026-01-15T12:00:00"},
        {"America/Los_Angeles", sys_days(year(2026) / July / 15) + hours(12),
         "2026-07-15T12:00:00"},
        {"Pacific/Kiritimati", sys_days(year(2026) / July / 15) + hours(12),  // +14:00
         "2026-07-15T12:00:00"},
        {"America/St_Johns", sys_days(year(2026) / July / 15) + hours(2) + minutes(15),
         "2026-07-15T02:15:00"},
        {"UTC", sys_days(year(2026) / July / 15) + hours(12), "2026-07-15T12:00:00"},
    };
    testing_support::ScopedEnvironment environment;
    int made = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.atService);
        environment.set("TZ", c.zone);
        // The C library takes over a changed TZ for certain only on tzset. Without it, conversions
        // could go on using the zone of the previous case.
        tzset();
        // Each case gets a new path, "/dated 1" to "/dated 5". Three cases share the same instant,
        // so on a common path a date left by an earlier case could pass for the new one.
        const std::string path = "/dated " + std::to_string(++made);
        auto written = run<Text>([&](auto ok, auto fail) {
            requests->writeFileWithClient(client, ok, fail, device, path, c.date, bytesOf("x"),
                                          std::nullopt);
        });
        ASSERT_FALSE(written.error) << written.description().value_or("");
        auto info = run<STVFileInfoModel>([&](auto ok, auto fail) {
            requests->getFileInfoWithClient(client, ok, fail, device, path);
        });
        EXPECT_EQ(info.as<STVFileInfoModel>().fileModifyTime(), c.date);
        // The text stored at the service is checked as well as the round trip. If the client wrote
        // and read with the same wrong offset, the two errors would cancel out and the check above
        // would still pass.
        auto stored = service.command(
            {{"command", "file"}, {"clientId", "c1"}, {"deviceId", device}, {"path", path}});
        EXPECT_EQ(stored.value("modifyTime", ""), c.atService);
    }
    // The time zone belongs to the whole process, so it is put back for the tests that run after
    // this one.
    environment.unset("TZ");
    tzset();
}

// Uploads a file in pieces within a transaction, then sends a changed copy as an rsync delta
// against it. The second half needs the first, because the signature is made from the committed
// file.
TEST_F(RoundTripTest, ChunkedAndDeltaUploads) {
    std::string device = registerDevice();
    const std::string path = "/big.bin";
    std::string content(300000, '\0');
    // Repeatable binary content: the first bytes are 0, 221, 187 and 153. The pattern repeats
    // after 2048 bytes and 100000 is no multiple of that, so a chunk stored in another's place
    // would show.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 3);

    // The id answered here ties the chunks and the commit to one upload.
    auto transaction = run<Text>([&](auto ok, auto fail) {
        requests->createTransaction(client, ok, fail, device, path, FileDate::now(), "FILE",
                                    std::nullopt);
    });
    ASSERT_TRUE(transaction.as<Text>());
    std::string id = *transaction.as<Text>();
    // Three chunks, at offsets 0, 100000 and 200000. Each is sent only after the one before it has
    // been answered.
    for (size_t offset = 0; offset < content.size(); offset += 100000) {
        auto chunk = run<std::int64_t>([&](auto ok, auto fail) {
            requests->writeTransaction(client, ok, fail, id, static_cast<std::int64_t>(offset),
                                       bytesOf(content.substr(offset, 100000)));
        });
        ASSERT_FALSE(chunk.error) << chunk.description().value_or("");
    }
    auto committed =
        run<Text>([&](auto ok, auto fail) { requests->commitTransaction(client, ok, fail, id); });
    ASSERT_TRUE(committed.as<Text>());
    auto stored = run<STVFileModel>(
        [&](auto ok, auto fail) { requests->readFileWithClient(client, ok, fail, device, path); });
    // Compared with == inside EXPECT_TRUE, so that a failure does not print 300000 binary bytes.
    EXPECT_TRUE(textOf(stored.as<STVFileModel>().data()) == content);

    // A changed copy goes up as a delta that rdiff makes from the service's signature.
    auto hash = run<STVRsyncInfoModel>([&](auto ok, auto fail) {
        requests->readRsyncHashWithClient(client, ok, fail, device, path,
                                          static_cast<std::int64_t>(content.size()),
                                          FileDate::now());
    });
    auto signature = hash.as<STVRsyncInfoModel>().signature();
    ASSERT_TRUE(signature && !signature->empty());
    std::string changed = content;
    // Five bytes replace five, so nothing after them shifts. With the 13 bytes added at the end,
    // the new length is 300013.
    changed.replace(1000, 5, "EDIT!");
    changed += "appended tail";
    testing_support::TemporaryFolder folder;
    // The stream is a temporary, so it is flushed and closed at the end of the statement, before
    // rdiff opens the file.
    std::ofstream(folder / "signature", std::ios::binary)
        .write(reinterpret_cast<const char*>(signature->data()),
               static_cast<std::streamsize>(signature->size()));
    std::ofstream(folder / "new", std::ios::binary) << changed;
    // rdiff takes signature, new file and delta in that order and writes its result to the file,
    // so anything captured here is a message and fails the test.
    ASSERT_EQ(testing_support::captureOutput(
                  {"rdiff", "delta", folder / "signature", folder / "new", folder / "delta"}),
              "");
    std::ifstream deltaFile(folder / "delta", std::ios::binary);
    std::string delta((std::istreambuf_iterator<char>(deltaFile)), {});
    // Checked first, because an empty delta would pass the size limit below.
    ASSERT_FALSE(delta.empty());
    // The limit is 300013 / 10 = 30001 bytes. A delta that carried most of the file as plain data,
    // instead of references to blocks the service has, would exceed it.
    EXPECT_LT(delta.size(), changed.size() / 10);

    // A delta only fits the copy its signature was made from, so the transaction names that copy
    // by the eTag that came with the signature.
    auto rsync = run<Text>([&](auto ok, auto fail) {
        requests->createTransaction(client, ok, fail, device, path, FileDate::now(), "RSYNC",
                                    hash.as<STVRsyncInfoModel>().eTag());
    });
    ASSERT_TRUE(rsync.as<Text>());
    auto chunk = run<std::int64_t>([&](auto ok, auto fail) {
        requests->writeTransaction(client, ok, fail, *rsync.as<Text>(), 0, bytesOf(delta));
    });
    ASSERT_FALSE(chunk.error);
    auto patched = run<Text>([&](auto ok, auto fail) {
        requests->commitTransaction(client, ok, fail, *rsync.as<Text>());
    });
    ASSERT_FALSE(patched.error) << patched.description().value_or("");
    auto after = run<STVFileModel>(
        [&](auto ok, auto fail) { requests->readFileWithClient(client, ok, fail, device, path); });
    // The service has to apply the delta on commit: a read returns the whole patched file, not the
    // bytes that were sent.
    EXPECT_TRUE(textOf(after.as<STVFileModel>().data()) == changed);

    auto noCopy = run<STVRsyncInfoModel>([&](auto ok, auto fail) {
        requests->readRsyncHashWithClient(client, ok, fail, device, "/absent", std::nullopt,
                                          std::nullopt);
    });
    EXPECT_EQ(noCopy.description(), "FileNotFound");
}

// Covers the calls outside SOAP: metrics, device records, the callback and plain web pages. The
// order of requests counts here, since several checks read the end of the service's log.
TEST_F(RoundTripTest, JSONCallsAndWebPages) {
    std::string device = registerDevice("Mac HD");
    STVClientMetrics metrics;
    metrics.setAccount_id(client->accountId());
    metrics.setClient_id(client->clientId());
    // The quotes must be escaped in the JSON and arrive unchanged in the service's state.
    metrics.setComputer("Jo's \"Mac\"");
    metrics.interval = 2;
    STVDeviceMetrics deviceMetrics;
    deviceMetrics.setDevice_id(device);
    deviceMetrics.setMount_point("/");
    deviceMetrics.backup_size = 42;
    metrics.setDevices({deviceMetrics});
    // Set before the metrics are sent, because the message comes back in the reply to them.
    service.command(
        {{"command", "setMessage"},
         {"message", {{"url", "https://pages.stovari.test/pages/news"}, {"title", "News"}}}});

    auto reply = run<STVSendClientMetricsResponse>(
        [&](auto ok, auto fail) { requests->sendClientMetrics(metrics, client, ok, fail); });
    auto response = reply.as<STVSendClientMetricsResponse>();
    ASSERT_EQ(response.deviceStatusArray().size(), 1u);
    EXPECT_EQ(response.deviceStatusArray()[0].deviceId(), device);
    EXPECT_EQ(response.deviceStatusArray()[0].deviceType(), "WINDOWS_SYSTEM");
    ASSERT_TRUE(response.message());
    EXPECT_EQ(response.message()->title(), "News");
    EXPECT_EQ(response.message()->url(), "https://pages.stovari.test/pages/news");
    auto state = service.command({{"command", "state"}, {"clientId", "c1"}});
    EXPECT_EQ(state["metrics"]["computer"], "Jo's \"Mac\"");
    // The size was set as the number 42 but arrives as the string "42".
    EXPECT_EQ(state["metrics"]["devices"][0]["backup_size"], "42");

    auto meta = run<std::optional<STVDeviceMetrics>>(
        [&](auto ok, auto fail) { requests->getDeviceMetaWithDeviceId(device, client, ok, fail); });
    auto record = meta.as<std::optional<STVDeviceMetrics>>();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->device_id(), device);
    EXPECT_EQ(record->mount_point(), "/");
    // The id holds spaces and "&", which would split the query if they were not encoded. The
    // service must look up the id as one value and report it as not found.
    auto unknown = run<std::optional<STVDeviceMetrics>>([&](auto ok, auto fail) {
        requests->getDeviceMetaWithDeviceId("no such & device", client, ok, fail);
    });
    EXPECT_EQ(unknown.description(), "Device not found");

    // A query may hold "?" and "/"; the request after it on the same connection is served too.
    Outcome callback;
    // Started without waiting, so the next request is made while this one may still be open. Its
    // success handler takes no value, so a lambda that sets done stands in for outcome.success.
    requests->sendCallbackWithQuery(
        "action=upgrade&mode=steal&note=a b&back=?/x", client, [&] { callback.done = true; },
        callback.failure());
    auto again = run<std::optional<STVDeviceMetrics>>(
        [&](auto ok, auto fail) { requests->getDeviceMetaWithDeviceId(device, client, ok, fail); });
    // run waited only for the second request, so the callback's own end is awaited before its
    // outcome is read.
    ASSERT_TRUE(runUntil([&] { return callback.done; }));
    EXPECT_FALSE(callback.error);
    EXPECT_FALSE(again.error);
    state = service.command({{"command", "state"}, {"clientId", "c1"}});
    // The caller's mode=steal must be gone, with mode=client-callback in front instead. The space
    // becomes %20, "?" and "/" stay as they are, and a random number, possibly negative, ends the
    // query.
    EXPECT_TRUE(std::regex_match(
        state["callbacks"][0].get<std::string>(),
        std::regex(R"(mode=client-callback&action=upgrade&note=a%20b&back=\?/x&random=-?\d+)")))
        << state["callbacks"][0];
    auto logged = service.requests();
    // Fatal, because size() is unsigned and size() - 2 would wrap around on a shorter log.
    ASSERT_GE(logged.size(), 2u);
    EXPECT_EQ(logged[logged.size() - 2]["operation"], "client-callback");
    EXPECT_EQ(logged[logged.size() - 1]["operation"], "get-device-meta");

    service.command({{"command", "setPage"}, {"name", "news"}, {"content", "<p>news</p>"}});
    auto page = run<std::string>([&](auto ok, auto fail) {
        requests->openURL("https://pages.stovari.test/pages/news", client, ok, fail);
    });
    EXPECT_EQ(page.as<std::string>(), "<p>news</p>");
    // A page answered with an HTTP error must reach the failure handler, with the same code 3 that
    // the SOAP faults gave.
    auto missing = run<std::string>([&](auto ok, auto fail) {
        requests->openURL("https://pages.stovari.test/pages/status/404", client, ok, fail);
    });
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(missing.error->code(), 3);
    logged = service.requests();
    // The last entry is the failed page request. Pages are fetched from their own host, not the
    // client's, and without the user agent that the SOAP messages carry.
    EXPECT_FALSE(logged.back()["hasUserAgent"].get<bool>());
    EXPECT_EQ(logged.back()["host"], "pages.stovari.test");
}

// Writes the test service's addresses to the preferences and has the client load them from there.
// Registering a device then proves that the loaded settings work together.
TEST_F(RoundTripTest, SettingsComeFromThePreferences) {
    auto settings = settingsFor(service);
    STVUserDefaults& defaults = STVUserDefaults::standardUserDefaults();
    platform::Value::Dictionary connectTo;
    for (const auto& [host, target] : settings.connectTo) connectTo[host] = platform::Value(target);
    defaults.setObject(platform::Value(settings.smsServerURL), STVNetworkTool::kSMSServerURLKey);
    // Stored with a slash at the end. The check below expects the address without it, so loading
    // has to trim it.
    defaults.setObject(platform::Value(settings.tsmsServerURL + "/"),
                       STVNetworkTool::kTSMSServerURLKey);
    defaults.setObject(platform::Value(settings.ioServerURL), STVNetworkTool::kIOServerURLKey);
    defaults.setObject(platform::Value(settings.extraCAFile), STVNetworkTool::kExtraCAFileKey);
    defaults.setObject(platform::Value(connectTo), STVNetworkTool::kConnectToKey);
    // SetUp has already given the tool working settings. They are replaced by the defaults first,
    // so that what works afterwards can only have come from the preferences.
    STVNetworkTool::useSettings(STVNetworkTool::defaultSettings());
    STVNetworkTool::reloadSettings();
    EXPECT_EQ(STVNetworkTool::tsmsServerURLString(), settings.tsmsServerURL);
    // registerDevice answers an empty string when the request fails, so a non-empty id means the
    // service was reached.
    EXPECT_FALSE(registerDevice().empty());
    // The defaults are a shared object, so the keys are removed for whatever reads them next. The
    // checks above are all non-fatal, so a failed one does not skip this.
    for (const char* key : {STVNetworkTool::kSMSServerURLKey, STVNetworkTool::kTSMSServerURLKey,
                            STVNetworkTool::kIOServerURLKey, STVNetworkTool::kExtraCAFileKey,
                            STVNetworkTool::kConnectToKey})
        defaults.removeObjectForKey(key);
}
