#pragma once
// The reply of the channel and topic list actions: each saved channel's
// settings with its name under `nameKey`, in the saved order.
#include "core/JsonText.h"

namespace quillon {

Json channel_list_entries(const Json& saved, const char* nameKey);

}  // namespace quillon
