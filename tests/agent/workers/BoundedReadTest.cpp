#include "agent/workers/BoundedRead.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Looks at files of which some do not answer (their file system holds them) until the test lets
// them go: which files were looked at while they were held.
struct HeldLooks {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<std::string> looked;
    bool letGo = false;
};

}  // namespace

// The looks at a run's files: one that does not answer holds none of the files behind it, which
// are looked at beside it, whatever number of held files stand before them.
TEST(BoundedRead, AHeldLookHoldsNoLookBehindIt) {
    const struct {
        const char* name;
        std::vector<std::string> held;
    } cases[] = {
        {"one held file before it", {"/Share/quiet-1"}},
        {"two held files before it", {"/Share/quiet-1", "/Share/quiet-2"}},
        {"three held files before it", {"/Share/quiet-1", "/Share/quiet-2", "/Share/quiet-3"}},
    };
    for (const auto& c : cases) {
        auto looks = std::make_shared<HeldLooks>();
        const std::set<std::string> held(c.held.begin(), c.held.end());
        auto files = c.held;
        files.push_back("/Share/healthy");
        bool healthyWhileHeld = false;
        std::thread tester([&] {
            std::unique_lock lock(looks->mutex);
            healthyWhileHeld = looks->changed.wait_for(lock, std::chrono::seconds(10), [&] {
                return looks->looked.count("/Share/healthy") > 0;
            });
            looks->letGo = true;
            looks->changed.notify_all();
        });
        const auto results = BoundedRead::ofEach(files, [looks, held](const std::string& file) {
            std::unique_lock lock(looks->mutex);
            looks->looked.insert(file);
            looks->changed.notify_all();
            if (held.count(file)) looks->changed.wait(lock, [&] { return looks->letGo; });
            return file;
        });
        tester.join();
        EXPECT_TRUE(healthyWhileHeld) << c.name;
        ASSERT_EQ(results.size(), files.size()) << c.name;
        for (std::size_t i = 0; i < files.size(); ++i)
            EXPECT_EQ(results[i], files[i]) << c.name << ": " << files[i];
    }
}
