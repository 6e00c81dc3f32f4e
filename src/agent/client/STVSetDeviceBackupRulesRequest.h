/*
 * Declares the request that sends a device's folder rules, built in full when constructed and
 * answered when its reply has been parsed.
 */
#pragma once

#include <memory>
#include <vector>

#include "agent/client/STVSOAPRequest.h"
#include "agent/client/STVSoapSerializeProtocol.h"

// setDeviceBackupRules: the folder rules of a device. Result: bool, from "success".
class STVSetDeviceBackupRulesRequest final : public STVSOAPRequest {
  public:
    using Rules = std::vector<std::shared_ptr<const STVSoapSerializeProtocol>>;

    STVSetDeviceBackupRulesRequest(const std::string& deviceId, const Rules& watchFolders);
    const char* className() const override { return "STVSetDeviceBackupRulesRequest"; }
    std::optional<platform::UrlRequest> URLRequest() override;

  private:
    void parserDidEndDocument() override;
    // Kept after construction for the failure log, which names the device; the message already
    // holds its own copy.
    std::string deviceId_;
};
