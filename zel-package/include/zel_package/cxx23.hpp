#pragma once
// Stops a build that compiles the headers of zel_package below C++23, with one
// line that says so: the headers return std::expected (C++23) everywhere, and
// a compiler without it would otherwise report every use. Every public header
// includes this one first.
//
// A #error would not stop the compiler, whose errors about std::expected
// would follow it; a missing include does stop it, so the message is the name
// of the file that cannot be found.

#include <version>

#if !defined(__cpp_lib_expected) || __cpp_lib_expected < 202202L
#include "zel_package needs C++23 (std::expected): compile with -std=c++23 or later"
#endif
