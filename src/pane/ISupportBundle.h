#pragma once

#include <string>

// A support bundle as the account tab uses it: made with a name, filled, tested for emptiness
// and, once the user confirms, completed with the system report and saved on the desktop as
// "<name>.zip". Main thread; archive() blocks while the zip is written.
class ISupportBundle {
  public:
    virtual ~ISupportBundle() = default;

    virtual std::string name() const = 0;
    // Nothing gathered (the tab says so before anything is written).
    virtual bool isEmpty() const = 0;
    // Databases, settings, logs and crash reports.
    virtual void grabAllData() = 0;
    // The system report; blocks for up to a minute while two web sites are asked.
    virtual void produceAllData() = 0;
    // False, with the reason in *error when given, when no zip was saved: a file of that name
    // on the desktop is never replaced.
    virtual bool archive(std::string* error) = 0;
};
