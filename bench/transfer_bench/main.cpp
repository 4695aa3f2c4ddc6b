// One file through the whole data plane: prepare (hash), then a send and a
// receive between two nodes on loopback in this process, until the file lies
// verified under its final name. Prints rates in MB/s (10^6 bytes a second)
// and the peak resident memory; the reference is `openssl dgst -sha256` over
// the same, cached, file. With --engine the same file then goes through two
// transfer engines over the same nodes (offer, automatic accept, stream,
// verdict), and engine_MBps is printed beside the transport-only total_MBps.

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <VeskKit/Completion.hpp>
#include <VeskKit/ContactStore.hpp>
#include <VeskKit/FilenameSanitizer.hpp>
#include <VeskKit/IrohNode.hpp>
#include <VeskKit/NodeIdentity.hpp>
#include <VeskKit/Runtime.hpp>
#include <VeskKit/SecureRandom.hpp>
#include <VeskKit/SendQueue.hpp>
#include <VeskKit/StreamTransport.hpp>
#include <VeskKit/TransferEngine.hpp>
#include <VeskKit/TransferOffer.hpp>
#include <VeskKit/VeskError.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

namespace {

// The clock's integer ticks convert implicitly to floating seconds, so callers can pass a plain
// difference of time points. For example, 1,073,741,824 bytes in 2 s give about 536.9.
double rate(std::int64_t bytes, Seconds elapsed) { return double(bytes) / 1e6 / elapsed.count(); }

// Random bytes, one MiB at a time (a fast generator seeded from the system's).
void writeRandomFile(const fs::path& path, std::int64_t size) {
  // Eight bytes fill the 64-bit state exactly: each step shifts the earlier ones up by 8 bits, so
  // the first byte ends in the top position.
  auto seed = vesk::secureRandomBytes(8);
  std::uint64_t state = 0;
  for (auto b : seed) state = state << 8 | b;
  std::mt19937_64 random(state);
  // 131,072 words of 8 bytes make 1,048,576 bytes.
  std::vector<std::uint64_t> block(1 << 17);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot create " + path.string());
  for (std::int64_t written = 0; written < size;) {
    for (auto& word : block) word = random();
    // The last block is cut to what remains, so the file ends at exactly `size` bytes even when
    // that isn't a multiple of the block. A size of zero never enters the loop and leaves an empty
    // file.
    auto n = std::min<std::int64_t>(size - written, std::int64_t(block.size() * 8));
    if (::write(fd, block.data(), std::size_t(n)) != n) throw std::runtime_error("short write");
    written += n;
  }
  ::close(fd);
}

// The time includes starting a shell and the openssl process, which pulls the rate down noticeably
// for small files. The single quotes keep the shell from splitting a path with spaces.
double opensslRate(const fs::path& path, std::int64_t size) {
  auto command = "openssl dgst -sha256 '" + path.string() + "' > /dev/null";
  auto start = std::chrono::steady_clock::now();
  if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl dgst failed");
  return rate(size, std::chrono::steady_clock::now() - start);
}

// Linux reports ru_maxrss in KiB, hence the division by 1024. The value is a high-water mark for
// the whole process up to the call, and RUSAGE_SELF leaves the openssl child out of it.
double peakRssMiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_maxrss) / 1024.0;
}

// Each call draws a new random identity, so sender and receiver get different node ids. Port 0
// lets the system pick a free port, so both can bind on loopback at once.
std::shared_ptr<vesk::IrohNode> makeNode(vesk::Runtime& runtime) {
  vesk::NodeIdentity identity(vesk::secureRandomBytes(32));
  return std::make_shared<vesk::IrohNode>(
      runtime.executor(), identity, std::vector<std::string>{"vesk/control/1", "vesk/blobs/1"},
      std::string("127.0.0.1:0"));
}

// What the control plane does with a node's events, reduced to the
// engine's part.
asio::awaitable<void> route(vesk::EventStream<vesk::NodeEvent> events,
                            std::shared_ptr<vesk::TransferEngine> engine) {
  // An empty result from next() ends the loop and with it the coroutine. Events other than control
  // messages are skipped.
  while (auto event = co_await events.next()) {
    auto control = event->as<vesk::NodeEvent::Control>();
    if (!control) continue;
    const auto& message = control->message;
    if (auto offer = message.as<vesk::ControlMessage::Offer>()) {
      // The loop waits here until the offer has been handled, so later events of this node are not
      // read in the meantime.
      auto handling = engine->handleOffer(offer->offer, control->from);
      co_await std::move(handling);
    } else if (auto progress = message.as<vesk::ControlMessage::Progress>()) {
      engine->handleProgress(progress->transferId, progress->bytes, control->from);
    } else {
      engine->deliver(message, control->from);
    }
  }
}

// An engine on `node` that knows `peer` as a contact and accepts offers up
// to `autoAccept` bytes without asking.
std::shared_ptr<vesk::TransferEngine> makeEngine(vesk::Runtime& runtime,
                                                 std::shared_ptr<vesk::IrohNode> node,
                                                 const std::string& peer, const fs::path& state,
                                                 const fs::path& inbox, std::int64_t autoAccept) {
  auto executor = runtime.executor();
  auto files = std::make_shared<vesk::LocalFileManager>();
  // Contacts and send queue both live in this directory, so each engine needs its own: main passes
  // "sender" and "receiver".
  fs::create_directories(state);
  auto contacts = std::make_shared<vesk::ContactStore>(executor, state / "contacts.json", files);
  // Blocking here means the peer is stored before the engine exists and before any event is routed
  // to it; an offer can't arrive ahead of its contact.
  runtime.blockOn(contacts->upsert(
      vesk::Contact(peer, "peer", std::nullopt, std::chrono::system_clock::now(), std::nullopt)));
  auto queue = std::make_shared<vesk::SendQueue>(executor, state / "send-queue.json", files);
  auto transport =
      std::make_shared<vesk::StreamTransport>(node, vesk::FilenameSanitizer(), runtime.pools());
  auto policy = vesk::ReceivePolicy::standard();
  policy.defaultAutoAcceptBytes = autoAccept;
  auto engine = std::make_shared<vesk::TransferEngine>(executor, transport, node, queue, policy,
                                                       contacts, inbox);
  // Nobody awaits this coroutine. It took the event stream and the engine pointer by value, so its
  // frame keeps the engine alive until the stream ends.
  asio::co_spawn(executor, route(node->events(), engine), asio::detached);
  return engine;
}

}  // namespace

// Runs the stages strictly one after another, blocking on each, so that the time points between
// them measure one stage at a time. A standard exception thrown inside the try becomes exit status
// 1, and the cleanup below still runs.
int main(int argc, char** argv) {
  CLI::App app{"Transfer throughput: prepare, stream, verify and file one file"};
  std::int64_t sizeMiB = 1024;
  std::string dest;
  bool keep = false;
  unsigned threads = vesk::Runtime::defaultThreads();
  app.add_option("--size-mib", sizeMiB, "size of the file in MiB (default 1024)");
  app.add_option("--dest", dest, "destination directory (default: a fresh one on /dev/shm)");
  app.add_flag("--keep", keep, "keep the files afterwards");
  app.add_option("--threads", threads, "runtime threads (default: the runtime's own choice)");
  bool engine = false;
  app.add_flag("--engine", engine,
               "then send the same file through two transfer engines (engine_MBps)");
  // On a bad option or --help this macro returns from main, before any directory has been created.
  CLI11_PARSE(app, argc, argv);

  auto size = sizeMiB * 1024 * 1024;
  // The process id keeps simultaneous runs apart. The source stays on /dev/shm even with --dest,
  // so a slow destination affects only the receiving side.
  auto work = fs::path("/dev/shm") / ("vesk-transfer-bench-" + std::to_string(::getpid()));
  fs::create_directories(work);
  auto source = work / "source.bin";
  // With --dest the files go into a subdirectory of their own, so the cleanup can delete it whole
  // without touching whatever else the user keeps there.
  auto into =
      dest.empty() ? work / "inbox" : fs::path(dest) / ("vesk-bench-" + std::to_string(::getpid()));

  int status = 0;
  try {
    writeRandomFile(source, size);
    // Measured before the runtime and its threads exist, so nothing in this process competes with
    // openssl for the processor.
    auto sha256 = opensslRate(source, size);

    vesk::Runtime runtime(threads);
    auto sender = makeNode(runtime);
    auto receiver = makeNode(runtime);
    runtime.blockOn(sender->start());
    runtime.blockOn(receiver->start());
    // A control channel teaches the sender where the receiver is, as pairing
    // would.
    auto addresses = runtime.blockOn(receiver->localAddresses());
    runtime.blockOn(sender->dialControl(receiver->nodeId(), addresses));

    vesk::StreamTransport sending(sender, vesk::FilenameSanitizer(), runtime.pools());
    vesk::StreamTransport receiving(receiver, vesk::FilenameSanitizer(), runtime.pools());
    auto noProgress = [](std::int64_t) -> asio::awaitable<void> { co_return; };

    auto start = std::chrono::steady_clock::now();
    auto offer = runtime.blockOn(sending.prepare(source));
    auto prepared = std::chrono::steady_clock::now();

    // awaitVerdict captures a copy of this object while complete() is called on the original, so
    // the code relies on copies sharing one state.
    vesk::Completion<void> verdict;
    std::future<void> sent;
    // Starts the sender and returns at once instead of awaiting it. The sender waits for the
    // verdict, which is completed only after receive() has returned, so awaiting send() here would
    // leave both sides waiting for each other.
    vesk::TransferTransport::Accept accept = [&](std::int64_t resumeFrom) -> asio::awaitable<void> {
      auto awaitVerdict = [verdict]() -> asio::awaitable<void> { co_await verdict.wait(); };
      sent = asio::co_spawn(
          runtime.executor(),
          sending.send(offer, source, receiver->nodeId(), resumeFrom, awaitVerdict, noProgress),
          asio::use_future);
      co_return;
    };
    auto received =
        runtime.blockOn(receiving.receive(offer, sender->nodeId(), into, accept, noProgress));
    // Taken before the verdict is released, so the stream time ends when the file is filed and
    // excludes the sender's closing steps.
    auto filed = std::chrono::steady_clock::now();
    verdict.complete();
    // Must follow complete(), or it would block for good. It also rethrows an exception that ended
    // the sender.
    sent.get();

    if (fs::file_size(received) != std::uintmax_t(size)) throw std::runtime_error("size differs");

    std::optional<double> engineRate;
    if (engine) {
      // Dropping the first copy means that the source and at most one received copy take up space
      // at a time, which matters on memory-backed /dev/shm.
      fs::remove(received);
      auto engineInbox = into.string() + "-engine";
      // Passing `size` as the automatic limit lets this very file through without a question. Both
      // engines are listening before the clock starts, so their setup isn't counted.
      auto sendingEngine =
          makeEngine(runtime, sender, receiver->nodeId(), work / "sender", engineInbox, size);
      auto receivingEngine =
          makeEngine(runtime, receiver, sender->nodeId(), work / "receiver", engineInbox, size);
      auto began = std::chrono::steady_clock::now();
      // A Transfer has no empty value for the future to hold until it is set.
      auto sending = [](std::shared_ptr<vesk::TransferEngine> engine, fs::path file,
                        std::string to) -> asio::awaitable<std::optional<vesk::Transfer>> {
        co_return co_await engine->send(file, to);
      };
      // The dereference is sound because the lambda either returns a record or throws, and blockOn
      // hands back an optional that is set.
      auto record = *runtime.blockOn(sending(sendingEngine, source, receiver->nodeId()));
      engineRate = rate(size, std::chrono::steady_clock::now() - began);
      // send() can return normally with a record that ended in another state, so the status has to
      // be checked as well as exceptions.
      if (record.status() != vesk::TransferStatus::completed())
        throw std::runtime_error("engine transfer ended " + record.status().description());
      if (fs::file_size(fs::path(engineInbox) / "source.bin") != std::uintmax_t(size))
        throw std::runtime_error("engine transfer: size differs");
      if (!dest.empty()) fs::remove_all(engineInbox);
    }

    // The stage rates don't add up to the total: 1000 MB prepared in 1 s and streamed in 1 s print
    // 1000, 1000 and a total of 500.
    std::cout << "size_bytes=" << size << "\n"
              << "prepare_MBps=" << rate(size, prepared - start) << "\n"
              << "stream_MBps=" << rate(size, filed - prepared) << "\n"
              << "total_MBps=" << rate(size, filed - start) << "\n";
    if (engineRate) std::cout << "engine_MBps=" << *engineRate << "\n";
    std::cout << "peak_rss_MiB=" << peakRssMiB() << "\n"
              << "sha256_MBps=" << sha256 << "\n";

    // Both shutdowns are coroutines that run on the runtime, so it may stop only after they have
    // finished.
    runtime.blockOn(sender->shutdown());
    runtime.blockOn(receiver->shutdown());
    runtime.stop();
  } catch (const std::exception& e) {
    std::cerr << "transfer_bench: " << vesk::errorText(e) << "\n";
    status = 1;
  }
  // Runs after failures too, once the try block has destroyed the nodes and the runtime. The
  // error_code overloads keep a failed removal from throwing, so it can't replace the benchmark's
  // own status.
  if (!keep) {
    std::error_code ec;
    fs::remove_all(work, ec);
    if (!dest.empty()) fs::remove_all(into, ec);
  }
  return status;
}
