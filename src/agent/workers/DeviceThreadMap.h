#pragma once

// The threads of one backed-up device, what runs on each, and the order of the locks: the map
// that STVDeviceBackupManager builds and that every change to a device's workers must keep
// true. The named locks below are platform::RankedMutex of the ranks at the end, so that builds
// with the lock-order check (STOVARI_LOCK_ORDER_CHECK, on by default) find the first lock taken
// out of this order: the tests stop at it, an installed program logs it once as an ERROR.
//
// Threads of one device (made by STVDeviceBackupManager; "conn N" is the database handler whose
// connection the worker uses, each connection used on one thread only):
//
//   file-watcher thread   STVActiveThreadManager, turns of "ActiveModeConfigurator" then the
//                         default mode (manager mode 1), the configurator's mode only (mode 0)
//     default mode        STVFileWatcher with its scanner and realtime monitor, and
//                         STVFileEventGenerator, which writes through the watcher's
//                         connection (both conn 2), STVOperationManagerDBAccessor (conn 0 to
//                         write, conn 4 to read)
//     configurator mode   STVDeviceConfigurator (conn 0)
//   event-queue thread    STVActiveThreadManager: STVAppleFSEventQueue sorts and hands on
//   collector thread      STVSimpleActiveThreadManager: STVAppleFSEventCollector's stream
//   status thread         STVDeviceStatusInfoProvider (an STVActiveClass, conn 3)
//   journal thread        STVEventWatcher (an STVWatcher with its own thread, conn 1), which
//                         hands rows to STVEventDispatcher and alone keeps the record of each
//                         row on its way (JournalRow); other threads reach the records only
//                         by message (rowEnded, rowSettled)
//   (any connection)      tells the device's JournalNotices, after each commit, of the
//                         "Changed" rows and the journal and file rows it wrote or removed; the
//                         uploads read only what they were told (atomic flags), on the main thread
//   operation thread      STVOperationQueue: one STVOperation at a time; uploads report their
//                         ends on the main thread, through STVOperationManager to the
//                         dispatcher, which hands the row's settling to the generator and
//                         tells the journal thread by message; the generator's thread tells
//                         it once the row is settled, and of each row it writes
//   repair queue          STVDatabaseRepairer's serial queue: check, repair, back-up; asks the
//                         device backup manager, which stops and starts the device from there
//
// Shared from outside: the main thread (transfers, finish reports, timers), the IPC thread
// (questions and folder trees), the power-events thread (sleep and wake).
//
// Lifetime: wiring (delegates, connections, peers) is set while the workers are built, before
// any of these threads starts. stop() of every thread returns only once the thread has ended,
// and the calls handed to a stopped thread and not yet run are kept and run first on the next
// start. destroyWorkers() stops every thread before it frees a worker, a connection or a
// handler; what reaches a worker from the main thread (finish reports, transfer call-backs)
// holds it weakly and keeps it alive while it runs.
//
// Lock order (outer first; a thread holding one takes only those below it):
//
//   1. STVBackupManager::mapLock_              only to look up and change the device map; no
//                                              device backup manager is made or asked under it
//   2. STVDatabaseRepairer job locks           held by a job while it asks its delegate
//   3. STVDeviceBackupManager::initializationLockObject_
//                                              building, start, stop, questions; held while a
//                                              stop waits for the device's threads, so no
//                                              worker thread ever takes it
//   4. STVActiveThreadManager lifecycle lock, then
//   5. its state lock
//   6. leaf locks: STVDeviceBackupManager::ownHandlersLock_ and sleepObservationLock_ (ranked),
//      the workers' own locks of what changes while they run, RunLoop's lock, the lock of the
//      device's JournalNotices (not ranked; each connection's thread takes it after its commits,
//      outside the database wrapper's lock, the journal thread while it hands rows out)
//
// Clearing the repairer's delegate (invalidate) waits for the job locks: never under lock 3.
// Wiring fixed before start needs no lock: the workers' setters of delegates, connections and
// peers are called only while the threads that read them do not run.
namespace lock_rank {
inline constexpr int kBackupManagerMap = 1;
inline constexpr int kRepairerJob = 2;
inline constexpr int kDeviceBackupManager = 3;
inline constexpr int kThreadManagerLifecycle = 4;
inline constexpr int kThreadManagerState = 5;
inline constexpr int kDeviceLeaf = 6;
}  // namespace lock_rank
