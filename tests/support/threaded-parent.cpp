// threaded-parent: runs a command as its child while a second thread of its
// own waits, as a job manager with threads of its own runs a hook.
//
//   threaded-parent COMMAND [ARG...]
//
// Prints "second thread TID" (flushed) before it starts the command, and
// exits with the command's status (128 + the signal that ended it). A kill
// sent to the second thread's id ends the whole process.

#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

int main(int argc, char* argv[])
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: threaded-parent COMMAND [ARG...]\n");
        return 2;
    }
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return 2;
    std::thread([fd = ready[1]] {
        const pid_t tid = gettid();
        if (write(fd, &tid, sizeof tid) != sizeof tid)
            return;
        for (;;)
            pause();
    }).detach();
    pid_t tid = 0;
    if (read(ready[0], &tid, sizeof tid) != sizeof tid)
        return 2;
    std::printf("second thread %d\n", tid);
    std::fflush(stdout);

    pid_t child = 0;
    if (posix_spawn(&child, argv[1], nullptr, nullptr, argv + 1, environ) != 0) {
        std::perror("threaded-parent: cannot start the command");
        return 2;
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child)
        return 2;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
