#pragma once

#include <string>

// A value that writes itself with the agent's JSON writer (see JSON.h).
class IJSONSerializable {
  public:
    virtual ~IJSONSerializable() = default;
    // The JSON text as UTF-8 bytes.
    virtual std::string serializeToJSON() const = 0;
};
