/*
 * Builds the text form of a VeskError and extracts text from arbitrary exceptions. The constructor
 * renders the case name and its payload once into rendered_, with strings passing through quote().
 * The errorText overloads work as a pair: the exception_ptr one rethrows to reach the exception,
 * then hands it to the other.
 */
#include <VeskKit/VeskError.hpp>
#include <cstdio>

namespace vesk {

namespace {

// Quoted the way a string payload is shown in a case's text form.
std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        // Escaping quotes and backslashes keeps the end of the payload unambiguous: a"b is shown
        // as "a\"b".
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out.push_back(c);
    }
  }
  out += '"';
  return out;
}

}  // namespace

const char* caseName(VeskError::Kind kind) {
  using K = VeskError::Kind;
  switch (kind) {
    case K::identityUnavailable:
      return "identityUnavailable";
    case K::keychain:
      return "keychain";
    case K::invalidNodeId:
      return "invalidNodeId";
    case K::notPaired:
      return "notPaired";
    case K::frameTooLarge:
      return "frameTooLarge";
    case K::malformedFrame:
      return "malformedFrame";
    case K::unsafeFilename:
      return "unsafeFilename";
    case K::destinationEscape:
      return "destinationEscape";
    case K::insufficientSpace:
      return "insufficientSpace";
    case K::tooLarge:
      return "tooLarge";
    case K::offline:
      return "offline";
    case K::transport:
      return "transport";
    case K::transferFailed:
      return "transferFailed";
    case K::notImplemented:
      return "notImplemented";
    case K::pairFailed:
      return "pairFailed";
    case K::rateLimited:
      return "rateLimited";
    case K::transferCancelled:
      return "transferCancelled";
  }
  // For a value outside the enum; the switch has no default, so compilers can warn when a new Kind
  // lacks a name.
  return "unknown";
}

// The kind decides which of text, number and second appear in the rendered form. The body reads
// text_ because text has already been moved from.
VeskError::VeskError(Kind kind, std::string text, std::int64_t number, std::int64_t second)
    : kind_(kind), text_(std::move(text)), number_(number), second_(second) {
  std::string payload;
  switch (kind) {
    case Kind::keychain:
    case Kind::frameTooLarge:
      payload = std::to_string(number_);
      break;
    case Kind::tooLarge:
      payload = "size: " + std::to_string(number_);
      break;
    case Kind::insufficientSpace:
      // Here number is the space needed and second the space available: 500 and 200 give
      // "insufficientSpace(needed: 500, available: 200)".
      payload = "needed: " + std::to_string(number_) + ", available: " + std::to_string(second_);
      break;
    case Kind::notPaired:
    case Kind::offline:
      payload = "nodeId: " + quote(text_);
      break;
    case Kind::transferFailed:
      payload = "reason: " + quote(text_);
      break;
    case Kind::pairFailed:
    case Kind::rateLimited:
    case Kind::transferCancelled:
      break;
    default:
      // The remaining kinds show their text alone, so a new Kind lands here unless it gets its own
      // case.
      payload = quote(text_);
  }
  rendered_ = caseName(kind);
  // Only the three kinds without a payload skip the parentheses. An empty text still quotes to two
  // characters, so it renders as ("").
  if (!payload.empty()) rendered_ += "(" + payload + ")";
}

std::string errorText(const std::exception& error) {
  // The pointer form of dynamic_cast gives null for other exception types instead of throwing, so
  // they fall through to what().
  if (auto vesk = dynamic_cast<const VeskError*>(&error)) return vesk->description();
  return error.what();
}

std::string errorText(std::exception_ptr error) {
  try {
    // A null pointer throws nothing, so control passes the handlers and reaches the empty string
    // at the end.
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    // Caught by reference, so the dynamic type survives and a VeskError is still recognised by the
    // other overload.
    return errorText(e);
  } catch (...) {
    // Covers thrown values not derived from std::exception, such as an int, which carry no what().
    return "unknown error";
  }
  return {};
}

}  // namespace vesk
