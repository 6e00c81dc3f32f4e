/*
 * Takes in URLs, checks them and carries out what they ask for. addRequest() appends to the queue
 * and asks the main queue for a pass; start() takes the front URL through parse(), which turns it
 * into a Request without side effects, and perform(), which acts on it. The action goes to the
 * agent's connection, a login object, the update tool or a posted notification. Closures posted to
 * the main queue share the `alive_` flag with the handler, and `lock_` guards the queue only while
 * it is read or changed, not while a request is performed.
 */
#include "tray/STVURLNotificationHandler.h"

#include <algorithm>
#include <cctype>

#include "common/STVLogger.h"
#include "common/STVUserDefaults.h"
#include "connector/IDaemonConnection.h"
#include "connector/STVMutableBandwidthOptions.h"
#include "pane/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/SystemPaths.h"

using Request = STVURLNotificationHandler::Request;

namespace {

constexpr int64_t kLargestPercentage = 100;
constexpr int64_t kLargestIdleChoice = 6;
constexpr size_t kLongestLocation = 64;
constexpr size_t kLongestFileName = 255;

void warn(const std::string& message) {
    STVLogger::defaultLogger().logWithLevel(STVLogLevelWarn, "", message, false);
}

// Empty pieces are kept: "a&&b" split at "&" gives "a", "" and "b", and an empty text gives one
// empty piece. The result therefore has at least one element, which lets soleValue() look at
// pieces[0] once it knows the size.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (;;) {
        size_t at = text.find(separator);
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        text.remove_prefix(at + 1);
    }
}

// An empty text fails. The cast to unsigned char is needed because std::isalnum is undefined for
// negative values, which a plain char can hold.
bool onlyOf(std::string_view text, std::string_view extra) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [extra](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || extra.find(c) != extra.npos;
    });
}

// A whole number from 0 to `largest`, written in plain digits.
std::optional<int64_t> boundedNumber(std::string_view text, int64_t largest) {
    // These tests keep std::stoll from throwing, both on text that is no number and on overflow.
    // Leading zeros count towards the length: "007" is read as 7, but "0100" is refused.
    if (text.empty() || text.size() > 3 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int64_t value = std::stoll(std::string(text));
    if (value > largest) return std::nullopt;
    return value;
}

// The action stays kNone, so perform() does nothing with a refused request and only the warning in
// start() remains. Callers pass a host from the known list, and a reason without the query's
// values.
Request refused(std::string host, std::string reason) {
    Request request;
    request.refusal = "The link stovari://" + host + " is refused: " + reason;
    return request;
}

// The second piece of the query split at "=", when the first is `key`.
std::optional<std::string_view> soleValue(const std::optional<std::string_view>& query,
                                          std::string_view key) {
    // The key must open the query, and whatever follows a second "=" is ignored: "file=a=b" gives
    // "a". Parameters are not split at "&", so "file=a&x=1" gives "a&x", which the character
    // checks in parse() then refuse.
    if (!query) return std::nullopt;
    auto pieces = split(*query, '=');
    if (pieces.size() < 2 || pieces[0] != key) return std::nullopt;
    return pieces[1];
}

// One bad value refuses the whole link, so no option is applied in part. Parts without "=" and
// unknown keys are skipped, and of a repeated key the last value counts: "active=50&x=1&active=60"
// sets only the active option, to 60.
Request setBandwidthRequest(const std::optional<std::string_view>& query) {
    Request request;
    request.action = Request::Action::kSetBandwidth;
    if (!query) return refused(STVURLNotificationHandler::kSetBandwidthHost, "it names no option");
    for (std::string_view part : split(*query, '&')) {
        size_t equals = part.find('=');
        if (equals == std::string_view::npos) continue;
        std::string_view key = part.substr(0, equals);
        std::string_view text = part.substr(equals + 1);
        // Points at the member of `request` that the key stands for, so that one check and one
        // assignment below serve the three options.
        std::optional<int64_t>* field = nullptr;
        int64_t largest = kLargestPercentage;
        if (key == STVURLNotificationHandler::kSetBandwitdhActiveParam) {
            field = &request.activeBandwidth;
        } else if (key == STVURLNotificationHandler::kSetBandwidthIdleParam) {
            field = &request.idleBandwidth;
        } else if (key == STVURLNotificationHandler::kSetBandwidthIdleMinutesParam) {
            field = &request.computerIdleFor;
            largest = kLargestIdleChoice;
        } else {
            continue;
        }
        auto value = boundedNumber(text, largest);
        if (!value) {
            return refused(
                STVURLNotificationHandler::kSetBandwidthHost,
                std::string(key) + " must be a whole number from 0 to " + std::to_string(largest));
        }
        *field = *value;
    }
    // Reached with nothing set when the query held only skipped parts, such as "x=1" or an empty
    // query.
    if (!request.activeBandwidth && !request.idleBandwidth && !request.computerIdleFor)
        return refused(STVURLNotificationHandler::kSetBandwidthHost, "it names no option");
    return request;
}

}  // namespace

// The views used here point into `url`; what the Request keeps is copied into strings, so it may
// outlive the URL.
Request STVURLNotificationHandler::parse(std::string_view url) {
    const std::string prefix = std::string(kStovariScheme) + "://";
    // Exact and case-sensitive: anything else is no link of ours.
    if (url.substr(0, prefix.size()) != prefix) return {};
    std::string_view rest = url.substr(prefix.size());
    size_t hostEnd = rest.find_first_of("/?#");
    std::string host(rest.substr(0, hostEnd));
    const char* known[] = {kCallbackHost,  kShowStatusHost, kSetBandwidthHost,
                           kAutoLoginHost, kAutoUpdateHost, kDismissMessageHost};
    // An unknown host is dropped before the length and character checks, so the refusals below,
    // which end up in the log, name only hosts from this list.
    if (std::find(std::begin(known), std::end(known), host) == std::end(known)) return {};
    if (url.size() > kLongestURL) return refused(host, "it is too long");
    if (std::any_of(url.begin(), url.end(), [](char c) {
            auto byte = static_cast<unsigned char>(c);
            // Spaces, control characters, DEL and bytes from 0x80 up are refused. Other text must
            // arrive percent-encoded, and it is not decoded here: the callback's query is passed
            // on as written.
            return byte <= ' ' || byte >= 0x7f;
        })) {
        return refused(host, "it holds characters that no link may hold");
    }
    std::string_view tail = hostEnd == std::string_view::npos ? "" : rest.substr(hostEnd);
    // The fragment is cut off before the "?" is looked for, so a "?" behind "#" starts no query:
    // "/a#b?c" leaves "/a". Without "#" the find gives npos and the whole tail is kept.
    tail = tail.substr(0, tail.find('#'));
    std::optional<std::string_view> query;
    if (size_t mark = tail.find('?'); mark != std::string_view::npos) query = tail.substr(mark + 1);

    Request request;
    if (host == kCallbackHost) {
        request.action = Request::Action::kCallback;
        request.query = std::string(query.value_or(""));
    } else if (host == kShowStatusHost) {
        request.action = Request::Action::kShowStatus;
    } else if (host == kSetBandwidthHost) {
        return setBandwidthRequest(query);
    } else if (host == kAutoLoginHost) {
        auto location = soleValue(query, kAutoLoginLocationParam);
        // A missing or differently named parameter drops the link silently, while a value that is
        // there but malformed is refused with a warning. The auto-update branch makes the same
        // distinction.
        if (!location) return {};
        if (location->size() > kLongestLocation || !onlyOf(*location, "_-"))
            return refused(host, "the location is not a plain word");
        request.action = Request::Action::kAutoLogin;
        request.location = std::string(*location);
    } else if (host == kAutoUpdateHost) {
        // autoUpdate() appends this name to the folder's address as it stands. "setup-2.1.run"
        // passes; "a/b", "a%2Fb" and "a..b" do not.
        auto file = soleValue(query, kAutoUpdateFileParam);
        if (!file) return {};
        // Only a file name of the download folder: nothing that climbs out of it.
        if (file->size() > kLongestFileName || !onlyOf(*file, "._-") ||
            file->find("..") != std::string_view::npos || *file == ".") {
            return refused(host, "the file is not a plain file name");
        }
        request.action = Request::Action::kAutoUpdate;
        request.fileName = std::string(*file);
    } else if (host == kDismissMessageHost) {
        request.action = Request::Action::kDismissMessage;
    }
    return request;
}

STVURLNotificationHandler::STVURLNotificationHandler(Environment environment)
    : environment_(std::move(environment)) {
    // The web site and the tool's path are settled once, here. An empty `downloadURL` stays empty
    // and is looked up at each update instead, so a changed setting counts from the next link on.
    if (environment_.webSiteURL.empty()) environment_.webSiteURL = STVAutoLogin::webSiteURLString();
    if (environment_.updateToolPath.empty())
        environment_.updateToolPath = platform::paths::productFolder() + "/" + kUpdateToolName;
}

// Closures still waiting in the main queue hold the flag through their own shared_ptr, so they can
// read it after the handler is gone and return without touching `this`. The flag is a plain bool:
// the destructor must run on the thread that runs the queue.
STVURLNotificationHandler::~STVURLNotificationHandler() {
    *alive_ = false;
}

void STVURLNotificationHandler::setDaemonConnection(
    std::shared_ptr<IDaemonConnection> connection, std::string notificationObject,
    std::shared_ptr<AgentNotificationCenter> notifications) {
    daemonConnection_ = std::move(connection);
    notificationObject_ = std::move(notificationObject);
    notifications_ = std::move(notifications);
}

void STVURLNotificationHandler::addRequest(const std::string& url) {
    if (url.empty()) return;
    {
        // Released before the closure is posted, because start() takes the same non-recursive
        // mutex.
        std::lock_guard lock(lock_);
        array_.push_back(url);
    }
    environment_.mainQueue->perform([this, alive = alive_] {
        if (*alive) start();
    });
}

void STVURLNotificationHandler::start() {
    std::string url;
    {
        std::lock_guard lock(lock_);
        if (array_.empty()) return;
        // Copied but left in the queue until it has been performed. The lock is not held
        // meanwhile, so an action that leads back to addRequest() does not deadlock.
        url = array_.front();
    }
    Request request = parse(url);
    if (!request.refusal.empty()) warn(request.refusal);
    perform(request);
    {
        std::lock_guard lock(lock_);
        // Removes by value, not just the front: with A, B, A queued, A is performed once and B
        // comes next.
        array_.erase(std::remove(array_.begin(), array_.end(), url), array_.end());
    }
    // Posted even when the queue is now empty: that pass ends at the empty check, and the chain
    // with it. Each addRequest() posts a pass too, so surplus passes are normal and end the same
    // way.
    environment_.mainQueue->perform([this, alive = alive_] {
        if (*alive) start();
    });
}

void STVURLNotificationHandler::perform(const Request& request) {
    switch (request.action) {
        case Request::Action::kCallback:
            if (daemonConnection_) daemonConnection_->performCallback(request.query);
            break;
        case Request::Action::kSetBandwidth:
            setBandwidth(request);
            break;
        case Request::Action::kAutoLogin:
            autoLogin(request.location);
            break;
        case Request::Action::kAutoUpdate:
            autoUpdate(request.fileName);
            break;
        case Request::Action::kDismissMessage:
            platform::NotificationCenter::defaultCenter().post(
                kRemoveNotificationWindowNotification, this);
            break;
        case Request::Action::kShowStatus:
        case Request::Action::kNone:
            break;
    }
}

void STVURLNotificationHandler::setBandwidth(const Request& request) {
    if (!daemonConnection_) return;
    // A link changes what it names and nothing else: without the agent's current options the
    // others cannot be kept, so nothing is changed.
    auto current = daemonConnection_->bandwidthOptions();
    if (!current) {
        warn("The bandwidth link is not applied: the agent's bandwidth options cannot be read");
        return;
    }
    // The edit starts from the values just read, so with "idle=80" the active bandwidth and the
    // idle time go back to the agent as they were.
    auto options = current->mutableCopy();
    if (request.activeBandwidth) options->setActiveBandwidth(*request.activeBandwidth);
    if (request.idleBandwidth) options->setIdleBandwidth(*request.idleBandwidth);
    if (request.computerIdleFor) options->setComputerIdleFor(*request.computerIdleFor);
    daemonConnection_->updateBandwidthOptions(options->copy());
}

void STVURLNotificationHandler::autoLogin(const std::string& location) {
    STVAutoLogin::Environment environment{environment_.mainQueue, environment_.openURL,
                                          environment_.webSiteURL};
    auto login = std::make_unique<STVAutoLogin>(location, daemonConnection_, notificationObject_,
                                                notifications_, environment);
    // The delegate is set and the object stored before run(), so that even a login that finishes
    // at once can report and be found for removal. The raw pointer is needed because the move
    // leaves `login` null.
    login->setDelegate(this);
    STVAutoLogin* running = login.get();
    autoLogins_.push_back(std::move(login));
    running->run();
}

void STVURLNotificationHandler::autoLoginDidFinish(STVAutoLogin& autoLogin) {
    // No second report of this login can reach the handler while its removal waits in the queue.
    // The closure uses `finished` only to compare addresses.
    autoLogin.setDelegate(nullptr);
    // Released once its report has returned: it may still be at work below this call.
    environment_.mainQueue->perform([this, alive = alive_, finished = &autoLogin] {
        if (!*alive) return;
        autoLogins_.erase(
            std::remove_if(autoLogins_.begin(), autoLogins_.end(),
                           [finished](const auto& login) { return login.get() == finished; }),
            autoLogins_.end());
    });
}

void STVURLNotificationHandler::autoUpdate(const std::string& fileName) {
    std::string base = environment_.downloadURL;
    if (base.empty()) {
        platform::Value setting =
            STVUserDefaults::standardUserDefaults().objectForKey(kDownloadURLKey);
        base = setting.asText() ? *setting.asText() : kDefaultDownloadURL;
    }
    // The updater fetches what it is given: never over a link that others could change.
    if (base.rfind("https://", 0) != 0 || base.back() != '/') {
        warn(std::string("The update is not started: the setting ") + kDownloadURLKey +
             " is no https address of a folder");
        return;
    }
    runUpdateToolWithURL(base + fileName);
}

void STVURLNotificationHandler::runUpdateToolWithURL(const std::string& url) {
    std::vector<std::string> argv{environment_.updateToolPath, kUpdateToolUrlKey, url,
                                  "-silentMode", "true"};
    // An unset `startProgram` counts as a failed start and gives the same warning.
    if (!environment_.startProgram || !environment_.startProgram(argv))
        warn("The update tool " + environment_.updateToolPath + " could not be started");
}
