#pragma once

#include <chrono>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>

#include "agent/client/STVRequest.h"

// A SOAP operation of the account or the storage service. The operation class builds its
// envelope when it is made; the reply is read element by element into the class's reply
// fields, and a fault becomes the failure's description.
class STVSOAPRequest : public STVRequest {
  public:
    // A request that has had no data for this long fails as timed out.
    static constexpr std::chrono::seconds kRequestTimeout{300};

    std::uint64_t length() const override;
    void parse() override;

    bool checkForFault() const { return faultcode_.has_value(); }
    const std::optional<std::string>& faultcode() const { return faultcode_; }
    void setFaultcode(const std::optional<std::string>& faultcode) { faultcode_ = faultcode; }
    const std::string& messageString() const { return messageString_; }
    void setMessageString(std::string messageString) { messageString_ = std::move(messageString); }
    const std::optional<std::string>& responseErrorDetail() const { return responseErrorDetail_; }

    // The endpoints and action bases, from the base URL settings.
    static std::string externalServer();  // account operations
    static std::string baseSoapActionForExternalServer();
    static std::string ioServer();  // storage operations
    static std::string baseSoapActionForIOServer();

    // One parameter element: its name without prefix and its content, already XML.
    struct Parameter {
        std::string name;
        std::string content;
    };
    enum class Service { Account, Storage };
    static std::string buildEnvelope(Service service, const std::string& operation,
                                     std::initializer_list<Parameter> parameters,
                                     const std::string& afterOperation = "");

  protected:
    STVSOAPRequest() = default;

    // Replies that carry file data: the envelope's room plus the data in Base64, line breaks
    // and all, for a known data length; `unknown` when the length is not known (or negative).
    static std::uint64_t maxReplyLengthForData(std::optional<std::int64_t> dataLength,
                                               std::uint64_t unknown);
    static constexpr std::uint64_t kLargeReplyLength = 256u << 20;

    platform::UrlRequest createRequestForAction(const std::string& action,
                                                const std::string& soapMessage,
                                                bool external) const;

    // True when the reply failed, which has then been reported; false when the operation
    // may report its result.
    bool checkForErrorAndProcess();

    // The escaped text for an envelope. A text the envelope cannot carry makes the request
    // refuse to be sent (logged once as a warning naming the operation).
    std::string text(const std::string& value, const char* operation);

    void addReplyField(const std::string& name) { replyFields_.emplace(name, std::nullopt); }
    const std::optional<std::string>& replyField(const std::string& name) const;
    void clearReplyField(const std::string& name) { replyFields_[name].reset(); }
    const std::string& currentString() const { return currentString_; }

    // Reader events. The default end of an element fills the reply fields; classes that read
    // lists take their item element and pass every other element on.
    virtual void didEndElement(const std::string& name);
    virtual void parserDidEndDocument() = 0;

  private:
    std::optional<std::string> faultcode_;
    std::optional<std::string> responseErrorDetail_;
    std::map<std::string, std::optional<std::string>> replyFields_;
    std::string currentString_;
    std::string messageString_;
    bool parseErrorHappened_ = false;
};
