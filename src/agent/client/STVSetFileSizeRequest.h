#pragma once

#include "agent/client/STVSOAPRequest.h"

// setFileSize: cuts or extends a stored file. Result: the new eTag
// (std::optional<std::string>).
class STVSetFileSizeRequest final : public STVSOAPRequest {
  public:
    STVSetFileSizeRequest(const std::string& device, const std::string& path, std::int64_t newSize,
                          const std::string& checkTag);
    const char* className() const override { return "STVSetFileSizeRequest"; }
    std::optional<platform::UrlRequest> URLRequest() override;

  private:
    void parserDidEndDocument() override;
};
