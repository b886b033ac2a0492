// kinoreel-prep: turns pictures, picture streams, numbered sequences and
// videos into frame files the player reads, ROOT.N.ppm with the
// single-space header, and can play them at once (-p).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cache.h"
#include "cleanup.h"
#include "display.h"
#include "inputs.h"
#include "messages.h"
#include "options.h"
#include "play.h"
#include "run.h"
#include "writeframe.h"

// With -p and no -o, the frames go into a folder named after the first
// input, that goes when the player ends: in the cache, where the frames are
// kept for the next look, else under $TMPDIR.
std::string playfolder(const Options &o, RunOptions &options)
{
    std::string folder, why;
    if (o.cachebound != 0 && opencache(o.cachebound, folder, why)) {
        setremovedfolder(folder);
        options.keep = true;
        options.keyoptions = keyoptions(options);
        return folder;
    }
    if (o.cachebound != 0)
        warn("frames not kept for the next look: " + why);
    return maketempfolder();
}

int main(int argc, char **argv)
{
    atfail(removefolder);
    Options o = readoptions(argc, argv);
    std::string program;
    Monitor screen;
    if (o.passes > 0) {
        program = checkplaying(screen);
    } else if (o.fps != nullptr && o.hznum == 0) {
        // The frames are for this display, most likely: its rate, if any.
        lookatdisplay(screen);
    }
    RunOptions options = runoptions(o, screen);
    std::vector<Input> inputs = expandinputs(o.inputs);

    std::string folder, root = o.root;
    bool ownfolder = o.passes > 0 && !o.rootgiven;
    if (ownfolder) {
        folder = playfolder(o, options);
        root = rootfromname(o.inputs);
    } else if (root.empty()) {
        root = "frame";
    }
    std::string outroot = ownfolder ? folder + "/" + root : root;
    cleanuponsignal();
    if (!ownfolder)
        makefolder(root);

    options.outroot = outroot;
    options.playmemory = o.passes > 0 ? memoryavailable() : -1;
    long long next = convertinputs(inputs, options);
    if (ownfolder)  // the frames may have left the cache
        folder = options.outroot.substr(0, options.outroot.rfind('/'));

    if (o.passes > 0) {
        Pacing pacing{options.fps, options.hz, options.fpstext, options.hztext};
        play(program, folder, ownfolder ? root : outroot, o.first, long(next - 1), o.passes, o.verbose,
             pacing);
    }
    if (o.closed[1])
        fail("standard output: " + std::string(strerror(EBADF)));
    printf("kinoreel %s %ld %lld 1\n", shellword(root).c_str(), o.first, next - 1);
    if (fflush(stdout) != 0 || ferror(stdout))
        fail("standard output: " + std::string(strerror(errno)));
    return 0;
}
