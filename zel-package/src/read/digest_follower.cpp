// The digest thread's life: started once the blobs are in, abandoned and
// joined before the model it reads goes; and what it runs, the build digest
// of build_digest.hpp written section by section as the feed publishes them.
// See digest_follower.hpp.

#include "read/digest_follower.hpp"

#include <exception>

#include "model/build_digest.hpp"

namespace zel_package::detail {
namespace {

// Hashes list section `section` of `feed` as its records become final: its
// length, then its records, a batch at a time so that an abandoned feed is
// noticed soon. False when the feed is abandoned.
template <class Record>
bool follow_list(CanonicalHasher& hash, ModelFeed& feed, std::size_t section) {
    auto published = feed.wait_for(section, 0);
    if (published.abandoned) {
        return false;
    }
    hash_len(hash, published.size);
    const auto* records = static_cast<const Record*>(published.records);
    std::size_t done = 0;
    while (done < published.size) {
        const std::size_t batch_end = std::min(published.ready, done + ModelFeed::BATCH);
        for (; done < batch_end; ++done) {
            hash_record(hash, records[done]);
        }
        if (done < published.size) {
            published = feed.wait_for(section, done);  // at once while records wait to be hashed
            if (published.abandoned) {
                return false;
            }
        }
    }
    return true;
}

// Application::build_digest of `app`, taking each section once `feed`
// publishes it and a list's records as they are converted. None when the
// feed is abandoned first.
std::optional<Digest> follow_build_digest(const Application& app, ModelFeed& feed) {
    CanonicalHasher hash;
    hash_header(hash);
    std::size_t section = 0;
    bool abandoned = false;
    for_each_field<Application>([&](const auto& field) {
        using FieldType = std::remove_cvref_t<decltype(field)>;
        if (abandoned) {
            return;
        }
        if constexpr (FieldType::kind == FieldKind::RecordList) {
            using Record = typename std::remove_cvref_t<decltype(field.of(app))>::value_type;
            abandoned = !follow_list<Record>(hash, feed, section);
        } else {
            abandoned = feed.wait_for(section, 0).abandoned;
            if (!abandoned) {
                hash_field(hash, field, app);
            }
        }
        ++section;
    });
    if (abandoned) {
        return std::nullopt;
    }
    return hash.finish();
}

}  // namespace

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
