#pragma once

// Desktop notifications for incoming offers that need an answer.
//   auto notifier = OfferNotifier::connect([](const Uuid& transferId,
//                                             OfferNotifier::Answer answer) { ... });
//   if (notifier) notifier->notify({transferId, "Ann · Laptop", "report.pdf", 1234});
//   notifier->withdraw(transferId);   // once answered elsewhere, or lapsed
// connect() gives null when there is no session bus: no notifications, no error.

#include <VeskKit/Uuid.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vesk::host {

// Raises an offer as a notification with Accept and Decline actions through
// org.freedesktop.Notifications on the session bus, and reports the action
// the user takes. Runs a thread of its own with its own GLib main context;
// every call returns at once and is safe from any thread.
class OfferNotifier {
 public:
  enum class Answer { accept, decline };
  // Called on the notifier's own thread, at most once per offer; it must not
  // block for long (hand the answer to the caller's executor).
  using OnAnswer = std::function<void(const Uuid& transferId, Answer answer)>;

  struct Offer {
    Uuid transferId;
    std::string from;  // the sender's display name
    std::string fileName;
    std::int64_t size = 0;
  };

  // Connects to the bus at `address`, or the session bus of the environment
  // when it is empty. Null when no bus can be reached.
  static std::unique_ptr<OfferNotifier> connect(OnAnswer onAnswer, const std::string& address = {});

  // Closes the notifications still shown, then stops the thread.
  ~OfferNotifier();
  OfferNotifier(const OfferNotifier&) = delete;
  OfferNotifier& operator=(const OfferNotifier&) = delete;

  // Shows `offer` until it is answered or withdrawn. Its texts are escaped
  // for servers that read markup. Without a notification server nothing is
  // shown.
  void notify(Offer offer);
  // Removes the offer's notification; its actions no longer report.
  void withdraw(const Uuid& transferId);

  class State;

 private:
  explicit OfferNotifier(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace vesk::host
