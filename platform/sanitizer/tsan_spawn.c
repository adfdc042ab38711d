// Linked into every program of a ThreadSanitizer build, never into a shipped one.
//
// Qt starts child processes with clone(CLONE_VM | CLONE_VFORK): the child runs in our memory
// until it execs. ThreadSanitizer's clone hook then runs its after-fork bookkeeping in that child,
// on the parent's own thread state, which leaves the parent thread ignoring every lock it takes
// from then on (and so reporting races that are not there). A plain fork, which the sanitizer
// models, gives Qt what it asks for: Qt falls back to fork on kernels without vfork-like clone,
// so its child code does not rely on sharing our memory.
#define _GNU_SOURCE
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

int __interceptor_clone(int (*fn)(void *), void *stack, int flags, void *arg, ...);

int clone(int (*fn)(void *), void *stack, int flags, void *arg, ...)
{
    va_list more;
    va_start(more, arg);
    int *parentTid = va_arg(more, int *);
    void *tls = va_arg(more, void *);
    int *childTid = va_arg(more, int *);
    va_end(more);

    const int vforkLike = CLONE_VM | CLONE_VFORK;
    if ((flags & vforkLike) != vforkLike || (flags & CLONE_THREAD))
        return __interceptor_clone(fn, stack, flags, arg, parentTid, tls, childTid);

    const pid_t pid = fork();
    if (pid == 0)
        _exit(fn(arg));
    if (pid < 0)
        return -1;
    if (flags & CLONE_PIDFD) {
        const int pidfd = (int)syscall(SYS_pidfd_open, pid, 0);
        if (pidfd < 0) {
            kill(pid, SIGKILL);
            waitpid(pid, NULL, 0);
            return -1;
        }
        *parentTid = pidfd;
    }
    return pid;
}
