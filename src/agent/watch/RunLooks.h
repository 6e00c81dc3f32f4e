#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/watch/STVItemOnDisk.h"

// The looks at the items a run of file events names, made before the run in one bounded call
// off the file-watcher thread (BoundedRead::ofEach): the event decoder and the realtime monitor
// take what they need of an item from here, so that a file whose look-ups never answer (a FUSE
// program, a share whose server went away) holds that file alone, and the thread one limit at
// most while its volume goes quiet, not one a file (the looks behind a slow one go on beside
// it), and a run costs one hand-over, not one an event. A look its file system held past the
// limit, or not made as its volume is quiet, is none: the item is neither there nor gone. An item
// the run did not name is looked at in a bounded call of its own. Kept for the calling thread (each
// device's file-watcher thread has its own).
class RunLooks {
  public:
    struct Look {
        STVItemOnDisk onDisk;
        bool readable = false;  // asked only of an item there
        std::string asListed;   // the path under the name its folder lists (pathAsListed)
    };

    // Looks at the items of the paths (local paths) for the run about to be handled.
    static void lookAt(const std::vector<std::string>& paths);
    // The run is over: its looks are forgotten.
    static void forget();
    // The look at the item, or none when its file system held it.
    static std::optional<Look> at(const std::string& path);
    // The looks at the items, as `at` gives them: the run's where it named them, and those of
    // the others in one bounded call (not one each).
    static std::vector<std::optional<Look>> atEach(const std::vector<std::string>& paths);

    // Looks, while it lasts, at the items of the paths that the looks at hand do not hold, in
    // one bounded call: a report of changes found by a comparison (its files were listed, not
    // named by a run) is looked at so before its transaction opens. When it goes, the looks it
    // made are forgotten; those of the run it was made in stay.
    class Also {
      public:
        explicit Also(const std::vector<std::string>& paths);
        ~Also();
        Also(const Also&) = delete;
        Also& operator=(const Also&) = delete;

      private:
        std::vector<std::string> added_;
    };
};
