/*
 * Builds link-styled texts through a chain of overloads, each filling in one more choice, down to
 * the one that takes a Color.
 */
#include "pane/LinkText.h"

namespace {

constexpr Color kHighlightedLinkColor{0, 0, 0.5, 1};

}  // namespace

LinkText makeLinkWithSize(const std::string& text, float size) {
    // The third argument selects the longer overload; without it this would call itself.
    return makeLinkWithSize(text, size, true);
}

LinkText makeLinkWithSize(const std::string& text, float size, bool underline, bool highlighted) {
    return makeLinkWithURL(text, {}, size, underline, highlighted);
}

LinkText makeLinkWithURL(const std::string& text, const std::string& url, float size,
                         bool underline, bool highlighted) {
    // Passing a Color rather than a bool is what reaches the last overload.
    return makeLinkWithURL(text, url, size, underline,
                           highlighted ? kHighlightedLinkColor : kLinkBlueColor);
}

LinkText makeLinkWithURL(const std::string& text, const std::string&, float size, bool underline,
                         const Color& color) {
    return LinkText{text, color, size, underline};
}
