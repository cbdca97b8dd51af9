/*
 * Stub that reports no named application as ever running.
 */
#include "platform/apps.h"

namespace platform::apps {

bool is_running(std::string_view) { return false; }

}  // namespace platform::apps
