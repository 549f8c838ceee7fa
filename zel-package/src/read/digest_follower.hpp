#pragma once
// The build digest on a thread of its own, for a read on more than one
// thread: it hashes the model while the calling thread converts it, section
// by section and list record by list record as the feed publishes them, and
// finishes while the calling thread validates. Validation still comes first:
// the digest is compared only once it has passed.

#include <future>
#include <optional>

#include "read/model_feed.hpp"
#include "zel_package/read.hpp"

namespace zel_package::detail {

class DigestFollower {
public:
    /// Follows `app`, which must stay where it is until the follower is destroyed.
    explicit DigestFollower(const Application& app) : app_(app) {}
    DigestFollower(const DigestFollower&) = delete;
    DigestFollower& operator=(const DigestFollower&) = delete;
    /// Abandons the feed, and waits for the thread.
    ~DigestFollower();

    /// Starts the thread; where none can be had, result() gives none.
    void start();
    /// Where the conversion publishes the model.
    [[nodiscard]] ModelFeed& feed() { return feed_; }
    /// The digest, once the whole model has been published and hashed; none
    /// when the thread did not start.
    [[nodiscard]] std::optional<Digest> result();

private:
    const Application& app_;
    ModelFeed feed_;
    std::future<std::optional<Digest>> digest_;
};

}  // namespace zel_package::detail
