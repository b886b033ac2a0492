// What the rooms of kinoreel-prep call of one another: the inputs and
// their patterns, the two decoders, and the frame writer.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <unordered_map>
#include <utility>
#include <string>
#include <vector>

struct Picture {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;  // rows top first, 3 bytes a pixel
    // As decoded, before it was scaled down to fit (fitpicture).
    int decodedwidth = 0;
    int decodedheight = 0;
};

// --- messages (messages.cpp)

// Whether c is a control byte (below space, or DEL).
bool iscontrol(unsigned char c);
// The text with control bytes shown as \xNN, never sent raw to a terminal.
std::string printable(const std::string &text);
// "kinoreel-prep: MESSAGE" on standard error, then status 1.
[[noreturn]] void fail(const std::string &message);
void warn(const std::string &message);
// A word as the shell takes it back: quoted unless plainly safe.
std::string shellword(const std::string &word);
// The one status line of a terminal: text written in place of the last,
// and taken away; messages take it away before they are written.
void showstatus(const std::string &text);
void clearstatus();
// Seconds on the monotonic clock.
double now();


// --- inputs and patterns (inputs.cpp)

struct Input {
    std::string name;  // as shown in messages: the path, or "standard input"
    std::string path;  // what to open; empty for standard input
    long long skip;    // frame numbers left empty before it (a gap in a pattern)
    bool known;        // dev and ino hold the file's identity
    dev_t dev;
    ino_t ino;
};

// The inputs the arguments stand for, patterns expanded in numeric order.
// Warns of a gap in a pattern and of a plain list whose numbers go down.
std::vector<Input> expandinputs(const std::vector<std::string> &args);

// The root a temporary folder's frames are named after, from the first
// input: its base name without extension, without its number field (of a
// pattern, or of the first name of a numbered sequence) and the separators
// around it, without control bytes; "frame" when nothing is left.
std::string rootfromname(const std::vector<std::string> &args);

// --- decoding (pnm.cpp, decode.cpp)

// Whether the player can show a picture of w x h: sides up to 32767 (the X
// window system's limit) and at most 2147483647 bytes of RGB. Else error
// says so.
bool fitsplayer(long long w, long long h, std::string &error);

// Floating-point (linear) pictures keep their values as they stand, clipped
// to 8 bits, instead of being encoded with the sRGB transfer function (-l).
extern bool keeplinear;

// The exposure of floating-point pictures (-e): their samples are
// multiplied by exposuregain first. Any other input is refused.
extern bool exposing;
extern float exposuregain;
// Whether the first bytes of a file mark a floating-point picture (EXR, PFM).
bool floatingpoint(const unsigned char *head, size_t size);
// Said of an input that -e cannot expose.
extern const char *const kNotFloatingPoint;

// Called for each picture of an input, in order; position counts from 1.
// It may take the picture's pixels; false: decode no more.
using PictureSink = std::function<bool(Picture &, long position)>;

// Reports progress of a video: seconds decoded and its duration (0 when
// unknown).
using ProgressSink = std::function<void(double seconds, double duration)>;

enum PnmResult {
    PnmPicture,  // picture holds the next picture of the stream
    PnmEnd,      // the stream ended cleanly before another picture
    PnmError,    // error says what is wrong
};

// Reads the next netpbm picture (P1 to P7) of a stream of pictures back to
// back, as 8-bit RGB. size is the bytes left in a regular file, or -1: a
// header that claims more pixels than that is refused before any memory is
// taken.
PnmResult readpicture(FILE *file, long long size, Picture &picture, std::string &error);

// Whether the first two bytes of an input mark netpbm (P1 to P7, or white
// space before one, as between the pictures of a stream); next is EOF when
// the first byte is not 'P'.
bool looksnetpbm(int firstbyte, int next);

// Decodes every picture of a still or video that FFmpeg's libraries read,
// from file (positioned at its start), calling sink for each. On failure
// returns false with error set ("picture 3: ..." or a reason for the whole
// input). threads: the decoder's own threads for pictures that stand alone
// (0: one per core); a video's frames are always decoded on every core.
bool decodemedia(FILE *file, const Input &input, int threads, const PictureSink &sink,
                 const ProgressSink &progress, std::string &error);

// Linear light, 8-bit sRGB encoded (0 for NaN and below 0, 255 from 1):
// srgb8 by tables, once srgbprepare has built them; srgb8formula computed.
void srgbprepare();
uint8_t srgb8(float linear);
uint8_t srgb8formula(float linear);
// count 32-bit float samples, step bytes apart, big- or little-endian, as
// srgb8 codes written outstep bytes apart.
void srgbrow(const uint8_t *in, int step, bool bigendian, int count, uint8_t *out, int outstep);

// --- fitting pictures to a screen (fit.cpp)

// The size a w x h picture takes to fit inside boxw x boxh: itself where it
// fits, else scaled down with its aspect ratio kept, each side rounded to
// the nearest pixel and at least 1.
void fittedsize(int w, int h, int boxw, int boxh, int &outw, int &outh);
// Scales picture down to fit inside boxw x boxh (nothing where boxw is 0);
// decodedwidth and decodedheight keep its size before. Throws bad_alloc
// when the memory cannot be had.
void fitpicture(Picture &picture, int boxw, int boxh);

// --- writing frames (writeframe.cpp)

// Creates the folder of a root and its parents where missing (mkdir -p).
void makefolder(const std::string &root);

// The inputs still to be read, by file identity (device and inode), each
// with the names it is still to be read under, first first: looked up in
// constant time, so that a run is linear in its number of inputs.
struct FileIdHash {
    size_t operator()(const std::pair<dev_t, ino_t> &id) const
    {
        return std::hash<unsigned long long>()((unsigned long long)id.first * 0x9e3779b97f4a7c15ULL ^
                                               (unsigned long long)id.second);
    }
};
using PendingInputs =
    std::unordered_map<std::pair<dev_t, ino_t>, std::deque<std::string>, FileIdHash>;

// All of inputs, as still to be read; and input, read now, taken off.
PendingInputs pendinginputs(const std::vector<Input> &inputs);
void takeinput(PendingInputs &pending, const Input &input);

// Makes sure nothing plays at a gap's frame name: a file left there by an
// earlier run is removed with force, else the run stops; a folder there,
// or an input still to be read, always stops it.
void cleargap(const std::string &name, bool force, const PendingInputs &pending);

// The files named like frames of outroot (ROOT.N.ppm, N as printf writes
// it) that are in its folder now, by number. A gap is checked against
// them: one look at the folder, where a lookup a number would make a gap
// of millions cost millions of system calls.
using FramesThere = std::map<long long, std::string>;
FramesThere framesthere(const std::string &outroot);
// cleargap for every frame number from..from+count-1 that there holds.
void cleargaps(const FramesThere &there, long long from, long long count, bool force,
               const PendingInputs &pending);

// Writes picture as the frame file name: under a temporary name beside it,
// then moved into place, never over an existing file unless force, and
// never over one of pending (inputs still to be read).
void writeframe(const std::string &name, const Picture &picture, bool force,
                const PendingInputs &pending);
// Writes name as a repeat of the frame file from, the same picture: a hard
// link to it where the file system allows, else a copy of picture, written
// as writeframe writes it.
void repeatframe(const std::string &from, const std::string &name, const Picture &picture,
                 bool force, const PendingInputs &pending);

// Removes, on SIGINT, SIGTERM, SIGHUP, SIGQUIT or SIGPIPE, the temporary
// file being written and, when a folder is given, that folder with every
// frame written in it; a signal ignored at the start stays ignored. SIGXFSZ
// is ignored, so that a file-size limit is a write error.
void cleanuponsignal();
// Blocks those signals, the old mask kept in old.
void blockcleanedsignals(sigset_t &old);
// Puts every signal above back as it was at the start (for the player).
void startdispositions();
// Whether sig was ignored when the program started.
bool ignoredfromstart(int sig);
void setremovedfolder(const std::string &folder);
// The player's process, which a signal is passed on to.
void setplayer(pid_t pid);
void removefolder();

// --- the run (run.cpp)

// What a run is asked to do.
struct RunOptions {
    std::string outroot;     // frames are outroot.N.ppm
    long first = 1;          // N of the first frame
    bool force = false;      // -f
    bool stdinclosed = false;
    long long playmemory = -1;  // 0 or more (-p): the bytes the player may take
    int jobs = 1;            // workers decoding side by side
    int fitwidth = 0;        // -z: pictures scaled to fit inside this box; 0: none
    int fitheight = 0;
    bool fitscreen = false;  // the box is the screen's (-p without -z): said when it scales
    // -r: swaps per picture, swapsnum / swapsden (R / FPS, 1 or more), and
    // how it is said ("24 fps on a display at 60 Hz"); empty without -r.
    long long swapsnum = 1, swapsden = 1;
    std::string cadence;
};

// Reads every picture of inputs, in order, and writes each as the frame
// outroot.N.ppm, N from first, gaps left out; stops the run on the first
// error. With -r a picture is written as one frame a swap of its time,
// the repeats hard links of the first. With playmemory 0 or more (-p),
// also stops before writing a picture that would make the sequence larger
// than that many bytes, the memory the player may take. Gives the number
// after the last frame.
long long convertinputs(const std::vector<Input> &inputs, const RunOptions &options);
// Whether the run's workers are decoding: the process then ends without
// running the destructors of what they use.
bool workersrunning();

// The memory the system reports available (MemAvailable), in bytes, as the
// player checks it; -1 when unknown.
long long memoryavailable();
