#pragma once

#include <string>

// Where the settings window finds its resources: the folder of the installed product's data
// (images, texts). Empty until the main screen sets it.
class STVResourceProvider {
  public:
    const std::string& mainBundle() const { return mainBundle_; }
    void setMainBundle(std::string folder) { mainBundle_ = std::move(folder); }

  private:
    std::string mainBundle_;
};
