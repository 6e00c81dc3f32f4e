#pragma once

#include <any>
#include <optional>
#include <string>

class STVRequest;

// What a request reports once its reply has been read: exactly one of the two, once.
class STVRequestDelegate {
  public:
    virtual ~STVRequestDelegate() = default;
    virtual void finishedWithObject(STVRequest& request, std::any result) = 0;
    virtual void didFailWithErrorDescription(STVRequest& request,
                                             const std::optional<std::string>& description) = 0;
};
