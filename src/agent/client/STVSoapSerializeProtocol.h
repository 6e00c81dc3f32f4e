#pragma once

#include <string>

// An object that writes itself into an envelope, such as a folder rule.
class STVSoapSerializeProtocol {
  public:
    virtual ~STVSoapSerializeProtocol() = default;
    virtual std::string toSoapWithTag(const std::string& tag) const = 0;
};
