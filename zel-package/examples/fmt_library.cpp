// The compiled part of {fmt}, for a segment_map linked without shared
// libraries (see CMakeLists.txt): Debian ships {fmt} as a shared library only.
// The same definitions as the shared library's own source: the functions of
// format-inl.h, and the templates that format.h declares extern or leaves
// undefined, instantiated for char, the one character type the tools format.

#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {

template auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;
template auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template auto decimal_point_impl(locale_ref) -> char;

}  // namespace detail
FMT_END_NAMESPACE
