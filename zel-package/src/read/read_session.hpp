#pragma once
// The runtime of one read: what it needs while it runs belongs to this one
// object. The session holds the read's share in the quota it was given
// (support/memory_quota.hpp) from its start to its end, and for each attempt
// its memory budget, the storage of the model's lists, the list loop that
// charges the budget (list_conversion.hpp) and, on a read of several threads,
// the digest thread and its feed (digest_follower.hpp). wire/ converts one
// record at a time and knows nothing of these.
//
// An attempt that gives way to an earlier read of its quota is dropped whole:
// the message is kept, and start_again() waits for the session's turn.

#include <expected>
#include <memory>
#include <optional>

#include "read/framing.hpp"
#include "support/memory_quota.hpp"
#include "zel_package/read.hpp"

namespace zel_package::detail {

class ReadSession {
public:
    /// A read under `options`, which must outlive the session.
    explicit ReadSession(const ReadOptions& options) : options_(options), share_(options.memory_quota) {}
    ReadSession(const ReadSession&) = delete;
    ReadSession& operator=(const ReadSession&) = delete;

    /// Steps 3 to 15 over a framed message, which is released once it has
    /// been converted; nothing when the attempt gave way to an earlier read
    /// of its quota while it converted: the message is kept, and all else is
    /// dropped. Runs under the guard of Application::read.
    [[nodiscard]] std::optional<std::expected<Application, PackageError>> read(
        std::unique_ptr<FramedMessage>& message);
    /// After an attempt that gave way: waits until the session may run again.
    void start_again() { share_.start_again(); }

private:
    const ReadOptions& options_;
    QuotaShare share_;
};

}  // namespace zel_package::detail
