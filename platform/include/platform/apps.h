// Running applications, asked by their bundle identifier. The presentation
// applications that the slideshow control drives (Keynote, PowerPoint) do not run on
// Linux, so none of them is ever found running here.
#pragma once

#include <string_view>

namespace platform::apps {

// Whether at least one instance of the application runs (and has not terminated).
bool is_running(std::string_view bundle_id);

}  // namespace platform::apps
