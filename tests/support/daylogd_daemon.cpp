/*
 * Runs the daemon's starting command, takes the pid from its pid file, then follows that pid.
 * exit_status reaps children and marks `ended` once the daemon is among them. running and
 * terminate build on it, and end kills whatever is still alive. start must come first: with a pid
 * of 0, every call does nothing or reports no daemon.
 */
#include "support/daylogd_daemon.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "support/process.h"
#include "support/wait.h"

void daylogd_daemon::end()
{
    if (daemon_pid > 0 && !ended) {
        kill(daemon_pid, SIGKILL);
        exit_status(std::chrono::seconds(10));
    }
}

std::string daylogd_daemon::start(const std::string &program, const std::vector<std::string> &args,
                                  const std::string &pid_path, std::string *errors)
{
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    process_result started = run_program(argv);
    if (errors != nullptr) *errors = started.err;
    if (started.exit_status != 0)
        return "the starting command ended with " + std::to_string(started.exit_status) + ": " + started.err;
    std::ifstream in(pid_path);
    std::stringstream text;
    text << in.rdbuf();
    daemon_pid = atoi(text.str().c_str());
    ended = false;
    return daemon_pid > 0 ? "" : "no pid in " + pid_path;
}

int daylogd_daemon::exit_status(std::chrono::milliseconds timeout)
{
    int result = -1;
    wait_until([&] {
        int status = 0;
        pid_t pid;
        // waitpid(-1) reaps any child, so other orphans reaching this process are collected too. A
        // reaped daemon is remembered in `ended` because waitpid reports it only once.
        while ((pid = waitpid(-1, &status, WNOHANG)) > 0)
            if (pid == daemon_pid) {
                ended = true;
                // Signal deaths are offset by 1000 so they never collide with exit codes; SIGKILL
                // (9) gives 1009.
                result = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
            }
        return ended;
    }, timeout);
    return result;
}

bool daylogd_daemon::running()
{
    return daemon_pid > 0 && !ended && kill(daemon_pid, 0) == 0 && exit_status(std::chrono::milliseconds(0)) == -1;
}

int daylogd_daemon::terminate()
{
    if (daemon_pid <= 0) return -1;  // a pid of 0 would signal the test's own process group
    kill(daemon_pid, SIGTERM);
    return exit_status(std::chrono::seconds(20));
}
