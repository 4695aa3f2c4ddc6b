#include <VeskKit/Completion.hpp>
#include <VeskKit/DurableFile.hpp>
#include <asio/post.hpp>

namespace vesk {

DurableFile::DurableFile(std::filesystem::path fileURL, std::shared_ptr<FileManager> fileManager,
                         std::shared_ptr<TransferPools> pools)
    : fileURL_(std::move(fileURL)),
      fileManager_(std::move(fileManager)),
      pools_(pools ? std::move(pools) : std::make_shared<TransferPools>(1, 1)),
      writes_(asio::make_strand(pools_->blocking().get_executor())) {}

asio::awaitable<void> DurableFile::write(Bytes data) {
  Completion<void> done;
  // Holds what the write needs, not the store: the last owner of a store
  // must never be a pool thread, which would then have to join itself.
  asio::post(writes_, [files = fileManager_, path = fileURL_, data = std::move(data), done] {
    try {
      // A bare file name lives in the working directory, which exists.
      if (path.has_parent_path()) files->createDirectories(path.parent_path());
      files->writeAtomically(path, data);
      done.complete();
    } catch (...) {
      done.fail(std::current_exception());
    }
  });
  auto waiting = done.wait();
  co_await std::move(waiting);
}

}  // namespace vesk
