#include "agent/client/STVSOAPRequest.h"

#include <pugixml.hpp>

#include <vector>

#include "agent/client/STVNetworkTool.h"
#include "common/STVLogger.h"
#include "platform/XML.h"

std::string STVSOAPRequest::externalServer() {
    return STVNetworkTool::tsmsServerURLString() + "/sms/v1/soap/external-v1_1.php";
}

std::string STVSOAPRequest::baseSoapActionForExternalServer() {
    return STVNetworkTool::tsmsServerURLString() + "/sms/v1_1";
}

std::string STVSOAPRequest::ioServer() {
    return STVNetworkTool::ioServerURLString() + "/io/v1/soap/io-v1_1.php";
}

std::string STVSOAPRequest::baseSoapActionForIOServer() {
    return STVNetworkTool::ioServerURLString() + "/io/v1_1";
}

std::string STVSOAPRequest::buildEnvelope(Service service, const std::string& operation,
                                          std::initializer_list<Parameter> parameters,
                                          const std::string& afterOperation) {
    std::string ns =
        service == Service::Account
            ? "http://" + STVNetworkTool::hostOfURL(STVNetworkTool::smsServerURLString()) +
                  "/sms/v1_1"
            : "http://" + STVNetworkTool::hostOfURL(STVNetworkTool::ioServerURLString()) +
                  "/io/v1_1";
    size_t size = 512;
    for (const auto& p : parameters) size += p.content.size() + 2 * p.name.size() + 16;
    std::string out;
    out.reserve(size + afterOperation.size());
    out +=
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<SOAP-ENV:Envelope"
        " xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
        " xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\""
        " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
        " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
        " xmlns:ns1=\"";
    out += XML::stringByEscapingForXML(ns);
    out += "\"><SOAP-ENV:Body><ns1:";
    out += operation;
    out += ">";
    for (const auto& p : parameters) {
        out += "<ns1:";
        out += p.name;
        out += ">";
        out += p.content;
        out += "</ns1:";
        out += p.name;
        out += ">";
    }
    out += "</ns1:";
    out += operation;
    out += ">";
    out += afterOperation;
    out += "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
    return out;
}

platform::UrlRequest STVSOAPRequest::createRequestForAction(const std::string& action,
                                                            const std::string& soapMessage,
                                                            bool external) const {
    std::string base = external ? baseSoapActionForExternalServer() : baseSoapActionForIOServer();
    platform::UrlRequest request;
    request.url = external ? externalServer() : ioServer();
    request.method = "POST";
    request.timeout = kRequestTimeout;
    request.headers = {
        {"Content-Type", "text/xml; charset=utf-8"},
        {"Soapaction", action.empty() ? base : base + "/" + action},
        {"Content-Length", std::to_string(soapMessage.size())},
        {"User-Agent", STVNetworkTool::userAgentHeaderValue()},
    };
    request.body = soapMessage;
    return bounded(std::move(request));
}

std::uint64_t STVSOAPRequest::maxReplyLengthForData(std::optional<std::int64_t> dataLength,
                                                    std::uint64_t unknown) {
    if (!dataLength || *dataLength <= 0) return unknown;
    return kMaxReplyLength + 2 * static_cast<std::uint64_t>(*dataLength);
}

std::uint64_t STVSOAPRequest::length() const {
    // UTF-16 code units: one per character, two for characters beyond the basic plane.
    std::uint64_t units = 0;
    for (unsigned char c : messageString_) {
        if ((c & 0xC0) != 0x80) ++units;
        if ((c & 0xF8) == 0xF0) ++units;
    }
    return units;
}

std::string STVSOAPRequest::text(const std::string& value, const char* operation) {
    if (!XML::isValidXMLText(value)) {
        std::string reason = std::string("The ") + operation + " message cannot carry the text \"" +
                             XML::printableText(value) +
                             "\": it is not valid UTF-8 or holds characters XML does not allow";
        if (!refusalReason())
            STVLogger::defaultLogger().logWithLevel(STVLogLevelWarn, "", reason, false);
        refuse(reason);
        return "";
    }
    return XML::stringByEscapingForXML(value);
}

const std::optional<std::string>& STVSOAPRequest::replyField(const std::string& name) const {
    static const std::optional<std::string> none;
    auto it = replyFields_.find(name);
    return it == replyFields_.end() ? none : it->second;
}

bool STVSOAPRequest::checkForErrorAndProcess() {
    if (parseErrorHappened_) return true;
    if (checkForFault()) {
        reportFailure(responseErrorDetail_);
        return true;
    }
    return false;
}

void STVSOAPRequest::didEndElement(const std::string& name) {
    if (faultcode_ && name == *faultcode_) {
        responseErrorDetail_ = currentString_;
        return;
    }
    if (name == "faultcode") {
        if (!faultcode_ || faultcode_->empty()) faultcode_ = currentString_;
        return;
    }
    auto it = replyFields_.find(name);
    if (it != replyFields_.end() && (!it->second || it->second->empty()))
        it->second = currentString_;
}

void STVSOAPRequest::parse() {
    pugi::xml_document document;
    // A NUL has no place in XML, and the reader takes one, written or as a reference, for the
    // end of its text. Such a character only cuts the field it stands in: it is handed on as a
    // reference that the reply's own unescaping below turns into the NUL, so that the field's
    // reader can refuse that text (a listing leaves the entry out) and the rest of the reply
    // is read as ever.
    const std::string& reply = responseData();
    std::string withoutNul;
    if (reply.find('\0') != std::string::npos) {
        withoutNul.reserve(reply.size() + 16);
        for (char c : reply) {
            if (c == '\0')
                withoutNul += "&#0;";
            else
                withoutNul += c;
        }
    }
    const std::string& readable = withoutNul.empty() ? reply : withoutNul;
    // Blank character data is kept, so a field's text arrives exactly as written.
    pugi::xml_parse_result result = document.load_buffer(
        readable.data(), readable.size(),
        (pugi::parse_default | pugi::parse_ws_pcdata) & ~pugi::parse_escapes, pugi::encoding_auto);
    if (!result) {
        parseErrorHappened_ = true;
        reportUnreadableReply(std::string(result.description()) + " (at byte " +
                              std::to_string(result.offset) + ")");
        return;
    }
    // A page that is no SOAP envelope, such as a proxy's or server's error page, is not a reply
    // with empty fields but a failure.
    std::string root = document.document_element().name();
    size_t colon = root.find(':');
    if ((colon == std::string::npos ? root : root.substr(colon + 1)) != "Envelope") {
        parseErrorHappened_ = true;
        reportUnreadableReply("The reply is not a SOAP envelope");
        return;
    }
    // The document is walked as the reader's events: each element's start empties the
    // current text, character data is appended, and its end hands the text on. The walk keeps
    // its own stack, so a deeply nested reply cannot exhaust the thread's.
    struct Frame {
        pugi::xml_node element;
        pugi::xml_node next;
    };
    std::vector<Frame> stack;
    auto enter = [&](pugi::xml_node element) {
        currentString_.clear();
        stack.push_back({element, element.first_child()});
    };
    for (pugi::xml_node top = document.first_child(); top; top = top.next_sibling()) {
        if (top.type() != pugi::node_element) continue;
        enter(top);
        while (!stack.empty()) {
            pugi::xml_node child = stack.back().next;
            if (!child) {
                std::string name = stack.back().element.name();
                stack.pop_back();
                didEndElement(name);
                continue;
            }
            stack.back().next = child.next_sibling();
            if (child.type() == pugi::node_pcdata)
                currentString_ += XML::stringByUnEscapingFromXML(child.value());
            else if (child.type() == pugi::node_cdata)
                currentString_ += child.value();
            else if (child.type() == pugi::node_element)
                enter(child);
        }
    }
    parserDidEndDocument();
}
