#pragma once
// The three binding lists of a model (inputs, outputs, weights) in their
// declared order, each with its names: the one way to go over them all.

#include <array>
#include <cstdint>
#include <string_view>

#include "zel_package/model.hpp"

namespace zel_package {

/// Which binding list a binding, or a region slice, belongs to.
enum class BindingList : std::uint8_t { Inputs, Outputs, Weights };

/// One binding list of a model: which it is, its field's name ("inputs"),
/// what one of its bindings is called ("input"), and its bindings.
struct BindingListView {
    BindingList list;
    std::string_view name;
    std::string_view singular;
    const ModelVector<Binding>& bindings;
};

/// The binding lists of `app`, indexed by `BindingList`.
[[nodiscard]] inline std::array<BindingListView, 3> binding_lists(const Application& app) noexcept {
    return {{{BindingList::Inputs, "inputs", "input", app.inputs},
             {BindingList::Outputs, "outputs", "output", app.outputs},
             {BindingList::Weights, "weights", "weight", app.weights}}};
}

/// The binding list `list` of `app`.
[[nodiscard]] inline BindingListView binding_list(const Application& app, BindingList list) noexcept {
    return binding_lists(app)[static_cast<std::size_t>(list)];
}

}  // namespace zel_package
