// ThreadSanitizer defaults for these tests (read only by the TSan runtime; inert otherwise).
// Debian's Qt and libdbus are not instrumented: TSan cannot see the locks and queues inside
// them, so memory that QtDBus hands from the main thread to its connection thread looks
// unsynchronised. Those hand-offs are ignored; races in our own code are still reported.
extern "C" __attribute__((visibility("default"), used)) const char *__tsan_default_suppressions()
{
    return "called_from_lib:libQt6Core.so.6\n"
           "called_from_lib:libQt6DBus.so.6\n"
           "called_from_lib:libdbus-1.so.3\n"
           "called_from_lib:libglib-2.0.so.0\n"
           "race:QVariant::~QVariant\n";
}

// The tests start services with QProcess and then threads of their own; TSan's check against
// that is for fork-without-exec, which QProcess never leaves running.
extern "C" __attribute__((visibility("default"), used)) const char *__tsan_default_options()
{
    return "die_after_fork=0";
}
