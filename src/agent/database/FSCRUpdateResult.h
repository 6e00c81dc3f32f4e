#pragma once

#include <vector>

#include "agent/database/STVFSCRNode.h"

// Which rules a store of a folder tree inserted and which it deleted.
class FSCRUpdateResult {
  public:
    FSCRUpdateResult(std::vector<STVFSCRNode> addedNodes, std::vector<STVFSCRNode> removedNodes)
        : addedNodes_(std::move(addedNodes)), removedNodes_(std::move(removedNodes)) {}

    const std::vector<STVFSCRNode>& addedNodes() const { return addedNodes_; }
    const std::vector<STVFSCRNode>& removedNodes() const { return removedNodes_; }

  private:
    std::vector<STVFSCRNode> addedNodes_;
    std::vector<STVFSCRNode> removedNodes_;
};
