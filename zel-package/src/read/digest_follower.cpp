// The digest thread's life: started once the blobs are in, abandoned and
// joined before the model it reads goes. See digest_follower.hpp.

#include "read/digest_follower.hpp"

#include <exception>

#include "model/build_digest.hpp"

namespace zel_package::detail {

DigestFollower::~DigestFollower() {
    if (digest_.valid()) {
        feed_.abandon();
        digest_.wait();  // the thread reads the model, which must outlive it
    }
}

void DigestFollower::start() {
    try {
        digest_ = std::async(std::launch::async, [this] {
            auto digest = follow_build_digest(app_, feed_);
            feed_.reader_finished();
            return digest;
        });
    } catch (const std::exception&) {
        // no thread to be had (or no memory for one): the caller computes the digest
    }
}

std::optional<Digest> DigestFollower::result() {
    if (!digest_.valid()) {
        return std::nullopt;
    }
    return digest_.get();
}

}  // namespace zel_package::detail
