#pragma once
// The model of an application package (model.hpp) and its read (read.hpp):
// what most code that reads a package includes.

#include "zel_package/model.hpp"
#include "zel_package/read.hpp"
