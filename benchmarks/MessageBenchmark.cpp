// Building and reading the messages that carry file data: a 1 MiB writeFile envelope (Base64
// out) and a 1 MiB readFile reply (Base64 in).
#include <benchmark/benchmark.h>

#include <chrono>

#include "agent/client/Base64.h"
#include "agent/client/STVFileModel.h"
#include "agent/client/STVReadFileRequest.h"
#include "agent/client/STVWriteFileRequest.h"

namespace {

Base64::Bytes megabyte() {
    Base64::Bytes data(1 << 20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + i / 7);
    return data;
}

struct Sink : STVRequestDelegate {
    std::size_t bytes = 0;
    void finishedWithObject(STVRequest&, std::any result) override {
        bytes += std::any_cast<STVFileModel>(result).data()->size();
    }
    void didFailWithErrorDescription(STVRequest&, const std::optional<std::string>&) override {}
};

void BM_WriteFileEnvelope(benchmark::State& state) {
    const Base64::Bytes data = megabyte();
    const auto now = std::chrono::system_clock::now();
    for (auto _ : state) {
        STVWriteFileRequest request("device-1", "/Users/jo/Pictures/holiday & more.jpg", now, data,
                                    std::string("etag-1"));
        auto http = request.URLRequest();
        benchmark::DoNotOptimize(http->body.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_WriteFileEnvelope)->Unit(benchmark::kMillisecond);

void BM_ReadFileReply(benchmark::State& state) {
    const std::string reply =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope "
        "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>"
        "<readFileResponse><data>" +
        Base64::base64Encoding(megabyte()) +
        "</data><eTag>etag-1</eTag></readFileResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    Sink sink;
    for (auto _ : state) {
        STVReadFileRequest request("device-1", "/Users/jo/Pictures/holiday.jpg");
        request.setDelegate(&sink);
        request.appendData(reply.data(), reply.size());
        request.parse();
    }
    benchmark::DoNotOptimize(sink.bytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_ReadFileReply)->Unit(benchmark::kMillisecond);

}  // namespace
