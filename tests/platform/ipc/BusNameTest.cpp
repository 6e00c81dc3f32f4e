/*
 * Checks the mapping from port names to D-Bus names and back. A table fixes the exact spelling of
 * known cases, random names check that the mapping can be reversed and keeps names apart, and the
 * last tests cover names on either side that have no counterpart. Results are also held against a
 * separate validity check written here, so a mistake in the mapping cannot hide behind its own
 * inverse.
 */
#include "platform/ipc/BusName.h"

#include <gtest/gtest.h>

#include <random>
#include <set>

namespace {

using platform::ipc::busNameForPortName;
using platform::ipc::portNameForBusName;

// The bus's own rule for a name that is not a unique connection name.
bool isValidBusName(const std::string& name) {
    if (name.empty() || name.size() > 255) return false;
    std::size_t elements = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t end = name.find('.', start);
        // For the last element end is npos, and substr cuts the oversized count to the rest of the
        // string.
        std::string element = name.substr(start, end - start);
        if (element.empty()) return false;
        char first = element[0];
        // The cast matters because isalpha takes no negative values, which a plain char above 0x7F
        // may have.
        if (!std::isalpha(static_cast<unsigned char>(first)) && first != '_') return false;
        for (char c : element) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
        }
        ++elements;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return elements >= 2;
}

struct Escaping {
    std::string portName;
    std::string busName;
};

// The bus name is plain ASCII, fit for test names.
void PrintTo(const Escaping& escaping, std::ostream* out) {
    *out << escaping.busName;
}

class BusNameEscaping : public testing::TestWithParam<Escaping> {};

TEST_P(BusNameEscaping, GivesAValidNameThatLeadsBack) {
    const auto& [portName, expected] = GetParam();
    auto busName = busNameForPortName(portName);
    ASSERT_TRUE(busName);
    EXPECT_EQ(*busName, expected);
    EXPECT_TRUE(isValidBusName(*busName)) << *busName;
    EXPECT_EQ(portNameForBusName(*busName), portName);
}

constexpr const char* kPrefix = "com.Stovari.client.connection.";

// A byte that cannot stand where it is becomes _ and two uppercase hex digits: the leading digit
// of "29" is 0x32, which gives _329. A hyphen is kept inside an element but escaped at its start,
// an underscore is escaped because it marks an escape, and an empty element becomes a lone _.
INSTANTIATE_TEST_SUITE_P(
    UserNames, BusNameEscaping,
    testing::Values(
        Escaping{std::string(kPrefix) + "alice.0", std::string(kPrefix) + "alice._30"},
        Escaping{std::string(kPrefix) + "alice.29", std::string(kPrefix) + "alice._329"},
        Escaping{std::string(kPrefix) + "j.doe.7", std::string(kPrefix) + "j.doe._37"},
        Escaping{std::string(kPrefix) + "web-admin.7", std::string(kPrefix) + "web-admin._37"},
        Escaping{std::string(kPrefix) + "-x.7", std::string(kPrefix) + "_2Dx._37"},
        Escaping{std::string(kPrefix) + "2fa.7", std::string(kPrefix) + "_32fa._37"},
        Escaping{std::string(kPrefix) + "svc_backup.7", std::string(kPrefix) + "svc_5Fbackup._37"},
        Escaping{std::string(kPrefix) + "_svc.7", std::string(kPrefix) + "_5Fsvc._37"},
        Escaping{std::string(kPrefix) + "ann@corp.example.7",
                 std::string(kPrefix) + "ann_40corp.example._37"},
        Escaping{std::string(kPrefix) + "mary smith.7", std::string(kPrefix) + "mary_20smith._37"},
        Escaping{std::string(kPrefix) + "Jos\xC3\xA9.7", std::string(kPrefix) + "Jos_C3_A9._37"},
        Escaping{std::string(kPrefix) + "\xFF\x01.7", std::string(kPrefix) + "_FF_01._37"},
        Escaping{std::string(kPrefix) + "a..b.7", std::string(kPrefix) + "a._.b._37"},
        Escaping{std::string(kPrefix) + "trailing..7", std::string(kPrefix) + "trailing._._37"},
        Escaping{std::string(kPrefix) + "%u.7", std::string(kPrefix) + "_25u._37"}));

TEST(BusName, NamesThatLookAlikeStayApart) {
    // Each pair differs only where a careless escaping would merge them.
    const std::pair<std::string, std::string> pairs[] = {
        {"a.b_2Ec.0", "a.b.c.0"}, {"a.b_c.0", "a.b-c.0"}, {"a._.0", "a..0"},
        {"a.b.0", "a.b._30"},     {"a.B.0", "a.b.0"},     {"a._5F.0", "a._.0"},
    };
    for (const auto& [one, other] : pairs) {
        EXPECT_NE(busNameForPortName(one), busNameForPortName(other)) << one << " / " << other;
    }
}

TEST(BusName, AnyBytesGiveDistinctValidNames) {
    // A fixed seed gives the same names on each run, so a failure can be repeated.
    std::mt19937 random(20240611);
    std::set<std::string> portNames, busNames;
    for (int i = 0; i < 2000; ++i) {
        std::string user(random() % 12, '\0');
        for (char& c : user) {
            // Mostly the bytes that need care, sometimes anything.
            static const char kAwkward[] = "._-0123456789@ aZ";
            // About two draws in three come from the awkward set; the subtraction leaves out the
            // terminating zero byte.
            c = random() % 3 ? kAwkward[random() % (sizeof kAwkward - 1)]
                             : static_cast<char>(random() % 256);
        }
        std::string portName = std::string(kPrefix) + user + "." + std::to_string(random() % 30);
        auto busName = busNameForPortName(portName);
        ASSERT_TRUE(busName) << portName;
        ASSERT_TRUE(isValidBusName(*busName)) << *busName;
        ASSERT_EQ(portNameForBusName(*busName), portName);
        // The same port name can be drawn twice and then rightly gives the same bus name, so only
        // a new one must add a new bus name.
        if (portNames.insert(portName).second) {
            EXPECT_TRUE(busNames.insert(*busName).second) << "collision on " << *busName;
        }
    }
}

TEST(BusName, NamesTheBusCannotHoldHaveNone) {
    EXPECT_FALSE(busNameForPortName("single"));
    EXPECT_FALSE(busNameForPortName(""));
    // Each "@" takes three bytes once escaped.
    EXPECT_FALSE(busNameForPortName(std::string(kPrefix) + std::string(80, '@') + ".7"));
    // The prefix has 30 bytes and the ending becomes the 4 bytes ._37, so 60 signs give 30 + 180 +
    // 4 = 214 and fit in 255, while 80 give 274.
    EXPECT_TRUE(busNameForPortName(std::string(kPrefix) + std::string(60, '@') + ".7"));
}

TEST(BusName, OnlyTheEscapedSpellingLeadsBack) {
    // "_61" is "a" escaped although it needs no escaping; "_3" and "_ZZ" are no escapes at all.
    for (const char* busName : {"com.x._61", "com.x._3", "com.x._ZZ", "com.x._5f", "com.1x"}) {
        // _5f fails because the escape for an underscore is spelled _5F, and com.1x because a
        // leading digit must be escaped.
        EXPECT_FALSE(portNameForBusName(busName)) << busName;
    }
}

}  // namespace
