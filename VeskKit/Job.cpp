/*
 * Sorts the exception that ended a job: cancellation passes silently, and anything else becomes
 * one error line and goes no further.
 */
#include <VeskKit/Job.hpp>

namespace vesk {

void Job::reportEscaped(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const CancellationError&) {
  } catch (const std::exception& e) {
    Logger::shared().log(LogLevel::error, std::string("background job ended: ") + e.what());
  } catch (...) {
    Logger::shared().log(LogLevel::error, "background job ended: unknown error");
  }
}

}  // namespace vesk
