#pragma once
// Compact JSON writing, for the rooms above the platform layer: the one
// writer of the tree is the layer's (platform/json_writer.hpp), which its
// own files use too.

#include "platform/json_writer.hpp"

namespace corvane_common::json {

using platform::json::append_quoted;
using platform::json::quoted;
using platform::json::Writer;

}  // namespace corvane_common::json
