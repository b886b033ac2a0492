// Times a command from its start to the first picture on the screen, as a
// viewer sees it: the X screen's middle row is read every millisecond, and
// the first picture is there when that row holds many colours (a cleared
// window, the bare root, a black or grey frame hold one or two). It then
// sums the CPU time of every process of the command until that moment,
// ends them all, and prints "WALL CPU" in seconds on standard output.
//   firstpicture COMMAND   (run by /bin/sh, on $DISPLAY)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <vector>

namespace {

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// The colours of the screen's middle row.
size_t colours(Display *display)
{
    Screen *screen = DefaultScreenOfDisplay(display);
    XImage *row = XGetImage(display, DefaultRootWindow(display), 0, HeightOfScreen(screen) / 2,
                            unsigned(WidthOfScreen(screen)), 1, AllPlanes, ZPixmap);
    if (row == nullptr)
        return 0;
    std::set<unsigned long> seen;
    for (int x = 0; x < row->width && seen.size() < 64; ++x)
        seen.insert(XGetPixel(row, x, 0));
    XDestroyImage(row);
    return seen.size();
}

// CPU seconds of the process tree under root: each live process's own time
// and that of the children it has waited for.
double treecpu(pid_t root)
{
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, double> cpu;
    double tick = double(sysconf(_SC_CLK_TCK));
    DIR *proc = opendir("/proc");
    while (dirent *e = proc != nullptr ? readdir(proc) : nullptr) {
        pid_t pid = pid_t(atoi(e->d_name));
        if (pid <= 0)
            continue;
        char path[64], text[1024];
        snprintf(path, sizeof path, "/proc/%d/stat", pid);
        FILE *f = fopen(path, "r");
        if (f == nullptr)
            continue;
        size_t got = fread(text, 1, sizeof text - 1, f);
        fclose(f);
        text[got] = '\0';
        const char *after = strrchr(text, ')');  // the name may hold anything
        int ppid;
        unsigned long long utime, stime;
        long long cutime, cstime;
        if (after == nullptr ||
            sscanf(after + 2, "%*c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu %lld %lld", &ppid,
                   &utime, &stime, &cutime, &cstime) != 5)
            continue;
        parent[pid] = ppid;
        cpu[pid] = double(utime + stime) / tick + double(cutime + cstime) / tick;
    }
    if (proc != nullptr)
        closedir(proc);
    double sum = 0;
    for (const auto &[pid, seconds] : cpu) {
        pid_t p = pid;
        while (p > 1 && p != root && parent.count(p) != 0)
            p = parent[p];
        if (p == root)
            sum += seconds;
    }
    return sum;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: firstpicture COMMAND\n");
        return 2;
    }
    Display *display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        fprintf(stderr, "firstpicture: cannot open display\n");
        return 1;
    }
    if (colours(display) > 8) {
        fprintf(stderr, "firstpicture: the screen shows a picture already\n");
        return 1;
    }
    double start = now();
    pid_t child = fork();
    if (child == 0) {
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", argv[1], static_cast<char *>(nullptr));
        _exit(127);
    }
    setpgid(child, child);
    double wall = -1, cpu = 0;
    int status = 0;
    while (wall < 0) {
        if (colours(display) > 8) {
            wall = now() - start;
            cpu = treecpu(child);
            break;
        }
        if (waitpid(child, &status, WNOHANG) == child) {
            fprintf(stderr, "firstpicture: the command ended (status %d) before any picture\n",
                    WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
            return 1;
        }
        usleep(1000);
    }
    // The command's whole group goes: the players do not end by themselves
    // before their last pass.
    kill(-child, SIGTERM);
    for (int k = 0; k < 2000 && waitpid(child, &status, WNOHANG) == 0; ++k)
        usleep(1000);
    kill(-child, SIGKILL);
    waitpid(child, &status, 0);
    // What the group left on the screen goes with its windows.
    for (int k = 0; k < 2000 && colours(display) > 8; ++k)
        usleep(1000);
    printf("%.3f %.3f\n", wall, cpu);
    XCloseDisplay(display);
    return 0;
}
