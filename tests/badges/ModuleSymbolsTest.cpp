// The extension runs inside the file manager beside other extensions: any other symbol it
// exported (a weak copy of a library template, a class's type information) could be bound to,
// or bind, another module's copy of the same name.

#include <gtest/gtest.h>
#include <stdio.h>

#include <set>
#include <string>

TEST(BadgesModule, ExportsOnlyItsThreeEntryPoints) {
#ifndef STOVARI_BADGES_MODULE
    GTEST_SKIP() << "the file manager's extension was not built (no libnautilus-extension-dev)";
#else
    FILE* out =
        popen("nm -D --defined-only --format=just-symbols '" STOVARI_BADGES_MODULE "'", "r");
    ASSERT_NE(out, nullptr);
    std::set<std::string> symbols;
    char line[4096];
    while (fgets(line, sizeof line, out) != nullptr) {
        std::string symbol(line);
        while (!symbol.empty() && (symbol.back() == '\n' || symbol.back() == ' '))
            symbol.pop_back();
        if (!symbol.empty()) symbols.insert(symbol);
    }
    ASSERT_EQ(pclose(out), 0);
    EXPECT_EQ(symbols,
              (std::set<std::string>{"nautilus_module_initialize", "nautilus_module_list_types",
                                     "nautilus_module_shutdown"}));
#endif
}
