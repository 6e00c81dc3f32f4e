#pragma once

#include <string>

#include "pane/Color.h"

// A text styled to look like a link: one colour, centred, in one face and size, optionally
// underlined. The address it stands for is not part of it; the caller handles the click.
struct LinkText {
    static constexpr const char* kFontName = "LucidaGrande";

    std::string text;
    Color color;
    float size = 0;  // points
    bool underline = false;
    bool centred = true;
    std::string font = kFontName;
};

// Underlined, not highlighted.
LinkText makeLinkWithSize(const std::string& text, float size);
LinkText makeLinkWithSize(const std::string& text, float size, bool underline,
                          bool highlighted = false);
// A highlighted link is dark blue, any other the desktop's link blue.
LinkText makeLinkWithURL(const std::string& text, const std::string& url, float size,
                         bool underline, bool highlighted = false);
LinkText makeLinkWithURL(const std::string& text, const std::string& url, float size,
                         bool underline, const Color& color);
