// Work run where no system call but read, write and exit is allowed: a child process under
// Linux's strict seccomp, which any other call (a fresh mapping of memory among them) kills with
// SIGKILL. Linux only: elsewhere PLOVA_TEST_SECCOMP is not defined and the tests skip.
#pragma once

#if defined(__linux__) && !defined(__EMSCRIPTEN__)
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#define PLOVA_TEST_SECCOMP 1

namespace plova::test {

enum class SeccompOutcome {
    REFUSED,     // the system refuses strict seccomp (as qemu-user does): nothing was run
    NO_CHILD,    // fork failed
    PASSED,      // `work` returned true
    FAILED,      // `work` returned false
    SYSTEM_CALL, // the child was killed: `work` made a system call
};

// Runs `work` (a callable returning bool) in a forked child under strict seccomp, on a copy of
// the caller's memory, and says how it ended.
template <class Work> SeccompOutcome run_under_strict_seccomp(Work work) {
    constexpr int REFUSED = 77;
    const pid_t child = fork();
    if (child < 0) return SeccompOutcome::NO_CHILD;
    if (child == 0) {
        if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) != 0) syscall(SYS_exit, REFUSED);
        syscall(SYS_exit, work() ? 0 : 1);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return SeccompOutcome::NO_CHILD;
    if (WIFSIGNALED(status)) return SeccompOutcome::SYSTEM_CALL;
    if (WIFEXITED(status) && WEXITSTATUS(status) == REFUSED) return SeccompOutcome::REFUSED;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? SeccompOutcome::PASSED
                                                         : SeccompOutcome::FAILED;
}

} // namespace plova::test
#endif
