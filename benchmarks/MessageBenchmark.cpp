// Building and reading the messages that carry file data: a 1 MiB writeFile envelope (Base64
// out) and a 1 MiB readFile reply (Base64 in), each beside the Base64 coding of the data alone.
#include <benchmark/benchmark.h>

#include <chrono>

#include "BenchmarkFigures.h"
#include "agent/client/Base64.h"
#include "agent/client/STVFileModel.h"
#include "agent/client/STVReadFileRequest.h"
#include "agent/client/STVWriteFileRequest.h"

namespace {

// Times Base64 coding of 1 MiB in each direction, then the two messages that carry such data, so
// that the cost of the message around the coding shows. The plain coders record baselines under a
// text that the message benchmarks repeat exactly to name what they are compared with. All four
// start from the same bytes, made by a fixed formula cut to eight bits: index 10 gives 310 + 1 =
// 311, stored as 55. Inputs are prepared outside the timed loops.
Base64::Bytes megabyte() {
    Base64::Bytes data(1 << 20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + i / 7);
    return data;
}

// Adds up the decoded sizes, so that each parsed result is really used. A result of another type
// makes any_cast throw; a reported failure adds nothing.
struct Sink : STVRequestDelegate {
    std::size_t bytes = 0;
    void finishedWithObject(STVRequest&, std::any result) override {
        bytes += std::any_cast<STVFileModel>(result).data()->size();
    }
    void didFailWithErrorDescription(STVRequest&, const std::optional<std::string>&) override {}
};

// Base64 turns every 3 bytes into 4 characters, so the data alone takes 1,398,104 characters
// before any line breaks.
std::string replyText() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope "
           "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>"
           "<readFileResponse><data>" +
           Base64::base64Encoding(megabyte()) +
           "</data><eTag>etag-1</eTag></readFileResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

void BM_Base64Encode(benchmark::State& state) {
    const Base64::Bytes data = megabyte();
    for (auto _ : state) benchmark::DoNotOptimize(Base64::base64Encoding(data));
    figures::baseline(state, "1 MiB to Base64");
}
BENCHMARK(BM_Base64Encode)->Unit(benchmark::kMillisecond);

void BM_Base64Decode(benchmark::State& state) {
    const std::string text = Base64::base64Encoding(megabyte());
    for (auto _ : state) benchmark::DoNotOptimize(Base64::dataWithBase64EncodedString(text));
    figures::baseline(state, "1 MiB from Base64");
}
BENCHMARK(BM_Base64Decode)->Unit(benchmark::kMillisecond);

void BM_WriteFileEnvelope(benchmark::State& state) {
    const Base64::Bytes data = megabyte();
    const auto now = FileDate::now();
    for (auto _ : state) {
        // Built anew each time, so construction is timed along with the envelope. The "&" in the
        // path cannot stand unescaped in XML text.
        STVWriteFileRequest request("device-1", "/Users/jo/Pictures/holiday & more.jpg", now, data,
                                    std::string("etag-1"));
        auto http = request.URLRequest();
        benchmark::DoNotOptimize(http->body.data());
    }
    // Counts the raw 1 MiB per iteration, not the longer Base64 text.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
    figures::timeAgainst(state, "writeFile envelope of 1 MiB", "1 MiB to Base64");
}
BENCHMARK(BM_WriteFileEnvelope)->Unit(benchmark::kMillisecond);

void BM_ReadFileReply(benchmark::State& state) {
    const std::string reply = replyText();
    Sink sink;
    for (auto _ : state) {
        // A new request for each pass, so that each parse starts with one reply alone. The sink is
        // declared outside the loop and outlives them all.
        STVReadFileRequest request("device-1", "/Users/jo/Pictures/holiday.jpg");
        request.setDelegate(&sink);
        request.appendData(reply.data(), reply.size());
        request.parse();
    }
    benchmark::DoNotOptimize(sink.bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
    figures::timeAgainst(state, "readFile reply of 1 MiB", "1 MiB from Base64");
}
BENCHMARK(BM_ReadFileReply)->Unit(benchmark::kMillisecond);

}  // namespace
