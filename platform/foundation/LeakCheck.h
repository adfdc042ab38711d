#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define RV_LEAK_CHECK_EARLY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RV_LEAK_CHECK_EARLY 1
#endif
#endif

#if defined(RV_LEAK_CHECK_EARLY)
#include <sanitizer/lsan_interface.h>
#endif

namespace rv {

// Declared first in main, so it goes last: under AddressSanitizer it looks for leaks once the
// application object is gone but before static destructors run. At exit, Qt's D-Bus thread may
// still be tearing down while the usual check scans, and its thread data would read as leaked.
// Real leaks are reported the same; without the sanitizer this does nothing.
struct LeakCheckAtMainEnd {
    LeakCheckAtMainEnd() = default;
    LeakCheckAtMainEnd(const LeakCheckAtMainEnd &) = delete;
    LeakCheckAtMainEnd &operator=(const LeakCheckAtMainEnd &) = delete;
    ~LeakCheckAtMainEnd()
    {
#if defined(RV_LEAK_CHECK_EARLY)
        __lsan_do_leak_check();
#endif
    }
};

} // namespace rv
