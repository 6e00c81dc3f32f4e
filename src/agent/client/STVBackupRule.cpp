/*
 * Writes a backup rule as XML, one line per tag or child element, with two small helpers for text
 * and flag values. The helpers do not escape, so callers must pass text that is already escaped.
 */
#include "agent/client/STVBackupRule.h"

#include "platform/XML.h"

namespace {

std::string element(const char* name, const std::string& value) {
    return std::string("<") + name + ">" + value + "</" + name + ">";
}

std::string element(const char* name, bool value) {
    // The explicit std::string matters: a bare character pointer converts to bool in preference to
    // std::string, so this overload would call itself without end.
    return element(name, std::string(value ? "true" : "false"));
}

}  // namespace

STVBackupRule::STVBackupRule(std::string fscrId) : fscrId_(std::move(fscrId)) {}

STVBackupRule::STVBackupRule(std::string fscrId, std::optional<std::string> backupRoot,
                             int64_t order, bool exclude)
    : fscrId_(std::move(fscrId)),
      backupRoot_(std::move(backupRoot)),
      order_(order),
      exclude_(exclude) {}

// Some fields feed several elements: a system rule writes isSystem true, system true and notSystem
// false. A missing root or filter is written as an element with empty content, not left out.
std::string STVBackupRule::toSoapWithTag(const std::string& tag) const {
    // Every text is escaped, the id too: it is read from a database file that other programs
    // can write.
    const std::string lines[] = {
        "<" + tag + ">",
        element(kFscrId, XML::stringByEscapingForXML(fscrId_)),
        element(kIsFscr, isFscr_),
        element(kIsSystem, isSystem_),
        element(kBackupRoot, XML::stringByEscapingForXML(backupRoot_.value_or(""))),
        element(kPathFilter, XML::stringByEscapingForXML(pathFilter_.value_or(""))),
        element(kHidden, hidden_),
        element(kNotHidden, !hidden_),
        element(kSystem, isSystem_),
        element(kNotSystem, !isSystem_),
        element(kOrder, std::to_string(order_)),
        element(kExclude, exclude_),
        std::string("<") + kFc + "/>",
        "</" + tag + ">",
    };
    std::string xml;
    for (const auto& line : lines) {
        // Puts line feeds between lines and none after the last.
        if (!xml.empty()) xml += "\n";
        xml += line;
    }
    return xml;
}
