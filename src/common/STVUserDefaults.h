#pragma once

#include <mutex>
#include <string>

#include "platform/Value.h"

// A small key-value store kept in memory and saved as an XML property-list dictionary. It
// reads its file once, when made, and writes it only on synchronize() and when destroyed;
// changes other programs make to the file meanwhile are overwritten. Every operation holds the
// store's own lock, so one store may be used from several threads.
class STVUserDefaults {
  public:
    // Whether a symbolic link at the file's name is followed, or refused (nothing is read
    // through it and synchronize() fails).
    enum class Links { Follow, Refuse };

    // A store on the given file; empty when the file is missing or holds no dictionary.
    explicit STVUserDefaults(std::string filePath, Links links = Links::Follow);
    // A store on the per-user file named after the bundle identifier, in the user's
    // preferences folder; without a home folder the store has no file.
    STVUserDefaults();
    ~STVUserDefaults();  // synchronizes first
    STVUserDefaults(const STVUserDefaults&) = delete;
    STVUserDefaults& operator=(const STVUserDefaults&) = delete;

    // The process-wide stores: the per-user one, and the one every program of the user shares,
    // "com.stovari.StovariAgent.plist" in the user's shared preferences folder, which follows
    // no link at its name. They are never destroyed, so their changes reach the file through
    // synchronize() only.
    static STVUserDefaults& standardUserDefaults();
    static STVUserDefaults& standardSharedDefaults();

    // The running program's bundle identifier, which names the per-user file:
    // "com.stovari.StovariAgent" unless the program sets its own before the first store.
    static std::string bundleIdentifier();
    static void setBundleIdentifier(std::string identifier);

    // Whether the process may write the file or, when it does not exist, the nearest existing
    // folder above it (synchronize() makes the missing ones).
    bool isWriteable() const;
    // True for a missing file; for an existing one, whether the process may read it.
    bool isReadable() const;
    bool isReadableAndWriteable() const;

    // Saves the stored values so that the file holds exactly them, made whole at once (a
    // missing folder is made, private). Answers whether that succeeded, also for an existing
    // file.
    bool synchronize();

    // Adds fallbacks, replacing those under the same keys; they are never saved.
    void registerDefaults(const platform::Value::Dictionary& defaults);
    // The stored value, else the fallback, else null; a copy the caller keeps.
    platform::Value objectForKey(const std::string& key) const;
    // Stores in memory; a null value is ignored.
    void setObject(const platform::Value& value, const std::string& key);
    // Removes the stored value; a fallback for the key becomes visible again.
    void removeObjectForKey(const std::string& key);

    // "STVUserDefaults, <address>, <stored values>".
    std::string description() const;

    std::string filePath() const;
    void setFilePath(std::string filePath);

  private:
    mutable std::mutex lock_;
    std::string filePath_;
    Links links_;
    platform::Value defaults_;            // a dictionary
    platform::Value registeredDefaults_;  // a dictionary
};
