#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Value.h"

// A message of the service: a page to show in a web window of a given size. It travels
// between programs as its dictionary form (serializeToDictionary / messageWithDictionary),
// whose values are texts, data and numbers only.
class STVServerMessage {
  public:
    static constexpr const char* kTitleKey = "title";
    static constexpr const char* kURLKey = "url";
    static constexpr const char* kHTMLKey = "html";
    static constexpr const char* kWindowPositioningKey = "windowPositioning";
    static constexpr const char* kWindowWidthKey = "windowWidth";
    static constexpr const char* kWindowHeightKey = "windowHeight";
    static constexpr const char* kMaxIdleSecondsKey = "maxIdleSeconds";

    // Sizes 0, everything else unset.
    STVServerMessage() = default;

    // Never fails: entries of the wrong kind (a JSON null among them) read as absent, absent
    // numbers as 0, and anything but a dictionary gives the empty message.
    static STVServerMessage messageWithDictionary(const platform::Value& dictionary);
    // Title as read, the numbers always, the rest when set.
    platform::Value serializeToDictionary() const;

    // The smaller form: the stored title and URL when set and the idle seconds. Nothing when
    // `dictionary` is not a dictionary.
    static std::optional<STVServerMessage> fromDictionary(const platform::Value& dictionary);
    platform::Value dictionaryRepresentation() const;

    // A URL text made fit to parse: characters that a URL may not hold are percent-escaped as
    // UTF-8, while existing escapes and every character a URL may hold stay as they are, so a
    // URL that parses comes back unchanged and a second pass changes nothing. Nothing for an
    // empty text or one that cannot be a URL (a malformed scheme).
    static std::optional<std::string> urlFromText(std::string_view text);

    // "Stovari" while no title is set.
    std::string title() const;
    void setTitle(std::optional<std::string> title) { title_ = std::move(title); }
    const std::optional<std::string>& url() const { return url_; }
    // Stores urlFromText of the text; nothing or a text that cannot be a URL clears it.
    void setUrl(const std::optional<std::string>& url);
    uint64_t maxIdleSeconds() const { return maxIdleSeconds_; }
    void setMaxIdleSeconds(uint64_t seconds) { maxIdleSeconds_ = seconds; }
    const std::optional<platform::Value::Bytes>& html() const { return html_; }
    void setHtml(std::optional<platform::Value::Bytes> html) { html_ = std::move(html); }
    uint64_t windowWidth() const { return windowWidth_; }
    void setWindowWidth(uint64_t width) { windowWidth_ = width; }
    uint64_t windowHeight() const { return windowHeight_; }
    void setWindowHeight(uint64_t height) { windowHeight_ = height; }
    const std::optional<std::string>& windowPositioning() const { return windowPositioning_; }
    void setWindowPositioning(std::optional<std::string> positioning) {
        windowPositioning_ = std::move(positioning);
    }

  private:
    std::optional<std::string> title_;
    std::optional<std::string> url_;
    uint64_t maxIdleSeconds_ = 0;
    std::optional<platform::Value::Bytes> html_;
    uint64_t windowWidth_ = 0;
    uint64_t windowHeight_ = 0;
    std::optional<std::string> windowPositioning_;
};
