#pragma once

#include <VeskKit/TransferStatus.hpp>
#include <VeskKit/VeskError.hpp>
#include <exception>
#include <filesystem>
#include <string>

namespace vesk {

// How the transfer engine names what went wrong: the error a send raises,
// the status it leaves, the reason a receiver sends back.

// The error a send raises for `error`: transferCancelled when the job was
// cancelled or the error is a cancellation, a VeskError unchanged, anything
// else transferFailed with its description.
VeskError sendFailure(std::exception_ptr error, bool cancelled);

// The outcome a send's error leaves on its record.
TransferStatus sendOutcome(const VeskError& error);

// The reason text of a failure: "offline", a transferFailed reason,
// "cancelled" for any cancellation, another VeskError's text form, or the
// error's own description.
std::string failureReason(std::exception_ptr error);

// Failures that mean the peer could not be reached, which a queued send
// survives: offline, transport, transferFailed("peer did not respond").
bool isUnreachable(std::exception_ptr error);
// Of those, the ones a lost connection gives (offline, transport): worth a
// retry while the contact's control channel is, or is again, up.
bool isConnectionLoss(std::exception_ptr error);
bool isCancelled(std::exception_ptr error);

// The last path component a person would call the file's name, also for a
// path that ends in a separator.
std::string lastPathComponent(const std::filesystem::path& path);

}  // namespace vesk
