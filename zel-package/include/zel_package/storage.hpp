#pragma once
// The former name of stored_blob.hpp, kept for code that includes it.
#include "zel_package/stored_blob.hpp"
