// The command line of kinoreel-prep: its options read and their values
// checked, each bad one said in one line before any work; --help and
// --version answered.
#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "messages.h"
#include "options.h"
#include "formats/exr.h"
#include "pixels/convert.h"
#include "pixels/view.h"

namespace {

const char *const kUsage =
    "usage: kinoreel-prep [-o ROOT] [-s FIRST] [-f] [-l] [-e STOPS] [-L LAYER]\n"
    "                     [-V VIEW] [-D DISPLAY] [-z WxH] [-r FPS] [-R HZ]\n"
    "                     [-j JOBS] [-p PASSES] [-C SIZE] [-v] INPUT...";

// The long options' values: beyond every short option's letter.
const int kHelpOption = 1000, kVersionOption = 1001;

// --help: the usage, one line per option, then the rules a user trips on.
const char *const kHelp =
    "Turns pictures, numbered sequences and videos into frames ROOT.N.ppm that\n"
    "kinoreel plays, and prints the kinoreel command that plays them.\n"
    "\n"
    "  -o ROOT     write ROOT.N.ppm (default: frame; with -p, a folder of its own)\n"
    "  -s FIRST    number the first frame FIRST (default: 1)\n"
    "  -f          replace frame files that exist already\n"
    "  -l          keep linear floating-point pictures (EXR, PFM) linear, not sRGB\n"
    "  -e STOPS    expose floating-point pictures (EXR, PFM) STOPS stops brighter\n"
    "              (negative: darker) first; other inputs are refused\n"
    "  -L LAYER    show this layer or part of EXR pictures (default: R, G, B, else\n"
    "              Blender's *.Combined)\n"
    "  -V VIEW     show floating-point pictures through this view of the display\n"
    "              (default: $OCIO's default view, else the sRGB curve)\n"
    "  -D DISPLAY  the display of $OCIO's config for -V (default: its default)\n"
    "  -z WxH      scale pictures larger than WxH down to fit inside it; -z 1 keeps\n"
    "              every pixel (default: with -p, the screen's size; else 1)\n"
    "  -r FPS      pictures a second: each picture repeated for the swaps of its time\n"
    "              on a display at -R HZ (default: as fast as buffer swaps allow)\n"
    "  -R HZ       the display's refresh rate for -r (default: as XRandR reports it,\n"
    "              60 where it reports none)\n"
    "  -j JOBS     decode JOBS pictures at a time (default: one per core)\n"
    "  -p PASSES   play the frames with kinoreel, PASSES times over, once written\n"
    "  -C SIZE     keep at most SIZE (K, M, G) of -p's frames for the next look\n"
    "              (default: a quarter of the free space, at most 20G; 0: none)\n"
    "  -v          with -p, show the player's whole log instead of one closing line\n"
    "  --help      show this help and end\n"
    "  --version   show the version and end\n"
    "\n"
    "INPUT is a picture or video file, - for standard input, or a numbered-sequence\n"
    "pattern: %d, %04d or #### in the file name, read in numeric order.\n"
    "Every picture must have the size of the first.\n"
    "Existing frame files and inputs still to be read are never overwritten.\n"
    "See man kinoreel-prep for every rule and message.\n";

// Whether descriptor fd was closed when the program started; it then
// stands open on /dev/null, so that no file opened later takes its number.
bool reopenclosed(int fd)
{
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
        return false;
    int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null != fd)
        _exit(1);
    return true;
}

long number(const char *option, const char *text, long least, const char *what)
{
    char *end;
    errno = 0;
    long value = strtol(text, &end, 10);
    // White space is no more a part of a number before it than after it.
    if (*text == '\0' || isspace((unsigned char)*text) || *end != '\0' || errno != 0 ||
        value < least || value > INT_MAX)
        fail(std::string(option) + " " + shellword(text) + ": not " + what);
    return value;
}

// A decimal without sign or exponent ("24", "23.976", ".5") as num / den,
// at most 1000 with six decimals: rates and stops, exact, so that a cadence
// falls on whole swaps where it should.
bool decimal(const char *text, long long &num, long long &den)
{
    num = 0, den = 1;
    bool digits = false, point = false;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c == '.' && !point) {
            point = true;
            continue;
        }
        if (*c < '0' || *c > '9' || (point && den == 1000000) || num > 1000000000000LL)
            return false;
        digits = true;
        num = num * 10 + (*c - '0');
        if (point)
            den *= 10;
    }
    return digits && num <= 1000 * den;
}

// A rate as it is said: up to three decimals, no trailing zeros.
std::string ratetext(long long num, long long den)
{
    char text[32];
    snprintf(text, sizeof text, "%.3f", double(num) / double(den));
    std::string out = text;
    out.erase(out.find_last_not_of('0') + 1);
    if (out.back() == '.')
        out.pop_back();
    return out;
}

// -z: "WxH", or "1" for no scaling (width 0).
void fitbox(const char *text, int &width, int &height)
{
    width = height = 0;
    if (strcmp(text, "1") == 0)
        return;
    char *end;
    errno = 0;
    long w = isdigit((unsigned char)text[0]) ? strtol(text, &end, 10) : 0;
    long h = 0;
    if (w > 0 && errno == 0 && *end == 'x' && isdigit((unsigned char)end[1])) {
        const char *at = end + 1;
        h = strtol(at, &end, 10);
    }
    if (w < 1 || h < 1 || w > INT_MAX || h > INT_MAX || errno != 0 || *end != '\0')
        fail("-z " + shellword(text) +
             ": not a size to fit pictures in (WxH, such as 1920x1080, or 1 to keep every pixel)");
    width = int(w), height = int(h);
}

// The most frames -r writes of one picture.
const long long kMostSwaps = 3600;

// -r: each picture shown for R / FPS swaps, R the display's rate; where
// the display reports none (Xvfb, no display) or one beyond what -R takes,
// the rate of most, 60.
void pace(RunOptions &options, const char *fps, long long fpsnum, long long fpsden,
          Monitor screen)
{
    if (screen.ratenum == 0 || screen.ratenum > 1000 * screen.rateden)
        screen.ratenum = 60, screen.rateden = 1;
    // Each picture is shown for one swap at least.
    if ((__int128)fpsnum * screen.rateden > (__int128)screen.ratenum * fpsden)
        fail("-r " + shellword(fps) + ": more pictures a second than a display at " +
             ratetext(screen.ratenum, screen.rateden) + " Hz shows (-R sets its rate)");
    options.swapsnum = screen.ratenum * fpsden;
    options.swapsden = screen.rateden * fpsnum;
    long long g = std::gcd(options.swapsnum, options.swapsden);
    options.swapsnum /= g, options.swapsden /= g;
    // A picture is written as a frame a swap, the repeats links or copies:
    // at most a minute's swaps at 60 Hz, so that a slip of the decimal
    // point cannot fill a disk or the player's memory.
    if (options.swapsnum > kMostSwaps * options.swapsden)
        fail("-r " + shellword(fps) + ": " + ratetext(options.swapsnum, options.swapsden) +
             " frames a picture on a display at " + ratetext(screen.ratenum, screen.rateden) +
             " Hz; -r writes at most " + std::to_string(kMostSwaps) + " frames a picture");
    options.fps = double(fpsnum) / double(fpsden), options.hz = double(screen.ratenum) / double(screen.rateden);
    options.fpstext = ratetext(fpsnum, fpsden), options.hztext = ratetext(screen.ratenum, screen.rateden);
    options.cadence = options.fpstext + " fps on a display at " + options.hztext + " Hz";
}

// -C: a size in bytes, with K, M or G for kibibytes, mebibytes, gibibytes.
long long bytes(const char *option, const char *text)
{
    char *end = nullptr;
    errno = 0;
    long long value = isdigit((unsigned char)*text) ? strtoll(text, &end, 10) : -1;
    const char *units = "KMG";
    const char *unit = value >= 0 && *end != '\0' && end[1] == '\0' ? strchr(units, *end) : nullptr;
    int shift = value < 0 ? -1 : *end == '\0' ? 0 : unit != nullptr ? 10 * int(unit - units + 1) : -1;
    if (shift < 0 || errno != 0 || value > (LLONG_MAX >> shift))
        fail(std::string(option) + " " + shellword(text) +
             ": not a size (bytes, or a number with K, M or G, such as 500M)");
    return value << shift;
}

// -e: exposure in stops, from -100 to 100.
void exposure(const char *text)
{
    long long num, den;
    const char *magnitude = text + (text[0] == '-' || text[0] == '+');
    if (!decimal(magnitude, num, den) || num > 100 * den)
        fail("-e " + shellword(text) + ": not a number of stops (a decimal from -100 to 100)");
    double stops = double(num) / double(den) * (text[0] == '-' ? -1 : 1);
    exposing = true;
    exposuregain = float(exp2(stops));
    floatonly = kNotFloatingPoint;
}

// Takes option opt, with its value optarg, into o; false for one that is
// not an option.
bool takeoption(int opt, Options &o)
{
    if (opt == 'o') {
        o.root = optarg;
        o.rootgiven = true;
    } else if (opt == 's')
        o.first = number("-s", optarg, INT_MIN, "a frame number");
    else if (opt == 'f')
        o.force = true;
    else if (opt == 'l')
        keeplinear = true;
    else if (opt == 'e') {
        exposure(optarg);
    } else if (opt == 'z') {
        fitbox(optarg, o.fitwidth, o.fitheight);
        o.fitgiven = true;
    } else if (opt == 'r') {
        o.fps = optarg;
        if (!decimal(optarg, o.fpsnum, o.fpsden) || o.fpsnum == 0)
            fail("-r " + shellword(optarg) +
                 ": not a number of pictures a second (a decimal above 0)");
    } else if (opt == 'R') {
        if (!decimal(optarg, o.hznum, o.hzden) || o.hznum == 0)
            fail("-R " + shellword(optarg) +
                 ": not a refresh rate (a decimal above 0, at most 1000)");
    }
    else if (opt == 'v')
        o.verbose = true;
    else if (opt == 'L') {
        if (*optarg == '\0')
            fail("-L '': not a layer, part or channel name");
        exrlayer = optarg;
        exrlayergiven = true;
    } else if (opt == 'V')
        o.view = optarg;
    else if (opt == 'D')
        o.display = optarg;
    else if (opt == 'C')
        o.cachebound = bytes("-C", optarg);
    else if (opt == 'j')
        o.jobs = number("-j", optarg, 1, "a number of pictures decoded at a time (1 or more)");
    else if (opt == 'p')
        o.passes = number("-p", optarg, 1, "a number of passes (1 or more)");
    else
        return false;
    return true;
}

// --help and --version: what is owed on standard output cannot go to a
// closed one.
[[noreturn]] void answer(int opt, const Options &o)
{
    if (o.closed[1])
        fail("standard output: " + std::string(strerror(EBADF)));
    if (opt == kHelpOption)
        printf("%s\n\n%s", kUsage, kHelp);
    else
        printf("kinoreel-prep %s\n", KINOREEL_VERSION);
    exit(fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1);
}

// The view floating-point pictures are shown through: -V's, else $OCIO's
// default where the config is set, unless -l keeps them linear.
void setview(const Options &o)
{
    if (keeplinear && (o.view != nullptr || o.display != nullptr))
        fail(std::string(o.view != nullptr ? "-V" : "-D") +
             " with -l: -l keeps floating-point pictures linear, a view shows them for a display");
    std::string error;
    if (!keeplinear && !setupview(o.display, o.view, error))
        fail(error);
    if (o.view != nullptr && floatonly == nullptr)
        floatonly = kNotFloatingPointView;
}

[[noreturn]] void usage()
{
    fprintf(stderr, "%s\n", kUsage);
    exit(1);
}

}  // namespace

Options readoptions(int argc, char **argv)
{
    Options o;
    for (int fd = 0; fd < 3; ++fd)
        o.closed[fd] = reopenclosed(fd);
    long cores = sysconf(_SC_NPROCESSORS_ONLN);
    o.jobs = cores > 0 ? std::min(cores, long(INT_MAX)) : 1;
    int opt;
    opterr = 0;  // the usage line says it all
    static const option longoptions[] = {
        {"help", no_argument, nullptr, kHelpOption},
        {"version", no_argument, nullptr, kVersionOption},
        {nullptr, 0, nullptr, 0},
    };
    while ((opt = getopt_long(argc, argv, "o:s:fle:L:V:D:z:r:R:j:p:vC:", longoptions, nullptr)) != -1) {
        if (opt == kHelpOption || opt == kVersionOption)
            answer(opt, o);
        if (!takeoption(opt, o))
            usage();
    }
    if (optind == argc || (o.rootgiven && o.root.empty()))
        usage();
    // "dir/" would give hidden frames dir/.1.ppm.
    if (o.rootgiven && o.root.back() == '/')
        fail("-o " + o.root + ": a root names frames, not only their folder (say " + o.root +
             "frame)");
    setview(o);
    // The closing line of -p is owed there: said before any work.
    if (o.passes > 0 && !o.verbose && o.closed[1])
        fail("standard output: " + std::string(strerror(EBADF)));
    o.inputs.assign(argv + optind, argv + argc);
    return o;
}

std::string keyoptions(const RunOptions &run)
{
    char gain[32];
    snprintf(gain, sizeof gain, "%a", double(exposing ? exposuregain : 1.0f));
    return std::string("linear ") + (keeplinear ? "1" : "0") + " gain " + gain + " fit " +
           std::to_string(run.fitwidth) + "x" + std::to_string(run.fitheight) + " layer " +
           (exrlayergiven ? "-L " + exrlayer : "") + " view " + viewkey();
}

RunOptions runoptions(const Options &o, Monitor screen)
{
    RunOptions options;
    // With -p the pictures fit the screen unless -z says otherwise.
    if (o.fitgiven) {
        options.fitwidth = o.fitwidth, options.fitheight = o.fitheight;
    } else if (o.passes > 0) {
        // The screen, but no larger than the GL draws: the player refuses
        // frames beyond that.
        options.fitwidth = screen.width, options.fitheight = screen.height;
        if (screen.drawwidth > 0 && screen.drawheight > 0)
            options.fitwidth = std::min(options.fitwidth, screen.drawwidth),
            options.fitheight = std::min(options.fitheight, screen.drawheight);
        options.fitscreen = true;
    }
    if (o.fps != nullptr) {
        if (o.hznum > 0)
            screen.ratenum = o.hznum, screen.rateden = o.hzden;
        pace(options, o.fps, o.fpsnum, o.fpsden, screen);
    }
    options.first = o.first;
    options.force = o.force;
    options.stdinclosed = o.closed[0];
    options.jobs = int(o.jobs);
    return options;
}
