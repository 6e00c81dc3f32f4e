#pragma once

#include <memory>
#include <span>
#include <string>

#include "agent/database/STVCurrentTransactionsTableHandler.h"
#include "agent/database/STVDBDeviceTableHandler.h"
#include "agent/database/STVDBEventJournalTableHandler.h"
#include "agent/database/STVDBFSCRTableHandler.h"
#include "agent/database/STVDBFileTableHandler.h"
#include "agent/database/STVDatabaseWrapper.h"
#include "agent/database/STVDeviceDatabaseConnectionDelegate.h"
#include "platform/FileDescriptor.h"

// One open, checked device database with its table handlers. Opening creates a missing file
// with every table; a file that fails its check is set aside and replaced by its back-up copy,
// and that opening fails (the next one finds the restored copy). A database whose files or
// folders another user could control (see DatabaseFileTrust) is refused with a WARN line before
// anything opens, moves or deletes it.
class STVDeviceDatabaseConnection : public STVDatabaseWrapperDelegate {
  public:
    // How an opening checks the file. The integrity check reads the whole file (seconds for a
    // large one): where several connections open one file together, the first checks it and
    // the others only look for the required tables; and a file is read through once a run of
    // the agent, however many openings ask (see STVCheckedDatabases).
    enum class FileCheck { kFull, kCheckedByAnotherConnection };

    // Nothing when the file cannot be opened or failed its check. The delegate is set before
    // the opening runs, so it hears of a corruption found while opening.
    static std::unique_ptr<STVDeviceDatabaseConnection> create(
        const std::string& dbFilePath, STVDeviceDatabaseConnectionDelegate* delegate,
        FileCheck check = FileCheck::kFull);
    STVDeviceDatabaseConnection(std::string dbFilePath,
                                STVDeviceDatabaseConnectionDelegate* delegate,
                                FileCheck check = FileCheck::kFull);
    ~STVDeviceDatabaseConnection() override;
    STVDeviceDatabaseConnection(const STVDeviceDatabaseConnection&) = delete;
    STVDeviceDatabaseConnection& operator=(const STVDeviceDatabaseConnection&) = delete;

    const std::string& dbFilePath() const { return dbFilePath_; }
    // Whether the file this connection opened has lost its last name (deleted, alone or with
    // its folder) since: SQLite goes on reading it, but no change can be written to it any
    // more. Told by its link count, on a path descriptor, which holds no lock.
    bool fileWasRemoved() const;
    const std::shared_ptr<STVDatabaseWrapper>& databaseHandler() const { return databaseHandler_; }
    STVDBEventJournalTableHandler* eventJournalHandler() const {
        return eventJournalHandler_.get();
    }
    STVDBDeviceTableHandler* deviceHandler() const { return deviceHandler_.get(); }
    STVDBFSCRTableHandler* fscrHandler() const { return fscrHandler_.get(); }
    STVDBFileTableHandler* fileHandler() const { return fileHandler_.get(); }
    STVCurrentTransactionsTableHandler* transactionsHandler() const {
        return transactionsHandler_.get();
    }
    // The device's journal notices, told of the journal rows this connection writes and removes
    // once each commit has stored them (see JournalNotices). Set while nothing writes through it.
    void setJournalNotices(const std::shared_ptr<JournalNotices>& notices) {
        if (eventJournalHandler_) eventJournalHandler_->setNotices(notices);
        if (fileHandler_) fileHandler_->setNotices(notices);
    }
    STVDeviceDatabaseConnectionDelegate* delegate() const { return delegate_; }
    void setDelegate(STVDeviceDatabaseConnectionDelegate* delegate) { delegate_ = delegate; }

    void databaseHasBeenBrokenForWrapper(STVDatabaseWrapper* wrapper) override;

    // The statements that make the tables, run as they stand.
    static const char* createDeviceTableStatement();
    static const char* createFSCRTableStatement();
    static const std::string& createFileTableStatement();
    static const char* createEventTableStatement();
    static const char* createDBVersionStatement();
    static const char* fillDBVersionStatement();
    static const char* createCurrentTransactionsStatement();
    // Indexes for the engine's look-ups of journal rows by date and by file, which would
    // otherwise read the whole journal for every file; made on every open, so older files gain
    // them too.
    static const char* createJournalIndexesStatement();
    static const std::string& createFileIndexesStatement();

  private:
    bool createDatabase();
    void applyConnectionSettings(SQLiteDatabase& database);
    void createMissingTables();
    void createDeviceTable();
    void createFSCRTable();
    void createFileTable();
    void createEventDB();
    void createDBVersion();
    void createCurrentTransactionsTable();
    // Columns (name, type) added to a table made before them; the rows stored before hold
    // nulls there.
    void addMissingColumns(const char* table, std::span<const char* const[2]> columns);
    // The trigger of a file made before its statement found a folder's files by the folder's
    // rows alone is made again so.
    void replaceOlderFileDeleteTrigger();
    void createMissingIndexes();
    void execute(const char* statements);

    std::string dbFilePath_;
    std::shared_ptr<STVDatabaseWrapper> databaseHandler_;
    std::unique_ptr<STVDBEventJournalTableHandler> eventJournalHandler_;
    std::unique_ptr<STVDBDeviceTableHandler> deviceHandler_;
    std::unique_ptr<STVDBFSCRTableHandler> fscrHandler_;
    std::unique_ptr<STVDBFileTableHandler> fileHandler_;
    std::unique_ptr<STVCurrentTransactionsTableHandler> transactionsHandler_;
    STVDeviceDatabaseConnectionDelegate* delegate_;
    const FileCheck check_;
    // The file SQLite opened (O_PATH): closing an ordinary descriptor of it would drop the
    // locks of every connection of the process.
    platform::FileDescriptor file_;
};
