#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

// The test process's own settings in a sanitizer build.
extern "C" const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}

// No test touches the user's own cache of frames kept for the next look:
// every program run from here keeps them in a folder of the test process's,
// unless the test names another.
namespace {
const std::string kTestCache = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "kinoreel-cache-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        perror("mkdtemp");
        abort();
    }
    setenv("XDG_CACHE_HOME", pattern.c_str(), 1);
    atexit([] { std::filesystem::remove_all(getenv("XDG_CACHE_HOME")); });
    return pattern;
}();
}  // namespace

std::string makedir()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "kinoreel-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        perror("mkdtemp");
        abort();
    }
    return pattern;
}

void removedir(const std::string &dir)
{
    std::filesystem::remove_all(dir);
}

void writefile(const std::string &path, const std::string &content)
{
    std::ofstream(path, std::ios::binary) << content;
}

const std::string kHint =
    "kinoreel: hint: frames must be files ROOT.N.ppm in binary PPM with the header \"P6 W H 255 \" "
    "(single spaces, no line feeds); kinoreel-prep converts other pictures, videos and numbered "
    "names\n";

const std::string kDir = "\x01" "dir";
const std::string kLink = "\x01" "link:";

void makeentry(const std::string &path, const std::string &content)
{
    if (content == kDir)
        std::filesystem::create_directory(path);
    else if (content.rfind(kLink, 0) == 0)
        std::filesystem::create_symlink(content.substr(kLink.size()), path);
    else
        writefile(path, content);
}

std::string readfile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string pixelbytes(int w, int h, int seed)
{
    std::string bytes(size_t(w) * h * 3, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = char((i * 7 + size_t(seed) * 53 + 1) & 0xff);
    return bytes;
}

std::string ppm(int w, int h, int seed)
{
    return "P6 " + std::to_string(w) + " " + std::to_string(h) + " 255 " + pixelbytes(w, h, seed);
}

static std::string readall(int fd)
{
    std::string text;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, size_t(n));
    return text;
}

PlayerRun runplayer(const std::string &dir, const std::vector<std::string> &args,
                    const std::vector<std::string> &env)
{
    return runprogram(KINOREEL_BIN, dir, args, env);
}

PlayerRun runcaptured(const std::string &dir, const std::vector<std::string> &args,
                      const std::string &keys, const std::vector<std::string> &env)
{
    std::vector<std::string> all{std::string("LD_PRELOAD=") + CAPTURE_LIB,
                                 "KINOREEL_CAPTURE=" + dir, "KINOREEL_KEYS=" + keys};
    all.insert(all.end(), env.begin(), env.end());
    return runplayer(dir, args, all);
}

std::vector<std::string> capturedscreens(const std::string &dir, int w, int h)
{
    std::string grabs = readfile(dir + "/screen.rgb");
    size_t size = size_t(w) * h * 3;
    std::vector<std::string> pictures;
    for (size_t start = 0; start + size <= grabs.size(); start += size)
        pictures.push_back(grabs.substr(start, size));
    return pictures;
}

PrivateX startprivatex(const char *screen)
{
    int ready[2];
    if (pipe(ready) != 0) {
        perror("pipe");
        abort();
    }
    pid_t pid = fork();
    if (pid == 0) {
        // The server goes with the tests, however they end.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        close(ready[0]);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        std::string fd = std::to_string(ready[1]);
        // -displayfd: the server picks a free display and writes its number
        // there once it accepts connections.
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen,
               "-nolisten", "tcp", "-noreset", static_cast<char *>(nullptr));
        _exit(126);
    }
    close(ready[1]);
    std::string number;
    char c;
    while (read(ready[0], &c, 1) == 1 && c != '\n')
        number += c;
    close(ready[0]);
    if (number.empty()) {
        fprintf(stderr, "Xvfb did not start\n");
        abort();
    }
    return {pid, "DISPLAY=:" + number};
}

void stopprivatex(const PrivateX &x)
{
    kill(x.pid, SIGTERM);
    waitpid(x.pid, nullptr, 0);
}

std::vector<std::string> capturedpictures(const std::string &dir, int w, int h)
{
    std::string frames = readfile(dir + "/frames.rgb");
    size_t rowbytes = size_t(w) * 3, size = rowbytes * h;
    std::vector<std::string> pictures;
    for (size_t start = 0; start < frames.size(); start += size) {
        std::string picture;
        // glReadPixels gives the bottom row first.
        for (int r = h - 1; r >= 0; --r)
            picture += frames.substr(start + r * rowbytes, rowbytes);
        pictures.push_back(picture);
    }
    return pictures;
}

std::vector<std::string> listdir(const std::string &dir)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

PlayerRun runprogram(const char *program, const std::string &dir,
                     const std::vector<std::string> &args, const std::vector<std::string> &env,
                     const std::string &input)
{
    // Kept outside dir, so that the program sees only its own files there.
    std::string errpath = dir + ".stderr", inpath = dir + ".stdin";
    writefile(inpath, input);
    int out[2];
    if (pipe(out) != 0) {
        perror("pipe");
        abort();
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(out[0]);
        dup2(out[1], 1);
        int err = open(errpath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, 2);
        int in = open(inpath.c_str(), O_RDONLY);
        dup2(in, 0);
        if (chdir(dir.c_str()) != 0)
            _exit(125);
        // For a sanitizer build of the player (ignored otherwise): blocks too
        // large for memory come back null as in a plain build, and the
        // capture library may be preloaded ahead of the runtime. No leak
        // check: the GL driver leaks and is unloaded before the check, so
        // no suppression can name it; the memcheck test covers the player.
        setenv("ASAN_OPTIONS", "allocator_may_return_null=1:detect_leaks=0:verify_asan_link_order=0", 1);
        for (const std::string &var : env)
            putenv(strdup(var.c_str()));
        std::vector<char *> argv{const_cast<char *>(program)};
        for (const std::string &arg : args)
            argv.push_back(strdup(arg.c_str()));
        argv.push_back(nullptr);
        alarm(30);  // survives exec: a player that hangs dies of SIGALRM
        execv(program, argv.data());
        _exit(126);
    }
    close(out[1]);
    PlayerRun run;
    run.out = readall(out[0]);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.err = readfile(errpath);
    unlink(errpath.c_str());
    unlink(inpath.c_str());
    return run;
}

std::vector<std::string> captureenv(const std::string &dir)
{
    return {std::string("PREP=") + PREP_BIN, "TMPDIR=" + dir + "/tmp", "XDG_CACHE_HOME=" + dir + "/cache",
            std::string("LD_PRELOAD=") + CAPTURE_LIB, "KINOREEL_CAPTURE=" + dir, "KINOREEL_KEYS="};
}

std::string withavailablememory(const std::string &dir, int availablekb,
                                const std::string &command)
{
    writefile(dir + "/meminfo",
              "MemTotal: 1000 kB\nMemAvailable: " + std::to_string(availablekb) + " kB\n");
    return "unshare -m sh -c 'mount --bind meminfo /proc/meminfo && " + command + "'";
}

int srgbcode(float v)
{
    if (!(v > 0))
        return 0;
    if (v >= 1)
        return 255;
    double e = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(double(v), 1 / 2.4) - 0.055;
    return int(std::lround(e * 255));
}
