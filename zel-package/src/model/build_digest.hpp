#pragma once
// The build digest of a model that another thread is still converting.

#include <optional>

#include "zel_package/application.hpp"

namespace zel_package::detail {

class ModelFeed;

/// Application::build_digest of `app`, taking each section once `feed`
/// publishes it and a list's records as they are converted, so that hashing
/// runs beside the conversion. None when the feed is abandoned first.
[[nodiscard]] std::optional<Digest> follow_build_digest(const Application& app, ModelFeed& feed);

}  // namespace zel_package::detail
