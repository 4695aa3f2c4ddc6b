/*
 * Turns failures held as exception_ptr into the errors, statuses, reason strings and yes/no
 * answers used for transfers. A stored exception can be inspected only by throwing it again, so
 * the classifiers rethrow it inside a try block and let the matching catch clause pick the answer.
 * sendFailure yields the VeskError that sendOutcome then maps to a status.
 */
#include <VeskKit/CancellationError.hpp>
#include <VeskKit/TransferFailures.hpp>

namespace vesk {

namespace {

constexpr const char* noResponse = "peer did not respond";

}  // namespace

VeskError sendFailure(std::exception_ptr error, bool cancelled) {
  // The flag is tested before the pointer is touched, so a cancelled job gives transferCancelled
  // whatever error came with it.
  if (cancelled) return VeskError::transferCancelled();
  try {
    std::rethrow_exception(error);
  } catch (const CancellationError&) {
    return VeskError::transferCancelled();
  } catch (const VeskError& e) {
    return e;
  } catch (...) {
    // A std::runtime_error("disk full"), for instance, becomes transferFailed with the text "disk
    // full".
    return VeskError::transferFailed(errorText(std::current_exception()));
  }
}

TransferStatus sendOutcome(const VeskError& error) {
  switch (error.kind()) {
    case VeskError::Kind::offline:
      return TransferStatus::failed("offline");
    case VeskError::Kind::transferFailed:
      // Passes on the bare reason, without the case name and quotes that description() would put
      // around it.
      return TransferStatus::failed(error.text());
    case VeskError::Kind::transferCancelled:
      return TransferStatus::cancelled();
    default:
      return TransferStatus::failed(error.description());
  }
}

std::string failureReason(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const CancellationError&) {
    return "cancelled";
  } catch (const VeskError& e) {
    switch (e.kind()) {
      case VeskError::Kind::offline:
        return "offline";
      case VeskError::Kind::transferFailed:
        return e.text();
      case VeskError::Kind::transferCancelled:
        return "cancelled";
      default:
        return e.description();
    }
  } catch (...) {
    return errorText(std::current_exception());
  }
}

bool isUnreachable(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const VeskError& e) {
    // transferFailed counts here only when its text is exactly noResponse; with another reason the
    // answer is false.
    return e.kind() == VeskError::Kind::offline || e.kind() == VeskError::Kind::transport ||
           (e.kind() == VeskError::Kind::transferFailed && e.text() == noResponse);
  } catch (...) {
    return false;
  }
}

bool isConnectionLoss(std::exception_ptr error) {
  // Rethrowing a null exception_ptr is undefined, so no error is answered before the try block.
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const VeskError& e) {
    return e.kind() == VeskError::Kind::offline || e.kind() == VeskError::Kind::transport;
  } catch (...) {
    return false;
  }
}

bool isCancelled(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const CancellationError&) {
    return true;
  } catch (const VeskError& e) {
    // Cancellation may arrive raw or already converted by sendFailure, so both forms are
    // recognised.
    return e.kind() == VeskError::Kind::transferCancelled;
  } catch (...) {
    return false;
  }
}

std::string lastPathComponent(const std::filesystem::path& path) {
  auto name = path.filename();
  // "/a/b/" has an empty filename, so its parent "/a/b" supplies "b"; for "/" the result stays
  // empty.
  if (name.empty() && path.has_parent_path()) name = path.parent_path().filename();
  return name.string();
}

}  // namespace vesk
