#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/FileDate.h"
#include "common/VolumePath.h"
#include "connector/STVError.h"

class STVClient;
class STVFileInfoModel;
class STVService;

// What the service holds of a device below some folders: each folder is listed with
// getFileList, one after another, and every folder found in it is listed in turn. A folder the
// service does not hold ("FileNotFound") holds nothing; the first other failure ends the walk.
// Entries whose names name no item (empty, "." or "..", a "/") are left out.
//
// Threads: begun on any thread; `done` runs once, on the service's run loop (or at once, when
// the first request is refused). The walk keeps itself alive until then.
class ServiceListing : public std::enable_shared_from_this<ServiceListing> {
  public:
    struct Item {
        bool folder = false;
        std::uint64_t size = 0;
        // To the second, as the service answers.
        std::optional<FileDate::Date> modified;
    };
    // By place on the volume; the folders listed are not among them.
    using Items = std::map<VolumePath, Item>;
    using Done = std::function<void(std::optional<Items> items, std::optional<STVError> error)>;

    static void list(STVService& service, std::shared_ptr<STVClient> client, std::string deviceId,
                     const std::vector<VolumePath>& folders, Done done);

  private:
    ServiceListing(STVService& service, std::shared_ptr<STVClient> client, std::string deviceId,
                   Done done);
    void next();
    void listed(const VolumePath& folder, const std::vector<STVFileInfoModel>& files);
    void failed(const STVError& error);

    STVService& service_;
    std::shared_ptr<STVClient> client_;
    std::string deviceId_;
    Done done_;
    std::deque<VolumePath> folders_;
    Items items_;
};
