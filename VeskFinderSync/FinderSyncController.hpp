#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

namespace vesk {

// The file manager's side of the plug-in: where it offers the plug-in's
// menus, and what the user has selected. Implementations must be safe to
// call from any thread.
class FinderSyncController {
 public:
  using URLs = std::vector<std::filesystem::path>;

  virtual ~FinderSyncController() = default;

  // The directories under which the plug-in's menus are offered.
  virtual void setDirectoryURLs(URLs directories) = 0;
  virtual URLs directoryURLs() const = 0;
  // The selected items in the file manager's order; nullopt when it
  // reports no selection at all.
  virtual std::optional<URLs> selectedItemURLs() const = 0;
};

// A controller whose selection is handed to it by the host that shows the
// menu (the file manager integration, or a test).
class SelectionController final : public FinderSyncController {
 public:
  void setDirectoryURLs(URLs directories) override {
    std::lock_guard lock(mutex_);
    directories_ = std::move(directories);
  }
  URLs directoryURLs() const override {
    std::lock_guard lock(mutex_);
    return directories_;
  }
  std::optional<URLs> selectedItemURLs() const override {
    std::lock_guard lock(mutex_);
    return selection_;
  }

  void setSelection(std::optional<URLs> selection) {
    std::lock_guard lock(mutex_);
    selection_ = std::move(selection);
  }

 private:
  mutable std::mutex mutex_;
  URLs directories_;
  std::optional<URLs> selection_;
};

}  // namespace vesk
