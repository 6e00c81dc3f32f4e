#pragma once

#include <string>

// The string type's XML group: the texts of outgoing envelopes.
namespace XML {

// The five characters & < > " ' become their predefined entity references; tab, line feed and
// carriage return, which a reader would normalise, become character references. A reader then
// reads exactly the text that was written.
std::string stringByEscapingForXML(const std::string& text);

// Reverses the five references and numeric character references.
std::string stringByUnEscapingFromXML(const std::string& text);

// True when the text is valid UTF-8 and every character may stand in an XML 1.0 document.
// File names on Linux are bytes; a name that fails this cannot travel in an envelope.
bool isValidXMLText(const std::string& text);

// The text with every invalid byte sequence and every character XML does not allow replaced
// by U+FFFD, for texts where a readable approximation beats refusing to send.
std::string stringByReplacingInvalidCharacters(const std::string& text);

// The text with every byte that cannot be shown as it is written as \xNN, for log lines
// about texts that failed isValidXMLText.
std::string printableText(const std::string& text);

}  // namespace XML
