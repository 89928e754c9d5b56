// Loading the accelerator plug-in and watching what it prints, for its tests.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace fectest
{

constexpr int kSlots = 14;
using InitFn = void(void **table);

inline std::string
plugin_path()
{
    return std::string(NORVEX_BIN_DIR) + "/fecoffload.so";
}

// The plug-in, loaded once per process as the client loads it.
inline void *
plugin_handle()
{
    static void *h = dlopen(plugin_path().c_str(), RTLD_NOW | RTLD_LOCAL);
    return h;
}

// The fourteen slots as fecoffload_init leaves them.
struct Table {
    void *slot[kSlots];
};

inline bool
load_table(Table *t)
{
    void *h = plugin_handle();
    if (h == nullptr)
        return false;
    auto *init = reinterpret_cast<InitFn *>(dlsym(h, "fecoffload_init"));
    if (init == nullptr)
        return false;
    init(t->slot);
    return true;
}

template <class Fn>
Fn *
slot_fn(const Table &t, int i)
{
    return reinterpret_cast<Fn *>(t.slot[i]);
}

// Runs fn with the standard output sent to a temporary file and returns what
// was written.
template <class F>
std::string
capture_stdout(F &&fn)
{
    fflush(stdout);
    FILE *tmp = tmpfile();
    if (tmp == nullptr) {
        ADD_FAILURE() << "no temporary file";
        fn();
        return {};
    }
    int saved = dup(STDOUT_FILENO);
    dup2(fileno(tmp), STDOUT_FILENO);
    fn();
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string out;
    rewind(tmp);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), tmp)) > 0)
        out.append(buf, n);
    fclose(tmp);
    return out;
}

struct ChildResult {
    int exit_code = -1; // -1 when the child did not exit normally
    std::string out;    // its standard output
};

// Runs fn in a child process (EAL can be initialised once per process) and
// returns fn's result as the exit code with everything the child printed on
// its standard output.
template <class F>
ChildResult
run_in_child(F &&fn)
{
    ChildResult r;
    fflush(stdout);
    fflush(stderr);
    int fds[2];
    if (pipe(fds) != 0)
        return r;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return r;
    }
    if (pid == 0) {
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        close(fds[1]);
        int rc = fn();
        fflush(stdout);
        _exit(rc);
    }
    close(fds[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof(buf))) > 0)
        r.out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        r.exit_code = WEXITSTATUS(status);
    return r;
}

} // namespace fectest
