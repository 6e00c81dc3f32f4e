#pragma once

#include <any>

// Carries an argument to, and a result back from, a call performed on a worker's thread. The
// caller fills `arg`, the call on the worker's thread fills `result`; the caller reads it after
// the call has finished (or finds it empty when the call was dropped). Not locked: the waiting
// perform hands the box from one thread to the other.
class SheduledArg {
  public:
    const std::any& arg() const { return arg_; }
    void setArg(std::any arg) { arg_ = std::move(arg); }
    const std::any& result() const { return result_; }
    void setResult(std::any result) { result_ = std::move(result); }

  private:
    std::any arg_;
    std::any result_;
};
