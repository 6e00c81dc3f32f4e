#pragma once

#include <vector>

#include "agent/client/STVDeviceInfo.h"
#include "agent/client/STVSOAPRequest.h"

// getDeviceList: the account's devices. Result: std::vector<STVDeviceInfo> in reply order.
class STVGetDeviceListRequest final : public STVSOAPRequest {
  public:
    STVGetDeviceListRequest();
    const char* className() const override { return "STVGetDeviceListRequest"; }
    bool isSafeToRepeat() const override { return true; }
    // Each send carries a fresh random seed, so no two sends of the message are equal.
    std::optional<platform::UrlRequest> URLRequest() override;

    const std::vector<STVDeviceInfo>& devices() const { return devices_; }

  private:
    void didEndElement(const std::string& name) override;
    void parserDidEndDocument() override;
    std::vector<STVDeviceInfo> devices_;
};
