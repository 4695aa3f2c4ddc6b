/*
 * Fixes the log subsystem name at build time, with a fallback identifier.
 */
#include <VeskKit/VeskKit.hpp>

#ifndef VESK_BUNDLE_IDENTIFIER
#define VESK_BUNDLE_IDENTIFIER "dev.vesk.Vesk"
#endif

namespace vesk::VeskKit {

const std::string_view bundleIdentifier = VESK_BUNDLE_IDENTIFIER;

}  // namespace vesk::VeskKit
