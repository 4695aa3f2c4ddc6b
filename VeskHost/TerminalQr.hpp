#pragma once

#include <string>
#include <string_view>

namespace vesk::host {

enum class QrColors { terminal, forcedBlackOnWhite };

// `text` as a QR code drawn with Unicode half blocks (two module rows per line
// of text) and the standard quiet zone of four modules. Light modules are the
// blocks and dark ones blanks, which reads right on a dark background;
// forcedBlackOnWhite adds ANSI colours so that it also reads right on a light
// terminal. Throws std::runtime_error when the text does not fit.
std::string terminalQr(std::string_view text, QrColors colors = QrColors::terminal);

}  // namespace vesk::host
