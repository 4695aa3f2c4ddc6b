/*
 * Checks terminal QR codes by reading the drawing back into a grid of modules and comparing that
 * with the fixed parts of the QR layout. The symbol is not decoded; quiet zone, size and finder
 * patterns are what is tested. Further tests cover the colour codes around each line and text that
 * exceeds the capacity.
 */
#include <gtest/gtest.h>

#include <VeskHost/TerminalQr.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk::host {
namespace {

// Reads the drawing back into modules: true for dark.
std::vector<std::vector<bool>> modules(const std::string& drawing) {
  // Each block character takes three bytes in UTF-8, hence the steps of 3 below. Blocks stand for
  // light modules and a space for two dark ones.
  const std::string full = "\u2588", upper = "\u2580", lower = "\u2584";
  std::vector<std::vector<bool>> rows;
  std::istringstream lines(drawing);
  for (std::string line; std::getline(lines, line);) {
    std::vector<bool> top, bottom;
    for (std::size_t i = 0; i < line.size();) {
      if (line[i] == ' ') {
        top.push_back(true), bottom.push_back(true), ++i;
      } else if (line.compare(i, 3, full) == 0) {
        top.push_back(false), bottom.push_back(false), i += 3;
      } else if (line.compare(i, 3, upper) == 0) {
        top.push_back(false), bottom.push_back(true), i += 3;
      } else if (line.compare(i, 3, lower) == 0) {
        top.push_back(true), bottom.push_back(false), i += 3;
      } else {
        ADD_FAILURE() << "unexpected character in the drawing";
        return rows;
      }
    }
    // One text line carries two rows of modules, so the grid has an even number of rows.
    rows.push_back(top);
    rows.push_back(bottom);
  }
  return rows;
}

TEST(TerminalQrTest, DrawsASquareCodeWithQuietZoneAndFinderPatterns) {
  auto grid = modules(terminalQr("vesk://pair?v=1&n=abc&s=ybndrfg8ejkmcpqx&l=Ann"));
  ASSERT_FALSE(grid.empty());
  const int size = int(grid.front().size());
  // The last text line may hold one row of padding below the quiet zone.
  ASSERT_TRUE(int(grid.size()) == size || int(grid.size()) == size + 1);
  // The smallest symbol has 21 modules, so with 4 on each side it is 29 wide. That takes 15 text
  // lines, which read back as 30 rows.
  const int quiet = 4, width = size - 2 * quiet;
  ASSERT_GE(width, 21);
  // QR symbols measure 17 + 4 × version modules: 21, 25, 29 and so on.
  EXPECT_EQ((width - 17) % 4, 0) << "not a QR symbol size";

  for (int r = 0; r < int(grid.size()); ++r) {
    for (int c = 0; c < size; ++c) {
      bool inSymbol = r >= quiet && c >= quiet && r < quiet + width && c < quiet + width;
      if (!inSymbol) {
        EXPECT_FALSE(grid[r][c]) << "quiet zone at " << r << "," << c;
      }
    }
  }
  // A finder pattern at three corners: dark ring, light ring, dark 3x3 core.
  auto finderAt = [&](int top, int left) {
    for (int r = 0; r < 7; ++r) {
      for (int c = 0; c < 7; ++c) {
        bool ring = r == 0 || r == 6 || c == 0 || c == 6;
        bool core = r >= 2 && r <= 4 && c >= 2 && c <= 4;
        EXPECT_EQ(grid[top + r][left + c], ring || core) << "finder " << top << "," << left;
      }
    }
  };
  finderAt(quiet, quiet);
  finderAt(quiet, quiet + width - 7);
  finderAt(quiet + width - 7, quiet);
}

TEST(TerminalQrTest, ForcedColoursWrapEveryLine) {
  auto plain = terminalQr("hello");
  auto coloured = terminalQr("hello", QrColors::forcedBlackOnWhite);
  std::istringstream plainLines(plain), colouredLines(coloured);
  for (std::string p, c; std::getline(plainLines, p);) {
    ASSERT_TRUE(std::getline(colouredLines, c));
    // Bright white ink draws the light modules and the black background shows as the dark ones.
    // The reset ends each line, so the colours don't run past the drawing.
    EXPECT_EQ(c, "\033[97;40m" + p + "\033[0m");
  }
}

TEST(TerminalQrTest, TextTooLongForAnyCodeFails) {
  // The largest QR code holds 2953 bytes, and lower-case letters need byte mode, so 4000 cannot
  // fit.
  EXPECT_THROW(terminalQr(std::string(4000, 'x')), std::runtime_error);
}

}  // namespace
}  // namespace vesk::host
