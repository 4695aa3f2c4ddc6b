/*
 * Asks the daemon for its pairing link over the control connection and prints it with its expiry,
 * either as the raw JSON reply or as text with a QR code.
 */
#include <VeskHost/LinkCommand.hpp>
#include <VeskHost/TerminalQr.hpp>
#include <VeskKit/ContactsFile.hpp>
#include <chrono>
#include <ctime>
#include <iostream>

namespace vesk::host {

void LinkCommand::addOptions(CLI::App& command) {
  command.add_flag("--no-qr", noQr_, "Print the link without its QR code");
  command.add_flag("--json", json_, "Print {\"url\", \"expiresAt\"} as JSON");
}

int LinkCommand::run(const HostOptions& options) {
  auto link = client(options).request({{"op", "link"}});
  // The JSON form returns before any formatting, so --no-qr makes no difference to it.
  if (json_) {
    std::cout << link.dump(2) << std::endl;
    return 0;
  }
  auto url = link.at("url").get<std::string>();
  auto expires = storedJson::decodeDate(link.at("expiresAt"));
  // duration_cast truncates, so half a minute is added first to round to the nearest minute: 9 min
  // 40 s left becomes 10 min 10 s and prints as 10.
  auto minutes = std::chrono::duration_cast<std::chrono::minutes>(
                     expires - std::chrono::system_clock::now() + std::chrono::seconds(30))
                     .count();
  auto at = std::chrono::system_clock::to_time_t(expires);
  std::tm local{};
  ::localtime_r(&at, &local);
  char clock[16];
  std::strftime(clock, sizeof clock, "%H:%M", &local);

  std::cout << "pairing link: " << url << "\n"
            << "expires:      " << clock << " (in " << minutes << " min)\n"
            << "On the other device: vesk pair '" << url << "'\n";
  if (!noQr_) {
    auto colors = stdoutIsTerminal() ? QrColors::forcedBlackOnWhite : QrColors::terminal;
    std::cout << "\n" << terminalQr(url, colors);
  }
  std::cout << std::flush;
  return 0;
}

}  // namespace vesk::host
