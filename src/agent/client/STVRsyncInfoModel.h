#pragma once

#include <optional>
#include <string>

#include "agent/client/Base64.h"

// The rsync signature of a stored file (none when the reply held no valid data) and its tag.
class STVRsyncInfoModel {
  public:
    STVRsyncInfoModel(std::optional<Base64::Bytes> signature, std::optional<std::string> eTag)
        : signature_(std::move(signature)), eTag_(std::move(eTag)) {}
    const std::optional<Base64::Bytes>& signature() const { return signature_; }
    const std::optional<std::string>& eTag() const { return eTag_; }

  private:
    std::optional<Base64::Bytes> signature_;
    std::optional<std::string> eTag_;
};
