/*
 * Carries the description of one stored file from a parsed reply to the receiver of the result. It
 * has no setters, so the values given at construction stay until the whole object is assigned
 * over.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "common/FileDate.h"

// One stored file as getFileList and getFileInfo describe it.
class STVFileInfoModel {
  public:
    using Date = FileDate::Date;

    // The texts are taken by value and moved into place, so passing temporaries costs no copy.
    STVFileInfoModel(std::optional<std::string> fileName, std::uint64_t fileSize,
                     std::optional<Date> fileModifyTime, std::optional<std::string> fileType,
                     std::optional<std::string> eTag)
        : fileName_(std::move(fileName)),
          fileSize_(fileSize),
          fileModifyTime_(fileModifyTime),
          fileType_(std::move(fileType)),
          eTag_(std::move(eTag)) {}

    const std::optional<std::string>& fileName() const { return fileName_; }
    // A plain number with no unset state, unlike the other four values.
    std::uint64_t fileSize() const { return fileSize_; }
    const std::optional<Date>& fileModifyTime() const { return fileModifyTime_; }
    const std::optional<std::string>& fileType() const { return fileType_; }
    const std::optional<std::string>& eTag() const { return eTag_; }

  private:
    // The text and date accessors return references to these members, which must not outlive the
    // model.
    std::optional<std::string> fileName_;
    std::uint64_t fileSize_;
    std::optional<Date> fileModifyTime_;
    std::optional<std::string> fileType_;
    std::optional<std::string> eTag_;
};
