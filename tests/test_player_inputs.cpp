// Frame names that are not plain files, and ranges that are mostly holes,
// through the real player: a FIFO named like a frame, with and without a
// writer, and the opens a sparse range costs (counted with strace).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include "harness.h"

namespace {

std::string readlines(int n, int w, int h)
{
    return "Opening a." + std::to_string(n) + ".ppm\nSuccess!\nRead frame " + std::to_string(n) +
           ": (" + std::to_string(w) + "," + std::to_string(h) + ",255)\n";
}

// Starts a process that opens the FIFO at path for writing, which waits for
// a reader, then writes content and ends with status 0 (or dies of
// SIGPIPE when its reader has gone). Returns once it waits in the open.
pid_t startwriter(const std::string &path, const std::string &content)
{
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(path.c_str(), O_WRONLY);
        if (fd < 0)
            _exit(2);
        size_t done = 0;
        while (done < content.size()) {
            ssize_t n = write(fd, content.data() + done, content.size() - done);
            if (n <= 0)
                _exit(3);
            done += size_t(n);
        }
        _exit(0);
    }
    std::string wchan = "/proc/" + std::to_string(pid) + "/wchan";
    for (int i = 0; i < 2000 && readfile(wchan) != "wait_for_partner"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return pid;
}

TEST(PlayerFifo, WithAWaitingWriterIsReadLikeAFile)
{
    // Frame 1 large enough that its copy outlasts the writer's first write.
    const int w = 1024, h = 1024;
    std::string dir = makedir();
    writefile(dir + "/a.1.ppm", ppm(w, h, 1));
    ASSERT_EQ(mkfifo((dir + "/a.2.ppm").c_str(), 0600), 0);
    pid_t writer = startwriter(dir + "/a.2.ppm", ppm(w, h, 2));
    ASSERT_EQ(readfile("/proc/" + std::to_string(writer) + "/wchan"), "wait_for_partner");

    PlayerRun run = runcaptured(dir, {"a", "1", "2", "1"});
    int status = -1;
    waitpid(writer, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Reading a.ppm.1 -> a.ppm.2\n" + readlines(1, w, h) + readlines(2, w, h));
    EXPECT_TRUE(capturedpictures(dir, w, h) ==
                (std::vector<std::string>{pixelbytes(w, h, 1), pixelbytes(w, h, 2)}))
        << "the pictures shown";
    removedir(dir);
}

TEST(PlayerFifo, WithNoWriterIsAnUnreadableHeaderAndTheRunEnds)
{
    std::string dir = makedir();
    ASSERT_EQ(mkfifo((dir + "/a.1.ppm").c_str(), 0600), 0);
    writefile(dir + "/a.2.ppm", ppm(64, 48, 2));
    PlayerRun run = runcaptured(dir, {"a", "1", "2", "1"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "Reading a.ppm.1 -> a.ppm.2\nOpening a.1.ppm\nSuccess!\n"
                       "ERROR: frame 1: unreadable header\n" +
                           readlines(2, 64, 48));
    EXPECT_EQ(run.err, kHint);
    EXPECT_TRUE(capturedpictures(dir, 64, 48) ==
                (std::vector<std::string>{std::string(64 * 48 * 3, '\0'), pixelbytes(64, 48, 2)}))
        << "the pictures shown";
    removedir(dir);
}

// The read-ahead of the files after a frame looks before it opens: a FIFO
// further on is left alone until its turn, then read like a file.
TEST(PlayerFifo, FurtherOnIsNotOpenedAhead)
{
    std::string dir = makedir();
    for (int n : {1, 2, 4})
        writefile(dir + "/a." + std::to_string(n) + ".ppm", ppm(8, 8, n));
    ASSERT_EQ(mkfifo((dir + "/a.3.ppm").c_str(), 0600), 0);
    PlayerRun run = runprogram("/bin/sh", dir,
                               {"-c", "timeout 20 strace -qq -f -e trace=openat -o opens $KINOREEL a 1 4 0"},
                               {std::string("KINOREEL=") + KINOREEL_BIN});
    EXPECT_EQ(run.status, 0) << run.err;
    std::istringstream opens(readfile(dir + "/opens"));
    int fifoopens = 0;
    for (std::string line; std::getline(opens, line);)
        fifoopens += line.find("\"a.3.ppm\"") != std::string::npos;
    EXPECT_EQ(fifoopens, 1) << "the loader's own open only";
    removedir(dir);
}

// How many times each frame file of root was opened (openat), or looked
// up at all (stat calls too), from an strace log.
std::map<std::string, int> opencounts(const std::string &log, bool lookups = false)
{
    std::map<std::string, int> counts;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        size_t start = line.find("\"s.");
        bool open = line.find("openat(") != std::string::npos;
        if ((!open && !lookups) || start == std::string::npos)
            continue;
        size_t end = line.find('"', start + 1);
        ++counts[line.substr(start + 1, end - start - 1)];
    }
    return counts;
}

struct SparseCase {
    const char *name;
    std::vector<int> present;  // s.N.ppm written
    int last;                  // the range is 1..last
};

const SparseCase kSparse[] = {
    {"OnlyTheFirst", {1}, 5000},
    {"HolesBetween", {1, 2, 3, 5, 9, 10}, 12},
    {"OnlyTheLast", {300}, 300},
};

class SparseRange : public testing::TestWithParam<SparseCase> {};

TEST_P(SparseRange, EachMissingFileCostsOneOpen)
{
    const SparseCase &c = GetParam();
    std::string dir = makedir();
    for (int n : c.present)
        writefile(dir + "/s." + std::to_string(n) + ".ppm", ppm(64, 48, n));
    PlayerRun run = runprogram(
        "/bin/sh", dir,
        {"-c", "timeout 20 strace -qq -f -e trace=openat,newfstatat,statx,stat,lstat -o opens $KINOREEL s 1 " +
                   std::to_string(c.last) + " 0 >/dev/null"},
        {std::string("KINOREEL=") + KINOREEL_BIN});
    EXPECT_EQ(run.status, 0) << run.err;
    std::string log = readfile(dir + "/opens");
    std::map<std::string, int> counts = opencounts(log);
    // The read-ahead looks at no more than one missing file a stored frame.
    int lookups = 0, missing = 0;
    for (const auto &entry : opencounts(log, true))
        lookups += entry.second;
    missing = c.last - int(c.present.size());
    // Each stored frame: its own open, the read-ahead's look and open, and
    // at most one look at a missing file after it.
    EXPECT_LE(lookups, missing + 4 * int(c.present.size())) << "path lookups of s.N.ppm";
    int extra = 0;
    for (int n = 1; n <= c.last; ++n) {
        bool there = std::find(c.present.begin(), c.present.end(), n) != c.present.end();
        int count = counts["s." + std::to_string(n) + ".ppm"];
        if (!there) {
            EXPECT_EQ(count, 1) << "s." << n << ".ppm, missing";
            if (count != 1 && ++extra > 5)
                break;
        } else {
            // Its own open, and one for the read-ahead's hint.
            EXPECT_GE(count, 1) << "s." << n << ".ppm";
            EXPECT_LE(count, 2) << "s." << n << ".ppm";
        }
    }
    removedir(dir);
}

INSTANTIATE_TEST_SUITE_P(Player, SparseRange, testing::ValuesIn(kSparse), CaseName());

}  // namespace
