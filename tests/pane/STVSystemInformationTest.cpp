/*
 * Checks the texts of a system report piece by piece, then the whole report. Processor, memory and
 * operating system texts are made from small files written to a temporary folder, so the results
 * don't depend on the machine. Status lines are asked of loopback addresses: a one-answer server
 * for a reply, a closed port for a failure. The test of mapped hosts changes shared network
 * settings and puts the defaults back before it goes on.
 */
#include "pane/STVSystemInformation.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "ClosedLoopbackURL.h"
#include "TestEnvironment.h"
#include "agent/client/STVNetworkTool.h"

namespace {

using testing_support::TemporaryFolder;

// Returns the path so that the call can stand inside the one that reads the file. The temporary
// stream is destroyed at the end of its statement, which flushes and closes the file before the
// path is used. A second call with the same name replaces the content.
std::string written(const TemporaryFolder& folder, const std::string& name,
                    const std::string& content) {
    std::ofstream(folder / name) << content;
    return folder / name;
}

// A web server on a free loopback port that answers every request with one status line.
class OneLineServer {
  public:
    // Binding, listening and learning the port all happen before the thread starts, so url() is
    // valid once the constructor returns. A client may connect before accept runs, since the
    // kernel queues it.
    explicit OneLineServer(std::string statusLine) : statusLine_(std::move(statusLine)) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroing the address leaves port 0, which asks the kernel for a free port.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listener_, 4);
        // Overwrites the address with the one really bound, the way to learn the chosen port.
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            // One connection is accepted and then the thread ends, so a test needs a new server
            // for a further request.
            int connection = accept(listener_, nullptr, nullptr);
            // Reached when the destructor shuts the listener down before a client has come.
            if (connection < 0) return;
            char request[4096];
            [[maybe_unused]] ssize_t got = read(connection, request, sizeof request);
            // An empty body and a closing connection tell the client that the reply is complete,
            // so it doesn't wait for more.
            std::string reply = statusLine_ + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            [[maybe_unused]] ssize_t sent = write(connection, reply.data(), reply.size());
            close(connection);
        });
    }
    ~OneLineServer() {
        // The order matters: shutdown wakes a thread still blocked in accept, without which join
        // would hang; closing comes last so that the thread never uses a descriptor number that
        // has been given to something else.
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  private:
    std::string statusLine_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

TEST(STVHTTPStatusCodeTest, PhrasesOfKnownCodesAndUnknownForTheRest) {
    // Some phrases are older wordings, such as "Moved Temporarily" for 302 where newer lists say
    // "Found". Unlisted, reserved and negative codes share one fallback.
    struct Case {
        int32_t code;
        std::string phrase;
    } cases[] = {
        {200, "OK"},
        {302, "Moved Temporarily"},
        {414, "Request-URI Too Large"},
        {449, "Retry With"},
        {509, "Bandwidth Limit Exceeded"},
        {102, "Processing"},
        {418, "Unknown"},
        {306, "Unknown"},
        {-1, "Unknown"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(STVHTTPStatusCode(c.code).codePhrase(), c.phrase) << c.code;
    EXPECT_EQ(STVHTTPStatusCode(404).description(), "404 Not Found");
}

TEST(STVSystemInformationTest, ProcessorAndMemoryTextsFromTheKernelsFiles) {
    TemporaryFolder folder;
    // Three logical processors in two packages: the first two share physical id 0 and must appear
    // once. 2450.000 MHz becomes 2.45 GHz and 3000.5 MHz becomes 3.00 GHz.
    const std::string twoPackages =
        "processor\t: 0\nphysical id\t: 0\nmodel name\t: Example CPU A\ncpu MHz\t\t: 2450.000\n\n"
        "processor\t: 1\nphysical id\t: 0\nmodel name\t: Example CPU A\ncpu MHz\t\t: 2450.000\n\n"
        "processor\t: 2\nphysical id\t: 1\nmodel name\t: Example CPU B\ncpu MHz\t\t: 3000.5\n";
    // A missing speed or model name is left out without a stray space; with neither, the text is
    // "Unknown".
    struct Case {
        std::string cpuinfo;
        std::string text;
    } cases[] = {
        {twoPackages, "2.45 GHz Example CPU A + 3.00 GHz Example CPU B"},
        {"processor\t: 0\nmodel name\t: Only A Type\n", "Only A Type"},
        {"processor\t: 0\ncpu MHz\t: 1000\n", "1.00 GHz"},
        {"processor\t: 0\n", "Unknown"},
        {"", "Unknown"},
    };
    for (const auto& c : cases) {
        auto items = STVSystemProfiler::processors(written(folder, "cpuinfo", c.cpuinfo));
        EXPECT_EQ(STVSystemInformation::processorText(items), c.text) << c.cpuinfo;
    }
    // A file that can't be opened gives the same text as an empty one.
    EXPECT_EQ(STVSystemInformation::processorText(STVSystemProfiler::processors(folder / "none")),
              "Unknown");

    auto memory = STVSystemProfiler::memoryModules(
        written(folder, "meminfo", "MemTotal:       16303412 kB\nMemFree:  1 kB\n"));
    // 16303412 kB divided by 1024 twice is about 15.548, rounded to 15.55.
    EXPECT_EQ(STVSystemInformation::memoryText(memory), "15.55 GB");
    EXPECT_EQ(STVSystemInformation::memoryText(STVSystemProfiler::memoryModules(folder / "none")),
              "Unknown");
    // A module marked "empty" is shown as an empty slot, while one with blank fields is dropped
    // along with its separator.
    EXPECT_EQ(STVSystemInformation::memoryText(
                  {{"4 GB", "1333 MHz", "DDR3"}, {"empty", "empty", "empty"}, {"", "", ""}}),
              "4 GB 1333 MHz DDR3 + (empty slot)");
}

TEST(STVSystemInformationTest, OperatingSystemAndTimeTexts) {
    TemporaryFolder folder;
    EXPECT_EQ(STVSystemInformation::operatingSystemText(written(
                  folder, "os-release",
                  "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                  "VERSION_ID=\"12\"\nVERSION_CODENAME=bookworm\n")),
              "Debian GNU/Linux 12 (bookworm)");
    // Without the file: the kernel's name and release.
    std::string kernel = STVSystemInformation::operatingSystemText(folder / "none");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The release after it varies by machine.
    EXPECT_EQ(kernel.rfind("Linux ", 0), 0u) << kernel;

    // Years count from 1900 and months from 0, so 11 is December. The one-digit day, hour, minute
    // and second show the padding with zeros.
    std::tm time{};
    time.tm_year = 2026 - 1900;
    time.tm_mon = 11;
    time.tm_mday = 5;
    time.tm_hour = 9;
    time.tm_min = 7;
    time.tm_sec = 3;
    EXPECT_EQ(STVSystemInformation::timeText(time, 3600), "December 05, 2026, 09:07:03 GMT+01:00");
    // The offset is in seconds: minus 19800 is five and a half hours behind. The sign must apply
    // to the whole offset, not to hours and minutes apart.
    EXPECT_EQ(STVSystemInformation::timeText(time, -(5 * 3600 + 30 * 60)),
              "December 05, 2026, 09:07:03 GMT-05:30");
    EXPECT_EQ(STVSystemInformation::timeText(time, 0), "December 05, 2026, 09:07:03 GMT");
}

TEST(STVSystemInformationTest, StatusLinesTellTheAnswerOrTheError) {
    OneLineServer server("HTTP/1.1 404 Not Found");
    EXPECT_EQ(STVSystemInformation::responseStatusInfoStringForURL(server.url()),
              server.url() + " response status: 404 Not Found");
    std::string closed = panetesting::closedLoopbackURL();
    EXPECT_EQ(STVSystemInformation::responseStatusInfoStringForURL(closed),
              closed + " response status: Error: Couldn't connect to server");
    // A host that the service settings map is asked there, as every program asks it.
    {
        OneLineServer mapped("HTTP/1.1 200 OK");
        // The address ends in a slash, so this holds something like "40123/". The mapping below
        // cuts the slash off, while the requested address keeps it.
        const std::string port = mapped.url().substr(mapped.url().rfind(':') + 1);
        STVNetworkTool::Settings settings = STVNetworkTool::defaultSettings();
        settings.connectTo["stovari-unresolvable.test"] =
            "127.0.0.1:" + port.substr(0, port.size() - 1);
        STVNetworkTool::useSettings(settings);
        const std::string url = "http://www.stovari-unresolvable.test:" + port;
        EXPECT_EQ(STVSystemInformation::responseStatusInfoStringForURL(url),
                  url + " response status: 200 OK");
        // The settings outlast this block; left in place, they would reach later requests in the
        // same process.
        STVNetworkTool::useSettings(STVNetworkTool::defaultSettings());
    }
    // Only web addresses are asked.
    std::string error;
    EXPECT_FALSE(STVSystemInformation::responseStatusForURL("file:///etc/passwd",
                                                            std::chrono::seconds(30), &error));
    EXPECT_FALSE(error.empty());
}

TEST(STVSystemInformationTest, TheReportHasFourteenLinesAndNoFinalLineFeed) {
    STVSystemInformation::Sources sources;
    sources.email = "ida@stovari.test";
    sources.accountId = "account-7";
    sources.ioServer = "https://io.stovari.test";
    // Closed loopback ports make both site checks fail at once, without needing a network.
    sources.webSiteURL = panetesting::closedLoopbackURL();
    sources.secureWebSiteURL = panetesting::closedLoopbackURL();
    std::string report = STVSystemInformation(sources).allInformation();
    ASSERT_FALSE(report.empty());
    // Tested apart from the line count, because getline gives the same number of lines with or
    // without a final line feed.
    EXPECT_NE(report.back(), '\n');
    std::vector<std::string> lines;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 14u) << report;
    EXPECT_EQ(lines[1], "User: ida@stovari.test");
    EXPECT_EQ(lines[2], "Account Id: account-7");
    EXPECT_EQ(lines[9], "App Version: ");  // missing: the label alone
    EXPECT_EQ(lines[10], "IO Server: https://io.stovari.test");
    // Compares the beginning alone, leaving the wording of the connection error open.
    EXPECT_EQ(lines[12].rfind(sources.webSiteURL + " response status: Error: ", 0), 0u);
    const char* labels[] = {"Current Time: ",  "User: ",          "Account Id: ",
                            "Computer User: ", "Computer Name: ", "Processor: ",
                            "Memory: ",        "Startup Disk: ",  "OS: ",
                            "App Version: ",   "IO Server: ",     "Login Server: "};
    for (size_t i = 0; i < std::size(labels); ++i) {
        EXPECT_EQ(lines[i].rfind(labels[i], 0), 0u) << lines[i];
    }
}

}  // namespace
