#pragma once

#include <VeskKit/Bytes.hpp>
#include <VeskKit/Time.hpp>
#include <VeskKit/Uuid.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace vesk {

// One send queued for a contact that was offline, identified by `id`
// (chosen by whoever queued it).
class QueuedSend {
 public:
  QueuedSend(Uuid id, std::string nodeId, std::string path, WallTime queuedAt,
             std::int64_t attempts)
      : id_(id),
        nodeId_(std::move(nodeId)),
        path_(std::move(path)),
        queuedAt_(queuedAt),
        attempts_(attempts) {}

  const Uuid& id() const { return id_; }
  const std::string& nodeId() const { return nodeId_; }
  const std::string& path() const { return path_; }
  WallTime queuedAt() const { return queuedAt_; }
  std::int64_t attempts() const { return attempts_; }
  void setAttempts(std::int64_t attempts) { attempts_ = attempts; }

  bool operator==(const QueuedSend&) const = default;

  // Keys "attempts" (always written), "id", "nodeId", "path", "queuedAt";
  // a missing or null "attempts" reads as 0.
  nlohmann::json toJson() const;
  static QueuedSend fromJson(const nlohmann::json& object);

 private:
  Uuid id_;
  std::string nodeId_;
  std::string path_;
  WallTime queuedAt_;
  std::int64_t attempts_;
};

// The send-queue file: a JSON array of queued sends in the order they were
// queued, in the stored-file settings (see storedJson).
struct SendQueueFile {
  std::vector<QueuedSend> entries;

  bool operator==(const SendQueueFile&) const = default;

  Bytes encoded() const { return encode(entries); }
  static Bytes encode(const std::vector<QueuedSend>& entries);
  // Raises nlohmann::json::exception for anything but an array of entries.
  static SendQueueFile decode(ByteView data);
};

}  // namespace vesk
