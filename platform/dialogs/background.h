#pragma once

#include <functional>

namespace platform {

// Runs `work` on a thread of its own while this, the user-interface thread, keeps its event loop
// going, so that windows repaint and answer; returns once `work` has ended. An exception of
// `work` is thrown here.
void runWithLiveEventLoop(const std::function<void()>& work);

} // namespace platform
