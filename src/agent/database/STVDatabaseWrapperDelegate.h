#pragma once

class STVDatabaseWrapper;

// Told, on the main thread, that a database wrapper met an error that means its file is broken.
class STVDatabaseWrapperDelegate {
  public:
    virtual ~STVDatabaseWrapperDelegate() = default;
    virtual void databaseHasBeenBrokenForWrapper(STVDatabaseWrapper* wrapper) = 0;
};
