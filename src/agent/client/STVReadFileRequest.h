#pragma once

#include "agent/client/STVSOAPRequest.h"

// readFile: a range of a stored file (offset 0 and length 0 for the whole file). Result:
// STVFileModel.
class STVReadFileRequest final : public STVSOAPRequest {
  public:
    STVReadFileRequest(const std::string& deviceId, const std::string& path,
                       std::int64_t offset = 0, std::int64_t length = 0);
    const char* className() const override { return "STVReadFileRequest"; }
    bool isSafeToRepeat() const override { return true; }
    std::optional<platform::UrlRequest> URLRequest() override;
    // The range asked for; a whole file is read up to 1 GiB.
    std::uint64_t maxReplyLength() const override {
        return maxReplyLengthForData(length_, 1u << 30);
    }

  private:
    std::int64_t length_;
    void parserDidEndDocument() override;
};
