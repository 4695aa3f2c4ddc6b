#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace vesk {

// The framework's one error type: one of 17 cases, some with a payload.
// Equality compares the case and every payload field; what() is the text form
// ("frameTooLarge(2000000)", "offline(nodeId: \"…\")").
class VeskError : public std::exception {
 public:
  enum class Kind {
    identityUnavailable,
    keychain,
    invalidNodeId,
    notPaired,
    frameTooLarge,
    malformedFrame,
    unsafeFilename,
    destinationEscape,
    insufficientSpace,
    tooLarge,
    offline,
    transport,
    transferFailed,
    notImplemented,
    pairFailed,
    rateLimited,
    transferCancelled,
  };

  static VeskError identityUnavailable(std::string message) {
    return {Kind::identityUnavailable, std::move(message)};
  }
  static VeskError keychain(std::int32_t status) { return {Kind::keychain, {}, status}; }
  static VeskError invalidNodeId(std::string nodeId) {
    return {Kind::invalidNodeId, std::move(nodeId)};
  }
  static VeskError notPaired(std::string nodeId) { return {Kind::notPaired, std::move(nodeId)}; }
  static VeskError frameTooLarge(std::int64_t length) { return {Kind::frameTooLarge, {}, length}; }
  static VeskError malformedFrame(std::string message) {
    return {Kind::malformedFrame, std::move(message)};
  }
  static VeskError unsafeFilename(std::string name) {
    return {Kind::unsafeFilename, std::move(name)};
  }
  static VeskError destinationEscape(std::string path) {
    return {Kind::destinationEscape, std::move(path)};
  }
  static VeskError insufficientSpace(std::int64_t needed, std::int64_t available) {
    return {Kind::insufficientSpace, {}, needed, available};
  }
  static VeskError tooLarge(std::int64_t size) { return {Kind::tooLarge, {}, size}; }
  static VeskError offline(std::string nodeId) { return {Kind::offline, std::move(nodeId)}; }
  static VeskError transport(std::string message) { return {Kind::transport, std::move(message)}; }
  static VeskError transferFailed(std::string reason) {
    return {Kind::transferFailed, std::move(reason)};
  }
  static VeskError notImplemented(std::string message) {
    return {Kind::notImplemented, std::move(message)};
  }
  static VeskError pairFailed() { return {Kind::pairFailed}; }
  static VeskError rateLimited() { return {Kind::rateLimited}; }
  static VeskError transferCancelled() { return {Kind::transferCancelled}; }

  Kind kind() const { return kind_; }
  // The string payload (message, node id, name, path or reason); empty for
  // the other cases.
  const std::string& text() const { return text_; }
  // The integer payload: keychain status, frame length, size, or `needed`.
  std::int64_t number() const { return number_; }
  std::int64_t needed() const { return number_; }
  std::int64_t available() const { return second_; }

  std::string description() const { return rendered_; }
  const char* what() const noexcept override { return rendered_.c_str(); }

  bool operator==(const VeskError& other) const {
    return kind_ == other.kind_ && text_ == other.text_ && number_ == other.number_ &&
           second_ == other.second_;
  }

 private:
  VeskError(Kind kind, std::string text = {}, std::int64_t number = 0, std::int64_t second = 0);

  Kind kind_;
  std::string text_;
  std::int64_t number_;
  std::int64_t second_;
  std::string rendered_;
};

const char* caseName(VeskError::Kind kind);

// The text form of any error: a VeskError's text form, otherwise what().
std::string errorText(const std::exception& error);
std::string errorText(std::exception_ptr error);

}  // namespace vesk
