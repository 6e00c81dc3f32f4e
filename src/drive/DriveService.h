#pragma once

class STVService;

namespace platform {
class RunLoop;
}

// The drive's request service and the one network thread that runs it. Every connection of the
// drive, every reply and every call-back runs on that thread, so no file-system thread has to
// run a loop; file-system threads queue a request and wait (see RemoteCall).
//
// The thread starts on first use, exactly once however many threads ask at the same moment,
// and runs for the life of the process. The service sends requests as they come (no upload
// hold-back, no pacing); the request's own time-out and low-speed limit end every request.
class DriveService {
  public:
    static platform::RunLoop& networkRunLoop();
    static STVService& defaultService();
};
