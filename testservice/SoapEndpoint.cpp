/*
 * Answers the SOAP calls of the account and file services from the shared ServiceState. A request
 * passes through handle in a fixed order: XML and envelope, namespace, operation, action header,
 * parameters, dates. Then the account endpoint, if there is one, may answer, and otherwise the
 * operation runs under the state's lock. Uploads span several calls: createTransaction opens one,
 * writeTransaction collects its data, and commitTransaction puts the result into the device's
 * files. Files and folders share one flat map keyed by full path, so the tree operations work on
 * path prefixes.
 */
#include "SoapEndpoint.h"

#include <pugixml.hpp>

#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <vector>

#include "AccountEndpoint.h"
#include "Base64Text.h"
#include "RsyncTools.h"
#include "ServiceDates.h"
#include "platform/XML.h"

namespace {

const char kEnvelopeNamespace[] = "http://schemas.xmlsoap.org/soap/envelope/";

// Guards the std::stoull calls below, which throw on text without digits. Empty text and a lone
// "-" are refused.
bool isDecimal(const std::string& text, bool allowSign = false) {
    if (text.empty()) return false;
    size_t i = allowSign && text[0] == '-' ? 1 : 0;
    if (i == text.size()) return false;
    for (; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

// Top-level paths and names without a slash both give "/", so repeated calls end there:
// "/a/b/c.txt" gives "/a/b", then "/a", then "/".
std::string parentOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// One row of the call table. The flag says which of the two services owns the operation, and the
// parameters stand in the order in which a request must send them.
struct Operation {
    bool account;
    std::vector<std::string> parameters;
};

// The single list of accepted calls: handle refuses a name that is not here, or one sent to the
// other service. A new operation needs a row here as well as its branch in handle.
const std::map<std::string, Operation>& operations() {
    static const std::map<std::string, Operation> table = {
        {"setDevice", {true, {"deviceId", "deviceName", "create", "deviceType"}}},
        {"getDeviceList", {true, {"foo"}}},
        {"removeDevice", {true, {"deviceId"}}},
        {"setDeviceBackupRules", {true, {"deviceId", "fscrList"}}},
        {"sendLog", {true, {"deviceId", "type", "message", "logDate", "clientVersion"}}},
        {"getAccountInfo", {true, {"foo"}}},
        {"autoLogin", {true, {"location"}}},
        {"writeFile", {false, {"deviceId", "path", "modifyTime", "data", "eTag"}}},
        {"readFile", {false, {"deviceId", "path", "offset", "length"}}},
        {"getFileList", {false, {"deviceId", "folderPath"}}},
        {"getFileInfo", {false, {"deviceId", "filePath"}}},
        {"createTransaction", {false, {"deviceId", "path", "modifyTime", "type", "eTag"}}},
        {"writeTransaction", {false, {"transactionId", "offset", "data"}}},
        {"commitTransaction", {false, {"transactionId"}}},
        {"deleteFile", {false, {"deviceId", "filePathList"}}},
        {"moveFile", {false, {"deviceId", "path", "newPath"}}},
        {"readRsyncHash", {false, {"deviceId", "path", "fileSize", "fileModifyTime"}}},
        {"createFolder", {false, {"deviceId", "path"}}},
        {"setFileSize", {false, {"deviceId", "path", "size", "eTag"}}},
        {"setFileModifyTime", {false, {"deviceId", "path", "fileModifyTime", "eTag"}}},
    };
    return table;
}

using Fields = std::vector<std::pair<std::string, std::string>>;  // name, text (unescaped)

// Field texts are escaped here, but extra goes in as it is, so a caller must pass finished XML
// whose texts are already escaped.
SoapEndpoint::Reply response(const std::string& operation, const Fields& fields,
                             const std::string& extra = "") {
    std::string body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"" +
        std::string(kEnvelopeNamespace) + "\"><SOAP-ENV:Body><" + operation + "Response>";
    for (const auto& [name, text] : fields)
        body += "<" + name + ">" + XML::stringByEscapingForXML(text) + "</" + name + ">";
    body += extra + "</" + operation + "Response></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    return {200, body};
}

// Gives the bare child elements without a wrapper: getFileInfo puts them straight into its
// response, while getFileList wraps each set in a fileInfo element.
std::string fileInfo(const std::string& path, const ServiceState::StoredFile& file) {
    return "<fileName>" + XML::stringByEscapingForXML(nameOf(path)) + "</fileName><fileSize>" +
           std::to_string(file.data.size()) + "</fileSize><fileModifyTime>" +
           XML::stringByEscapingForXML(file.modifyTime) + "</fileModifyTime><fileType>" +
           (file.folder ? "Folder" : "FILE") + "</fileType><eTag>" +
           XML::stringByEscapingForXML(file.eTag) + "</eTag>";
}

// Ensures an entry for each folder above path, but not for path itself or for "/". For
// "/a/b/c.txt" it makes "/a/b" and "/a". Folders that exist keep their date, and made ones have an
// empty eTag, on which createFolder relies.
void makeFolders(ServiceState::Device& device, const std::string& path) {
    for (std::string folder = parentOf(path); folder != "/"; folder = parentOf(folder)) {
        auto& entry = device.files[folder];
        entry.folder = true;
        if (entry.modifyTime.empty()) entry.modifyTime = ServiceDates::now();
    }
}

}  // namespace

// The description is the part that varies, and it goes into the detail element; code and string
// are the same for each fault. In handle, descriptions that start with "BadRequest" go out with
// status 400, and faults about stored data use the default status.
SoapEndpoint::Reply SoapEndpoint::fault(const std::string& description, int status) {
    return {status,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"" +
                std::string(kEnvelopeNamespace) +
                "\"><SOAP-ENV:Body><SOAP-ENV:Fault><faultcode>detail</faultcode>"
                "<faultstring>The operation failed</faultstring><detail>" +
                XML::stringByEscapingForXML(description) +
                "</detail></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>"};
}

// The text stops inside an open eTag element, so the reply has status 200 but its body is not
// well-formed XML.
SoapEndpoint::Reply SoapEndpoint::malformed(const std::string& operation) {
    return {200,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"" +
                std::string(kEnvelopeNamespace) + "\"><SOAP-ENV:Body><" + operation +
                "Response><eTag>cut off"};
}

// Finds the operation's name without validating the request. Broken XML, a missing body or a name
// without the "ns1:" prefix gives an empty string; pugixml's null nodes make the chained lookups
// harmless.
std::string SoapEndpoint::operationOf(const std::string& body) {
    pugi::xml_document document;
    if (!document.load_buffer(body.data(), body.size())) return "";
    pugi::xml_node operation = document.document_element().child("SOAP-ENV:Body").first_child();
    std::string name = operation.name();
    return name.rfind("ns1:", 0) == 0 ? name.substr(4) : "";
}

// The account flag selects the service being addressed, and with it the namespace, the action base
// and the permitted operations. Replies are built while the lock is held, so they can read state
// entries directly.
SoapEndpoint::Reply SoapEndpoint::handle(bool account, const std::string& clientId,
                                         const std::string& soapAction, const std::string& body) {
    pugi::xml_document document;
    // parse_ws_pcdata keeps text made of blanks alone, such as a data field of spaces, which the
    // default would drop. It also keeps the white space between elements, so the searches below
    // have to skip nodes that are not elements.
    pugi::xml_parse_result parsed =
        document.load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_ws_pcdata);
    if (!parsed) return fault(std::string("BadRequest: not XML: ") + parsed.description(), 400);
    pugi::xml_node envelope = document.document_element();
    if (std::string(envelope.name()) != "SOAP-ENV:Envelope" ||
        std::string(envelope.attribute("xmlns:SOAP-ENV").value()) != kEnvelopeNamespace)
        return fault("BadRequest: not a SOAP 1.1 envelope", 400);
    // The namespace is compared as a whole string, so host, path and version must match exactly.
    // For account calls its host is hosts_.sms, while the action header below is checked against
    // hosts_.tsms.
    std::string expectedNamespace =
        account ? "http://" + hosts_.sms + "/sms/v1_1" : "http://" + hosts_.io + "/io/v1_1";
    if (envelope.attribute("xmlns:ns1").value() != expectedNamespace)
        return fault("BadRequest: ns1 is not " + expectedNamespace, 400);
    pugi::xml_node bodyNode = envelope.child("SOAP-ENV:Body");
    pugi::xml_node operationNode =
        bodyNode.find_child([](pugi::xml_node n) { return n.type() == pugi::node_element; });
    std::string operation = std::string(operationNode.name()).substr(0, 4) == "ns1:"
                                ? std::string(operationNode.name()).substr(4)
                                : "";
    auto known = operations().find(operation);
    if (known == operations().end() || known->second.account != account)
        return fault("BadRequest: unknown operation " + std::string(operationNode.name()), 400);

    // The action header: the action base of the host the client was told, then the action.
    std::string base = account ? hosts_.tsms : hosts_.io;
    std::string path = account ? "/sms/v1_1" : "/io/v1_1";
    // sendLog is the exception whose action ends at the service path, without the operation's
    // name.
    std::string expectedTail = operation == "sendLog" ? path : path + "/" + operation;
    bool actionMatches = soapAction.rfind("https://" + base, 0) == 0 &&
                         soapAction.size() > expectedTail.size() &&
                         soapAction.compare(soapAction.size() - expectedTail.size(),
                                            expectedTail.size(), expectedTail) == 0;
    if (actionMatches) {
        std::string middle = soapAction.substr(
            8 + base.size(), soapAction.size() - 8 - base.size() - expectedTail.size());
        actionMatches = middle.empty() || (middle[0] == ':' && isDecimal(middle.substr(1)));
    }
    if (!actionMatches) return fault("BadRequest: Soapaction " + soapAction, 400);

    // Simple parameters are read as text from p. The nodes are kept as well because fscrList and
    // filePathList hold child elements that their text would not show. They stay usable as long as
    // document lives.
    std::map<std::string, pugi::xml_node> nodes;
    std::map<std::string, std::string> p;
    size_t index = 0;
    for (pugi::xml_node child : operationNode.children()) {
        if (child.type() != pugi::node_element) continue;
        const auto& expected = known->second.parameters;
        // Parameters must come in the table's order, without extras or repeats. For moveFile,
        // newPath sent before path fails at the first element; a list that merely ends early is
        // caught by the count after the loop.
        if (index >= expected.size() || std::string(child.name()) != "ns1:" + expected[index])
            return fault(
                "BadRequest: unexpected element " + std::string(child.name()) + " in " + operation,
                400);
        nodes[expected[index]] = child;
        p[expected[index]] = child.text().get();
        ++index;
    }
    if (index != known->second.parameters.size())
        return fault("BadRequest: missing elements in " + operation, 400);
    if (operation == "getDeviceList") {
        // The seed is a sibling that follows the operation element, not one of its parameters, and
        // has no prefix. It may be negative, and a missing one reads as empty text and is refused.
        pugi::xml_node seed = operationNode.next_sibling("seed");
        if (!isDecimal(seed.text().get(), true)) return fault("BadRequest: no seed", 400);
    }
    // Dates are kept as the instants they name, in UTC.
    for (const char* dateField : {"modifyTime", "logDate", "fileModifyTime"}) {
        // Testing with count keeps p from gaining empty entries for dates the operation does not
        // have. readRsyncHash alone may leave its date empty.
        if (!p.count(dateField) || (operation == "readRsyncHash" && p[dateField].empty())) continue;
        auto instant = ServiceDates::fromClientText(p[dateField]);
        if (!instant)
            return fault(std::string("BadRequest: ") + dateField + " is not a SOAP date", 400);
        p[dateField] = *instant;
    }

    // The account endpoint gets the checked parameters, with dates already in UTC, before the
    // state's lock is taken. If it returns an answer, that ends the call; otherwise the operation
    // is handled below.
    if (accounts_) {
        if (auto answer = accounts_->handleSoap(operation, clientId, p))
            return answer->fault ? fault(answer->description) : response(operation, answer->fields);
    }

    // Held until handle returns, because the references and pointers into devices, files and
    // transactions below are valid only while no other thread changes those maps.
    std::lock_guard<std::mutex> guard(state_.lock());
    // Clients of the same account get the same map here, so they see each other's devices. A first
    // call creates an empty one.
    auto& devices = state_.devices(clientId);

    if (operation == "setDevice") {
        std::string id = p["deviceId"];
        bool create = p["create"] == "true";
        if (!create && p["create"] != "false") return fault("BadRequest: create", 400);
        // An empty id with create gets a new one, such as "device-7". A given id is registered if
        // unknown; if known, it gets the new name and type but keeps its files and rules. Without
        // create, the id must exist already.
        if (id.empty()) {
            if (!create) return fault("DeviceNotFound");
            id = state_.newId("device-");
        } else if (!create && !devices.count(id)) {
            return fault("DeviceNotFound");
        }
        auto& device = devices[id];
        device.id = id;
        device.name = p["deviceName"];
        device.type = p["deviceType"];
        device.lastUpdate = ServiceDates::now();
        return response(operation, {{"deviceId", id}});
    }
    if (operation == "getDeviceList") {
        std::string list;
        for (const auto& [id, device] : devices) {
            // Folders add neither to the size nor to the count: one folder and two files of 3 and
            // 5 bytes give a size of 8 and a count of 2.
            std::uint64_t size = 0, count = 0;
            for (const auto& [filePath, file] : device.files)
                if (!file.folder) size += file.data.size(), ++count;
            // The stored date has whole seconds and no zone, so the fraction and the "Z" that
            // marks UTC are added here.
            list += "<deviceInfo><deviceId>" + XML::stringByEscapingForXML(id) +
                    "</deviceId><deviceName>" + XML::stringByEscapingForXML(device.name) +
                    "</deviceName><deviceType>" + XML::stringByEscapingForXML(device.type) +
                    "</deviceType><deviceLastUpdate>" + device.lastUpdate +
                    ".0000000Z</deviceLastUpdate><deviceSizeBytes>" + std::to_string(size) +
                    "</deviceSizeBytes><deviceFileCount>" + std::to_string(count) +
                    "</deviceFileCount></deviceInfo>";
        }
        return response(operation, {}, list);
    }
    if (operation == "sendLog") {
        state_.logReports().push_back({{"clientId", clientId},
                                       {"deviceId", p["deviceId"]},
                                       {"type", p["type"]},
                                       {"message", p["message"]},
                                       {"logDate", p["logDate"]},
                                       {"clientVersion", p["clientVersion"]}});
        return response(operation, {{"success", "true"}});
    }
    if (operation == "writeTransaction" || operation == "commitTransaction") {
        auto it = state_.transactions().find(p["transactionId"]);
        // A transaction belongs to the client id that opened it, not to the account, so another
        // client of the same account gets the same fault as for an unknown id.
        if (it == state_.transactions().end() || it->second.clientId != clientId)
            return fault("TransactionNotFound");
        ServiceState::Transaction& transaction = it->second;
        // Looked up again on each call, since the device may have been removed after the
        // transaction was opened.
        ServiceState::Device* device = state_.device(clientId, transaction.deviceId);
        if (!device) return fault(state_.missingDeviceFault(clientId, transaction.deviceId));
        if (operation == "writeTransaction") {
            auto data = Base64Text::decode(p["data"]);
            if (!isDecimal(p["offset"]) || !data) return fault("BadRequest: chunk", 400);
            size_t offset = std::stoull(p["offset"]);
            if (transaction.type == "SPARSE") {
                // Sparse chunks may arrive in any order and leave gaps. With 4 bytes held, a
                // 3-byte chunk at offset 6 grows the data to 9, and bytes 4 and 5 become zeros.
                // Data beyond the chunk stays.
                if (transaction.data.size() < offset + data->size())
                    transaction.data.resize(offset + data->size());
                transaction.data.replace(offset, data->size(), *data);
            } else {
                // A chunk continues the data or, sent again from an earlier offset (a client
                // that did not hear the answer), replaces what followed; a gap is refused.
                if (offset > transaction.data.size()) return fault("InvalidOffset");
                // With 10 bytes held, a 3-byte chunk at offset 6 leaves 9: the first 6 and the new
                // 3.
                transaction.data.resize(offset);
                transaction.data += *data;
            }
            long processingTime =
                state_.processingTimeMs().value_or(ServiceState::kDefaultProcessingTimeMs);
            return response(operation, {{"processingTime", std::to_string(processingTime)}});
        }
        auto& file = device->files[transaction.path];
        if (transaction.type == "RSYNC") {
            // The delta is applied to what the path holds at commit, not to a copy taken when the
            // transaction was opened. The result replaces the file only after the whole patch has
            // succeeded.
            auto patched = RsyncTools::patch(file.data, transaction.data);
            if (!patched) return fault("DeltaInvalid");
            file.data = *patched;
        } else {
            file.data = transaction.data;
        }
        file.folder = false;
        // A new eTag marks new contents. Writing, committing and resizing each issue one, while
        // moveFile carries the old one along.
        file.eTag = state_.newETag();
        file.modifyTime = transaction.modifyTime;
        // Adding folders to a std::map leaves existing references valid, so file can still be used
        // afterwards.
        makeFolders(*device, transaction.path);
        device->lastUpdate = ServiceDates::now();
        std::string eTag = file.eTag;
        // transaction refers into this entry, so it is erased after its last use. From then on the
        // id is unknown, and a second commit answers "TransactionNotFound".
        state_.transactions().erase(it);
        return response(operation, {{"eTag", eTag}});
    }

    // The remaining operations address one device of the client.
    ServiceState::Device* device = state_.device(clientId, p["deviceId"]);
    if (operation == "removeDevice") {
        if (!device) return fault("DeviceNotFound");
        // A device set to refuse gets a normal response with "success" false instead of a fault,
        // and stays registered.
        if (device->refusesRemoval) return response(operation, {{"success", "false"}});
        state_.removeDevice(clientId, p["deviceId"]);
        return response(operation, {{"success", "true"}});
    }
    if (!device) return fault(state_.missingDeviceFault(clientId, p["deviceId"]));
    auto& files = device->files;
    // Looks a path up without adding it, unlike files[...]. The pointer holds until that entry is
    // erased.
    auto existing = [&](const std::string& filePath) -> ServiceState::StoredFile* {
        auto it = files.find(filePath);
        return it == files.end() ? nullptr : &it->second;
    };

    if (operation == "setDeviceBackupRules") {
        std::string rules;
        // The parameter contains elements of its own name, and it is these inner ones that are
        // kept. They are printed without added indentation and joined, so several rules form one
        // string with no common root.
        for (pugi::xml_node rule : nodes["fscrList"].children("ns1:fscrList")) {
            // pugixml may deliver one node in several pieces, so write appends.
            struct Writer : pugi::xml_writer {
                std::string text;
                void write(const void* data, size_t size) override {
                    text.append(static_cast<const char*>(data), size);
                }
            } writer;
            rule.print(writer, "", pugi::format_raw);
            rules += writer.text;
        }
        device->rules = rules;
        return response(operation, {{"success", "true"}});
    }
    if (operation == "writeFile") {
        auto data = Base64Text::decode(p["data"]);
        if (!data) return fault("BadRequest: data", 400);
        // A new path gets a default entry, which is not a folder and therefore passes the next
        // check.
        auto& file = files[p["path"]];
        if (file.folder) return fault("IsAFolder");
        file.data = *data;
        file.eTag = state_.newETag();
        file.modifyTime = p["modifyTime"];
        makeFolders(*device, p["path"]);
        device->lastUpdate = ServiceDates::now();
        return response(operation, {{"eTag", file.eTag}});
    }
    if (operation == "readFile") {
        auto* file = existing(p["path"]);
        if (!file || file->folder) return fault("FileNotFound");
        if (!isDecimal(p["offset"]) || !isDecimal(p["length"]))
            return fault("BadRequest: range", 400);
        size_t offset = std::stoull(p["offset"]);
        size_t length = std::stoull(p["length"]);
        // A length of 0 means up to the end: of 10 bytes, offset 4 gives 6 bytes with length 0 and
        // 3 with length 3. An offset at or past the end gives empty data; without that test substr
        // would throw for one past it.
        std::string part = offset >= file->data.size()
                               ? ""
                               : file->data.substr(offset, length ? length : std::string::npos);
        return response(operation, {{"data", Base64Text::encode(part)}, {"eTag", file->eTag}});
    }
    if (operation == "getFileList") {
        std::string folder = p["folderPath"].empty() ? "/" : p["folderPath"];
        // The root has no entry of its own, so it can be listed even when the device is empty.
        if (folder != "/" && (!existing(folder) || !existing(folder)->folder))
            return fault("FileNotFound");
        std::string list;
        for (const auto& [filePath, file] : files)
            if (parentOf(filePath) == folder)
                list += "<fileInfo>" + fileInfo(filePath, file) + "</fileInfo>";
        return response(operation, {}, list);
    }
    if (operation == "getFileInfo") {
        auto* file = existing(p["filePath"]);
        if (!file) return fault("FileNotFound");
        return response(operation, {}, fileInfo(p["filePath"], *file));
    }
    if (operation == "createTransaction") {
        const std::string& type = p["type"];
        if (type != "RSYNC" && type != "FILE" && type != "SPARSE")
            return fault("BadRequest: type", 400);
        auto* file = existing(p["path"]);
        // A delta needs stored contents to build on, so RSYNC demands an existing file. The other
        // types may name a new path.
        if (type == "RSYNC" && (!file || file->folder)) return fault("FileNotFound");
        // SPARSE starts from a copy of the current contents, so ranges that no chunk touches keep
        // their bytes. The other types start empty. The stored file itself does not change before
        // the commit.
        ServiceState::Transaction transaction{
            clientId, p["deviceId"],   p["path"],
            type,     p["modifyTime"], type == "SPARSE" && file ? file->data : ""};
        std::string id = state_.newId("transaction-");
        state_.transactions()[id] = transaction;
        return response(operation, {{"transactionId", id}});
    }
    if (operation == "deleteFile") {
        std::vector<std::string> paths;
        // These inner elements carry no "ns1:" prefix, unlike the rules in setDeviceBackupRules.
        for (pugi::xml_node item : nodes["filePathList"].children("filePath"))
            paths.push_back(item.text().get());
        // Checks the whole list before erasing, so one unknown path leaves everything in place. It
        // also lets a list name both a folder and a file inside it, although the first erases the
        // second.
        for (const auto& filePath : paths)
            if (!existing(filePath)) return fault("FileNotFound");
        for (const auto& filePath : paths) {
            // The slash keeps neighbours apart: deleting "/a" takes "/a/b" along but leaves "/ab".
            std::string prefix = filePath + "/";
            for (auto it = files.begin(); it != files.end();)
                it = it->first == filePath || it->first.rfind(prefix, 0) == 0 ? files.erase(it)
                                                                              : std::next(it);
        }
        return response(operation, {{"success", "true"}});
    }
    if (operation == "moveFile") {
        const std::string& from = p["path"];
        const std::string& to = p["newPath"];
        if (!existing(from)) return fault("FileNotFound");
        // Entries are gathered here and put back after the loop. Inserted at once, a move of "/a"
        // to "/a/b" would create keys that match the prefix and could be moved again.
        std::map<std::string, ServiceState::StoredFile> moved;
        std::string prefix = from + "/";
        for (auto it = files.begin(); it != files.end();) {
            if (it->first == from || it->first.rfind(prefix, 0) == 0) {
                // Swaps the leading part of the path: from "/a" to "/b", "/a/x" becomes "/b/x",
                // and "/a" itself becomes "/b" because its rest is empty.
                moved[to + it->first.substr(from.size())] = it->second;
                it = files.erase(it);
            } else {
                ++it;
            }
        }
        // An entry already stored under a target path is overwritten.
        for (auto& [movedPath, file] : moved) files[movedPath] = file;
        makeFolders(*device, to);
        return response(operation, {{"success", "true"}});
    }
    if (operation == "readRsyncHash") {
        // The signature describes the stored contents, and the eTag sent with it names that same
        // version. The client's size and date are not compared.
        auto* file = existing(p["path"]);
        if (!file || file->folder) return fault("FileNotFound");
        auto signature = RsyncTools::signature(file->data);
        if (!signature) return fault("SignatureFailed");
        return response(operation,
                        {{"signature", Base64Text::encode(*signature)}, {"eTag", file->eTag}});
    }
    if (operation == "createFolder") {
        auto& folder = files[p["path"]];
        // The lookup above adds a missing path, so a new entry is told from a stored file by its
        // empty eTag. An existing folder passes and keeps its date.
        if (!folder.folder && !folder.eTag.empty()) return fault("FileExists");
        folder.folder = true;
        if (folder.modifyTime.empty()) folder.modifyTime = ServiceDates::now();
        makeFolders(*device, p["path"]);
        return response(operation, {{"success", "true"}});
    }
    if (operation == "setFileSize") {
        auto* file = existing(p["path"]);
        if (!file || file->folder) return fault("FileNotFound");
        // The client must name the version it knows; if the contents have changed since, their
        // eTag differs and nothing is resized.
        if (file->eTag != p["eTag"]) return fault("ETagMismatch");
        if (!isDecimal(p["size"])) return fault("BadRequest: size", 400);
        // Shrinking cuts off the end and growing appends zero bytes: 5 bytes set to size 8 gain
        // three zeros.
        file->data.resize(std::stoull(p["size"]));
        file->eTag = state_.newETag();
        return response(operation, {{"eTag", file->eTag}});
    }
    // setFileModifyTime
    if (auto* file = existing(p["path"])) file->modifyTime = p["fileModifyTime"];
    return response(operation, {});
}
