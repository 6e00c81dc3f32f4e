#include "agent/database/JournalNotices.h"

#include <gtest/gtest.h>

#include <functional>

#include "DeviceDatabaseFixture.h"
#include "agent/database/STVDBEventJournalTableHandler.h"
#include "agent/database/STVDatabaseTransaction.h"
#include "agent/database/STVEventJournalEntry.h"

using database_fixture::DeviceDatabaseTest;

namespace {

class JournalNoticesTest : public DeviceDatabaseTest {
  protected:
    void SetUp() override {
        DeviceDatabaseTest::SetUp();
        auto root = addRoot();
        folder_ = add(root, "folder", true);
        file_ = add(folder_, "a.txt", false, 10);
        journal_ = connection_->eventJournalHandler();
        journal_->setClock(clock_);
        connection_->setJournalNotices(notices_);
        writeUploaded();
    }

    // The row an upload was handed out with.
    void writeUploaded() {
        auto uploaded = entry(kEventTypeChanged);
        ASSERT_TRUE(journal_->addEventJournalEntry(uploaded));
        uploadedId_ = *uploaded.eventJournalId();
    }

    STVEventJournalEntry entry(const char* type) const {
        STVEventJournalEntry e;
        e.setEventType(type);
        e.setEventDate(now());
        e.setFileId(file_->file_id());
        e.setPath("/folder/a.txt");
        return e;
    }
    void write(const char* type) {
        auto e = entry(type);
        ASSERT_TRUE(journal_->addEventJournalEntry(e));
    }
    STVDatabaseWrapper& database() { return *connection_->databaseHandler(); }

    std::shared_ptr<JournalNotices> notices_ = JournalNotices::create();
    std::shared_ptr<STVDrivenFile> folder_;
    std::shared_ptr<STVDrivenFile> file_;
    STVDBEventJournalTableHandler* journal_ = nullptr;
    std::string uploadedId_;
    std::shared_ptr<const JournalNotices::Watch> watch_;
};

// A watch hears of its row's removal and of a newer "Changed" row of its file only once the
// commit that made them has stored them: a change rolled back, alone or with the transaction
// around its savepoint, is never heard of, as an upload stopped for it would lose the change.
TEST_F(JournalNoticesTest, AWatchHearsOnlyOfWhatACommitStored) {
    const struct {
        const char* what;
        std::function<void()> change;
        bool removed;
        bool changed;
    } cases[] = {
        {"a newer change", [&] { write(kEventTypeChanged); }, false, true},
        {"a row that is no change", [&] { write(kEventTypeScanned); }, false, false},
        {"its row removed", [&] { journal_->removeEntryWithEventJournalId(uploadedId_); }, true,
         false},
        {"another row removed", [&] { journal_->removeEntryWithEventJournalId("other"); }, false,
         false},
        {"a newer change in a transaction",
         [&] {
             STVDatabaseTransaction transaction(database());
             ASSERT_TRUE(transaction.began());
             write(kEventTypeChanged);
             EXPECT_FALSE(watch_->changed()) << "nothing is told before the commit";
             ASSERT_TRUE(transaction.commit());
         },
         false, true},
        {"a newer change rolled back",
         [&] {
             STVDatabaseTransaction transaction(database());
             ASSERT_TRUE(transaction.began());
             write(kEventTypeChanged);
         },
         false, false},
        {"a savepoint's change its transaction rolled back",
         [&] {
             STVDatabaseTransaction transaction(database());
             ASSERT_TRUE(transaction.began());
             STVDatabaseTransaction savepoint(database());
             ASSERT_TRUE(savepoint.began());
             write(kEventTypeChanged);
             ASSERT_TRUE(savepoint.commit());
         },
         false, false},
        {"a savepoint rolled back in a committed transaction",
         [&] {
             STVDatabaseTransaction transaction(database());
             ASSERT_TRUE(transaction.began());
             {
                 STVDatabaseTransaction savepoint(database());
                 ASSERT_TRUE(savepoint.began());
                 journal_->removeEntryWithEventJournalId(uploadedId_);
             }
             write(kEventTypeChanged);
             ASSERT_TRUE(transaction.commit());
         },
         false, true},
        // Last: its file goes with the folder.
        {"the folder its file is in removed",
         [&] { files_->removeFileWithID(*folder_->file_id()); }, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sqlite3("DELETE FROM eventjournal");
        writeUploaded();
        watch_ = notices_->watch(uploadedId_, *file_->file_id(), nullptr);
        c.change();
        EXPECT_EQ(watch_->removed(), c.removed);
        EXPECT_EQ(watch_->changed(), c.changed);
    }
}

// What is told between the read of a row and its watch reaches the watch: a reader listens from
// before its read until it has watched what it handed out. Nothing told before the listening
// began is kept, and nothing is kept once nobody listens.
TEST_F(JournalNoticesTest, WhatIsToldBetweenARowsReadAndItsWatchIsNotLost) {
    const std::string file = *file_->file_id();
    notices_->changeWritten(file, "before");
    auto listening = notices_->listen();
    notices_->rowRemoved(uploadedId_);
    const auto late = notices_->watch(uploadedId_, file, listening.get());
    EXPECT_TRUE(late->removed());
    EXPECT_FALSE(late->changed()) << "told before the listening began";
    EXPECT_FALSE(notices_->watch(uploadedId_, file, nullptr)->removed())
        << "a watch made without the listening hears from now on";
    notices_->changeWritten(file, uploadedId_);
    EXPECT_FALSE(late->changed()) << "its own row is no newer change";
    listening.reset();
    EXPECT_FALSE(notices_->watch(uploadedId_, file, notices_->listen().get())->removed());
}

}  // namespace
