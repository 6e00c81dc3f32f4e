#pragma once

#include "agent/client/SOAP.h"
#include "agent/client/STVSOAPRequest.h"

// readRsyncHash: the rsync signature of the stored copy of a file. Result: STVRsyncInfoModel.
class STVReadRsyncHashRequest final : public STVSOAPRequest {
  public:
    STVReadRsyncHashRequest(const std::string& deviceId, const std::string& path,
                            std::optional<std::int64_t> fileSize,
                            std::optional<SOAP::Date> fileModifyTime);
    const char* className() const override { return "STVReadRsyncHashRequest"; }
    bool isSafeToRepeat() const override { return true; }
    bool isKeptInResponseCache() const override { return false; }
    std::optional<platform::UrlRequest> URLRequest() override;
    // A signature is well below its file's size.
    std::uint64_t maxReplyLength() const override {
        return maxReplyLengthForData(fileSize_, kLargeReplyLength);
    }

  private:
    std::optional<std::int64_t> fileSize_;
    void parserDidEndDocument() override;
};
