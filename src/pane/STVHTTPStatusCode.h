#pragma once

#include <cstdint>
#include <string>

// An HTTP status code with its reason phrase, for the system report.
class STVHTTPStatusCode {
  public:
    explicit STVHTTPStatusCode(int32_t code) : code_(code) {}

    int32_t code() const { return code_; }
    std::string codeToString() const { return std::to_string(code_); }
    // The phrase of HTTP/1.1 and its registered extensions, and of a few codes outside the
    // standards that servers send; "Unknown" for every other code.
    std::string codePhrase() const;
    // "200 OK".
    std::string description() const { return codeToString() + " " + codePhrase(); }

  private:
    int32_t code_;
};
