#pragma once

#include <VeskKit/Bytes.hpp>
#include <VeskKit/FileManager.hpp>
#include <VeskKit/TransferPools.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <filesystem>
#include <memory>

namespace vesk {

// A store's file, written whole and atomically with its flushes to stable
// storage on the blocking pool, so that the store's strand (which shares the
// runtime's threads with the network) never waits for the disk. Writes land
// in the order they were asked for, so the last one asked for is what stays.
class DurableFile {
 public:
  // `pools` null: a small set of the file's own.
  DurableFile(std::filesystem::path fileURL, std::shared_ptr<FileManager> fileManager,
              std::shared_ptr<TransferPools> pools);

  // Creates the missing directories above the file, then replaces it with
  // `data`; the caller resumes on its own executor. Raises what the file
  // manager raises.
  asio::awaitable<void> write(Bytes data);

  const std::filesystem::path& fileURL() const { return fileURL_; }

 private:
  std::filesystem::path fileURL_;
  std::shared_ptr<FileManager> fileManager_;
  std::shared_ptr<TransferPools> pools_;
  asio::strand<asio::thread_pool::executor_type> writes_;
};

}  // namespace vesk
