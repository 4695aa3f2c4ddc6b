#pragma once

// Library-wide constants and the log handle:
//   vesk::VeskKit::version            "0.1.0-scaffold"
//   vesk::VeskKit::bundleIdentifier   the log subsystem (a build setting)
//   vesk::VeskKit::log()              the framework's one logger

#include <VeskKit/Logger.hpp>
#include <string_view>

namespace vesk::VeskKit {

// Exposed to callers only; the framework sends it nowhere.
inline constexpr std::string_view version = "0.1.0-scaffold";

// The application's identifier, under which the framework's lines reach the
// system log; a build setting (VESK_BUNDLE_IDENTIFIER).
extern const std::string_view bundleIdentifier;

// The framework's log handle: every component logs through this one logger,
// with the category Logger::category ("VeskKit").
inline Logger& log() { return Logger::shared(); }

}  // namespace vesk::VeskKit
