/*
 * Exercises descriptor sources on a run loop: a source is added for some events and a mode, the
 * loop is run in a mode, and the run's result is compared with what the callback recorded. Pipes
 * and a socket pair supply the readiness. Most of the tests run on a fresh thread, so each gets a
 * run loop with no sources from other tests. The results tell the cases apart: handled means that
 * a callback ran, timed out that the mode had sources but none ready, and finished that the mode
 * had nothing left to wait for.
 */
#include "platform/FdSource.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "platform/RunLoop.h"
#include "platform/Thread.h"
#include "support/Waiting.h"

using namespace std::chrono_literals;
using platform::FdSource;
using platform::RunLoop;
using platform::Thread;
using Result = RunLoop::RunResult;
using testsupport::Flag;
using testsupport::runOnNewThread;

namespace {

// Both ends non-blocking; closed at the end of the test.
struct Pipe {
    int readEnd = -1;
    int writeEnd = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
        readEnd = fds[0];
        writeEnd = fds[1];
    }
    // An end set to -1 was already closed by the test and is skipped here, since its number may by
    // then belong to another descriptor.
    ~Pipe() {
        if (readEnd >= 0) close(readEnd);
        if (writeEnd >= 0) close(writeEnd);
    }
    void put() const { ASSERT_EQ(write(writeEnd, "x", 1), 1); }
    // Gives 1 when a byte was read, 0 at end of file and -1 when the pipe is empty, because the
    // read end never blocks.
    int take() const {
        char byte;
        return static_cast<int>(read(readEnd, &byte, 1));
    }
};

}  // namespace

TEST(FdSource, ReadableDescriptorRunsItsCallbackOnTheLoopThread) {
    Pipe pipe;
    Flag watching;
    std::vector<unsigned> events;
    Result result = Result::kFinished;
    auto thread = Thread::start("reader", [&] {
        auto& loop = RunLoop::current();
        auto source =
            FdSource::add(loop, pipe.readEnd, FdSource::kReadable, [&](int fd, unsigned e) {
                EXPECT_EQ(fd, pipe.readEnd);
                EXPECT_TRUE(loop.isCurrent());
                events.push_back(e);
                EXPECT_EQ(pipe.take(), 1);
            });
        // Raised only once the source is in place, so the byte is written to a pipe that is
        // already watched.
        watching.raise();
        result = loop.runMode(RunLoop::kDefaultMode, 1h);
        source->remove();
    });
    ASSERT_TRUE(watching.wait());
    pipe.put();
    // The thread writes the result and the events, so they are compared only after it has
    // finished.
    ASSERT_TRUE(thread->waitUntilFinished(testsupport::kHangLimit));
    EXPECT_EQ(result, Result::kHandledSource);
    EXPECT_EQ(events, std::vector<unsigned>{FdSource::kReadable});
}

TEST(FdSource, RunsOnlyInItsModeOrTheCommonModes) {
    struct Case {
        std::string_view scheduledFor;
        bool otherIsCommon;
        bool runsInOther;
    };
    // The loop is run in "Other" each time. For example, a source in the common modes stays silent
    // there until "Other" is made a common mode, and the run then times out with no calls.
    const Case cases[] = {
        {"Other", false, true},
        {RunLoop::kDefaultMode, false, false},
        {RunLoop::kCommonModes, false, false},
        {RunLoop::kCommonModes, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.scheduledFor) + (c.otherIsCommon ? " (common)" : ""));
        ASSERT_TRUE(runOnNewThread([&c] {
            Pipe pipe;
            pipe.put();
            auto& loop = RunLoop::current();
            // Without this the mode could be empty, and the run would end as finished at once
            // instead of timing out.
            loop.addEmptySource("Other");
            if (c.otherIsCommon) loop.addCommonMode("Other");
            int calls = 0;
            auto source = FdSource::add(
                loop, pipe.readEnd, FdSource::kReadable, [&](int, unsigned) { ++calls; },
                c.scheduledFor);
            // The byte is already in the pipe, so a source that belongs to this mode is ready at
            // once and the short limit is only used up by the silent cases.
            EXPECT_EQ(loop.runMode("Other", 5ms),
                      c.runsInOther ? Result::kHandledSource : Result::kTimedOut);
            EXPECT_EQ(calls, c.runsInOther ? 1 : 0);
            source->remove();
        }));
    }
}

TEST(FdSource, LevelTriggeredUntilReadAndSilentOnceRemoved) {
    ASSERT_TRUE(runOnNewThread([] {
        Pipe pipe;
        pipe.put();
        auto& loop = RunLoop::current();
        int calls = 0;
        auto source =
            FdSource::add(loop, pipe.readEnd, FdSource::kReadable, [&](int, unsigned) { ++calls; });
        EXPECT_EQ(loop.runMode(RunLoop::kDefaultMode, 1h), Result::kHandledSource);
        // The callback left the byte in the pipe, so the same byte makes the source ready a second
        // time.
        EXPECT_EQ(loop.runMode(RunLoop::kDefaultMode, 1h), Result::kHandledSource);
        EXPECT_EQ(calls, 2);
        EXPECT_EQ(pipe.take(), 1);
        EXPECT_EQ(loop.runMode(RunLoop::kDefaultMode, 5ms), Result::kTimedOut);
        // Ready data is put back before the removal, so that a source still being watched would
        // raise the count above 2.
        pipe.put();
        source->remove();
        EXPECT_FALSE(source->isValid());
        // Nothing is left in the mode, ready data or not.
        EXPECT_EQ(loop.runMode(RunLoop::kDefaultMode, 1h), Result::kFinished);
        EXPECT_EQ(calls, 2);
    }));
}

TEST(FdSource, WritableAndHangUpAreReported) {
    ASSERT_TRUE(runOnNewThread([] {
        Pipe pipe;
        auto& loop = RunLoop::current();
        unsigned got = 0;
        auto writer = FdSource::add(loop, pipe.writeEnd, FdSource::kWritable,
                                    [&](int, unsigned e) { got = e; });
        // An empty pipe has room, so its write end is ready without any preparation.
        EXPECT_EQ(loop.runMode(RunLoop::kDefaultMode, 1h), Result::kHandledSource);
        EXPECT_EQ(got, FdSource::kWritable);
        writer->remove();

        int readResult = -1;
        auto reader = FdSource::add(loop, pipe.readEnd, FdSource::kReadable, [&](int, unsigned e) {
            got = e;
            readResult = pipe.take();
        });
        // This was the only write end, so closing it hangs up the pipe. The callback is told of it
        // as readable, and its read then gives 0.
        close(pipe.writeEnd);
        // Keeps the destructor from closing the same number again.
        pipe.writeEnd = -1;
        EXPECT_EQ(loop.runMode(RunLoop::kDefaultMode, 1h), Result::kHandledSource);
        EXPECT_EQ(got, FdSource::kReadable);
        EXPECT_EQ(readResult, 0);  // end of file
        reader->remove();
    }));
}

TEST(FdSource, SourcesSharingADescriptorAreHandledTogether) {
    ASSERT_TRUE(runOnNewThread([] {
        int fds[2];
        // A socket is used because one descriptor must be readable and writable at once, which a
        // pipe end is not. The byte written to the other end makes fds[0] readable, and its own
        // sending side is still empty.
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
        ASSERT_EQ(write(fds[1], "x", 1), 1);
        auto& loop = RunLoop::current();
        std::vector<unsigned> got;
        auto reader = FdSource::add(loop, fds[0], FdSource::kReadable,
                                    [&](int, unsigned e) { got.push_back(e); });
        auto writer = FdSource::add(loop, fds[0], FdSource::kWritable,
                                    [&](int, unsigned e) { got.push_back(e); });
        EXPECT_EQ(loop.runMode(RunLoop::kDefaultMode, 1h), Result::kHandledSource);
        // One run serves both sources. Each callback gets just the event it asked for, and the
        // comparison also fixes the order, reader before writer.
        EXPECT_EQ(got, (std::vector<unsigned>{FdSource::kReadable, FdSource::kWritable}));
        // Removing one leaves the other watching the descriptor.
        writer->remove();
        got.clear();
        // The byte was never read, so the reader is ready again without another write.
        EXPECT_EQ(loop.runMode(RunLoop::kDefaultMode, 1h), Result::kHandledSource);
        EXPECT_EQ(got, std::vector<unsigned>{FdSource::kReadable});
        reader->remove();
        close(fds[0]);
        close(fds[1]);
    }));
}

TEST(FdSource, NoEventsPausesTheSource) {
    ASSERT_TRUE(runOnNewThread([] {
        Pipe pipe;
        pipe.put();
        auto& loop = RunLoop::current();
        int calls = 0;
        auto source =
            FdSource::add(loop, pipe.readEnd, FdSource::kReadable, [&](int, unsigned) { ++calls; });
        source->setEvents(0);
        // A paused source still keeps its mode waiting.
        EXPECT_EQ(loop.runMode(RunLoop::kDefaultMode, 5ms), Result::kTimedOut);
        EXPECT_EQ(calls, 0);
        // The byte written at the start is still unread, so asking for events again is enough to
        // make the source fire.
        source->setEvents(FdSource::kReadable);
        EXPECT_EQ(loop.runMode(RunLoop::kDefaultMode, 1h), Result::kHandledSource);
        EXPECT_EQ(calls, 1);
        source->remove();
    }));
}

TEST(FdSource, AddedOrRemovedFromAnotherThreadWhileTheLoopWaits) {
    Pipe pipe;
    Flag waiting;
    std::vector<Result> results;
    auto thread = Thread::start("waiter", [&] {
        auto& loop = RunLoop::current();
        // Keeps the mode from being empty, so the run waits for the source that the test thread
        // adds later.
        loop.addEmptySource("Other");
        waiting.raise();
        // The source arrives while this run waits; the loop must start watching it.
        results.push_back(loop.runMode("Other", 1h));
    });
    // The flag goes up just before the run begins, so the source may arrive slightly before the
    // wait or during it; the expected outcome is the same.
    ASSERT_TRUE(waiting.wait());
    int calls = 0;
    auto source = FdSource::add(
        *thread->runLoop(), pipe.readEnd, FdSource::kReadable,
        [&](int, unsigned) {
            ++calls;
            EXPECT_EQ(pipe.take(), 1);
        },
        "Other");
    pipe.put();
    ASSERT_TRUE(thread->waitUntilFinished(testsupport::kHangLimit));
    EXPECT_EQ(results, std::vector<Result>{Result::kHandledSource});
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(source->isValid()) << "the loop's end removes its sources";

    Flag watching;
    std::shared_ptr<FdSource> idle;
    // Starts as a value the test does not expect, so finished can only come from the run itself.
    Result result = Result::kTimedOut;
    auto second = Thread::start("idle", [&] {
        idle = FdSource::add(RunLoop::current(), pipe.readEnd, FdSource::kReadable,
                             [](int, unsigned) {});
        watching.raise();
        result = RunLoop::current().runMode(RunLoop::kDefaultMode, 1h);
    });
    ASSERT_TRUE(watching.wait());
    // The first callback emptied the pipe, so this source has nothing to report. Removing it takes
    // the last thing out of the mode, which ends the run long before its hour is up.
    idle->remove();
    ASSERT_TRUE(second->waitUntilFinished(testsupport::kHangLimit));
    EXPECT_EQ(result, Result::kFinished);
}
