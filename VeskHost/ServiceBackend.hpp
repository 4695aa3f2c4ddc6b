#pragma once

#include <VeskHost/DaemonBackend.hpp>
#include <VeskHost/TransferFeed.hpp>
#include <VeskKit/Completion.hpp>
#include <VeskKit/VeskService.hpp>
#include <asio/any_io_executor.hpp>
#include <map>
#include <memory>
#include <mutex>

namespace vesk::host {

// The control socket's requests, done by the running service.
class ServiceBackend final : public DaemonBackend,
                             public std::enable_shared_from_this<ServiceBackend> {
 public:
  // How long `vesk pair` waits for the other device's answer.
  static constexpr std::chrono::seconds pairingTimeout{30};

  ServiceBackend(asio::any_io_executor executor, std::shared_ptr<VeskService> service);

  // Every record from the engine's update stream goes through here, once:
  // the daemon is the stream's one consumer.
  void transferChanged(const Transfer& record);
  // Ends the watches, at shutdown.
  void finish() { feed_.finish(); }

  asio::awaitable<DaemonStatus> status() override;
  asio::awaitable<PairingLink> link() override;
  asio::awaitable<ContactView> pair(std::string link,
                                    std::vector<std::string> addressHints) override;
  asio::awaitable<std::vector<ContactView>> contacts() override;
  asio::awaitable<std::optional<ContactView>> resolve(std::string query) override;
  asio::awaitable<Transfer> send(std::filesystem::path file, std::string nodeId) override;
  asio::awaitable<std::vector<Transfer>> transfers() override;
  asio::awaitable<std::vector<Uuid>> awaitingAnswer() override;
  asio::awaitable<void> respond(Uuid transferId, bool accept) override;
  asio::awaitable<void> cancel(Uuid transferId) override;
  std::unique_ptr<TransferWatch> watch() override;

  // The contact's display name, or its node id's first characters.
  asio::awaitable<std::string> nameOf(std::string nodeId);

 private:
  asio::awaitable<ContactView> view(const Contact& contact, const std::vector<Contact>& all);

  asio::any_io_executor executor_;
  std::shared_ptr<VeskService> service_;
  TransferFeed feed_;
  std::mutex mutex_;
  // Sends started here that have not published a record yet.
  std::map<Uuid, Completion<Transfer>> firstRecords_;
};

}  // namespace vesk::host
