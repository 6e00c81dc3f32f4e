#pragma once

#include <memory>
#include <string>

// A support bundle as the account tab makes one: gather the product's files, write the system
// report, and zip it all onto the user's desktop. Main thread only; each step blocks.
class ISupportBundle {
  public:
    virtual ~ISupportBundle() = default;

    // The archive's name, also the zip file's name without ".zip".
    virtual const std::string& name() const = 0;
    // Finds the databases, settings, logs and crash reports.
    virtual void grabAllData() = 0;
    // Nothing of the product was found.
    virtual bool isEmpty() const = 0;
    // The system report.
    virtual void produceAllData() = 0;
    // Zips everything onto the desktop; false, with the reason in `error`, when the zip was not
    // made or not placed there.
    virtual bool archive(std::string* error) = 0;
};
