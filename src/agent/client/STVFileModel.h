#pragma once

#include <optional>
#include <string>

#include "agent/client/Base64.h"

// A stored file's bytes (none when the reply held no valid data) and its version tag.
class STVFileModel {
  public:
    STVFileModel(std::optional<Base64::Bytes> data, std::optional<std::string> eTag)
        : data_(std::move(data)), eTag_(std::move(eTag)) {}
    const std::optional<Base64::Bytes>& data() const { return data_; }
    const std::optional<std::string>& eTag() const { return eTag_; }

  private:
    std::optional<Base64::Bytes> data_;
    std::optional<std::string> eTag_;
};
