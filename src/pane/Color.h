#pragma once

// A colour of the settings windows' texts, as components from 0 to 1; the windows turn it into
// their toolkit's colour.
struct Color {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;

    friend bool operator==(const Color&, const Color&) = default;
};

inline constexpr Color kBlackColor{0, 0, 0, 1};
inline constexpr Color kRedColor{1, 0, 0, 1};
// The desktop's usual colour of a link.
inline constexpr Color kLinkBlueColor{0, 0, 1, 1};
