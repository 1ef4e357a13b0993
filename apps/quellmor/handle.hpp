#pragma once

namespace quellmor {

// Owns a system handle (a descriptor, a socket, a WinHTTP handle) and closes
// it on every path. A failed close changes nothing for the code that used the
// handle, so its outcome is not looked at.
template <class Handle, Handle kInvalid, void (*kClose)(Handle)>
class OwnedHandle {
public:
  OwnedHandle() = default;
  explicit OwnedHandle(Handle handle) : handle_(handle) {}
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() {
    if (handle_ != kInvalid) kClose(handle_);
  }
  Handle get() const { return handle_; }
  bool valid() const { return handle_ != kInvalid; }
  explicit operator bool() const { return valid(); }

private:
  Handle handle_ = kInvalid;
};

}  // namespace quellmor
