#pragma once

// One item as the file manager shows it. Asked, on the file manager's main thread, to draw
// again because its badge may have changed; an item the file manager has let go of does
// nothing.
class IItemView {
  public:
    virtual ~IItemView() = default;
    virtual void setNeedsDisplay() = 0;
};
