#pragma once

#include "agent/client/STVFileInfoModel.h"
#include "agent/client/STVSOAPRequest.h"

#include <vector>

// getFileList: the files of a stored folder. Result: std::vector<STVFileInfoModel> in reply
// order.
class STVGetFileListRequest final : public STVSOAPRequest {
  public:
    STVGetFileListRequest(const std::string& deviceId, const std::string& folderPath);
    const char* className() const override { return "STVGetFileListRequest"; }
    bool isSafeToRepeat() const override { return true; }
    std::optional<platform::UrlRequest> URLRequest() override;
    // A folder may hold very many files.
    std::uint64_t maxReplyLength() const override { return kLargeReplyLength; }
    const std::vector<STVFileInfoModel>& files() const { return files_; }

  private:
    void didEndElement(const std::string& name) override;
    std::vector<STVFileInfoModel> files_;
    void parserDidEndDocument() override;
};
