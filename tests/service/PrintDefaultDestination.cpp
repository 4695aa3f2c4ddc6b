// Prints VeskConfiguration::defaultDestination(): the desktop's directory
// lookup is read once per process, so tests ask a fresh process for it.

#include <VeskKit/VeskConfiguration.hpp>
#include <cstdio>

int main() {
  std::fputs(vesk::VeskConfiguration::defaultDestination().c_str(), stdout);
  return 0;
}
