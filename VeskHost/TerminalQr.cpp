/*
 * Encodes text with libqrencode and draws the modules as half blocks, so one line of text carries
 * two module rows. A lookup that counts everything outside the code as light supplies the quiet
 * zone without a second, padded matrix.
 */
#include <qrencode.h>

#include <VeskHost/TerminalQr.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace vesk::host {

namespace {

struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};

constexpr int quietZone = 4;

}  // namespace

std::string terminalQr(std::string_view text, QrColors colors) {
  std::string input(text);
  // Version 0 lets the library choose the smallest symbol that holds the text.
  std::unique_ptr<QRcode, QrFree> code(QRcode_encodeString8bit(input.c_str(), 0, QR_ECLEVEL_M));
  if (!code) {
    throw std::runtime_error(std::string("cannot make a QR code: ") + std::strerror(errno));
  }
  const int width = code->width;
  const int size = width + 2 * quietZone;
  // Takes coordinates that include the quiet zone: (4, 4) is the code's module (0, 0). Only the
  // lowest bit of a module byte tells dark from light.
  auto dark = [&](int row, int column) {
    row -= quietZone;
    column -= quietZone;
    if (row < 0 || column < 0 || row >= width || column >= width) return false;
    return (code->data[row * width + column] & 1) != 0;
  };

  std::string out;
  // A 21-module code gives size 29 and so 15 lines; the last one's lower half asks for row 29,
  // which dark() reports as light.
  for (int row = 0; row < size; row += 2) {
    if (colors == QrColors::forcedBlackOnWhite) out += "\033[97;40m";
    for (int column = 0; column < size; ++column) {
      bool top = dark(row, column), bottom = dark(row + 1, column);
      if (!top && !bottom) {
        out += "\u2588";  // full block
      } else if (!top) {
        out += "\u2580";  // upper half
      } else if (!bottom) {
        out += "\u2584";  // lower half
      } else {
        out += ' ';
      }
    }
    // Reset before the newline, so the colours do not run on past the code.
    if (colors == QrColors::forcedBlackOnWhite) out += "\033[0m";
    out += '\n';
  }
  return out;
}

}  // namespace vesk::host
