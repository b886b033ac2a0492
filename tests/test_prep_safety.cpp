// kinoreel-prep's safety rules, end to end through the real converter run
// by a shell: nothing lost, nothing misreported. Faults are made real: read
// errors injected with strace, memory limited with ulimit, /dev/full,
// closed descriptors, signals, a file system without hard links.
#include <gtest/gtest.h>

#include <algorithm>

#include "harness.h"

namespace {

// A 3 x 2 netpbm picture whose 18 pixel bytes are the text n, zero-padded.
#define PIC(n, file) "printf 'P6 3 2 255\\n%018d' " #n " > " file
// A file system without hard links and without renameat2's flags.
#define NOLINKS                                                                          \
    "strace -f -qq -o /dev/null -e inject=renameat2:error=EINVAL "                       \
    "-e inject=link,linkat:error=EPERM "
// The second frame's first write held for 3 s, while its temporary file
// exists; the run goes to the background, $! being strace's.
#define HELDWRITE                                                                        \
    "strace -qq -o /dev/null -e trace=write -e inject=write:delay_enter=3000000:when=3 " \
    "$PREP -o out/x two.ppm & sleep 1; "
// A floating-point picture of 4x4.
#define EXRFILE                                                                          \
    "ffmpeg -v error -f lavfi -i color=gray:s=4x4 -vf format=gbrpf32le -c:v exr "        \
    "-frames:v 1 in.exr"
// Pictures of 4082 grey bytes: with its header, 4096 bytes, one read.
#define WIDE "{ printf 'P5 4082 1 255\\n'; head -c 4082 /dev/zero; }"

// A memory limit of about 400 MB for the converter. AddressSanitizer cannot
// start under ulimit -v: there, its allocator refuses large blocks instead.
#ifdef KINOREEL_SANITIZED
const char *const kMemoryLimit =
    "export ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=0:verify_asan_link_order=0:"
    "max_allocation_size_mb=300";
#else
const char *const kMemoryLimit = "ulimit -v 400000";
#endif

struct SafetyCase {
    const char *name;
    const char *make;       // shell commands that set the folder up
    std::string command;    // the run, $PREP and $INJECT standing for the tools
    const char *out;        // the whole of standard output
    const char *err;        // the whole of standard error
    int status;
    const char *check;      // a shell command run afterwards in the folder
    const char *checkout;   // its whole output
};

// A frame name of 252 bytes: legal, with no room for a longer temporary name.
const std::string kLongOut = "kinoreel " + std::string(246, 'a') + " 1 1 1\n";
const std::string kLongLs = std::string(246, 'a') + ".1.ppm\nin.ppm\n";

const SafetyCase kSafety[] = {
    // Not one numbered sequence, so read in the order given: frame 2 would
    // be shot.2.ppm, the input after it.
    {"ForceNeverReplacesAnInputStillToBeRead",
     PIC(1, "shot.1.ppm") "; " PIC(2, "shot.2.ppm") "; " PIC(3, "x.ppm") "; " PIC(10, "shot.10.ppm"),
     "$PREP -f -o shot shot.10.ppm x.ppm shot.2.ppm", "",
     "kinoreel-prep: shot.2.ppm is the input shot.2.ppm, still to be read: not overwritten\n",
     1, "cat shot.1.ppm shot.2.ppm; echo; ls -A",
     "P6 3 2 255 000000000000000010P6 3 2 255\n000000000000000002\n"
     "shot.1.ppm\nshot.10.ppm\nshot.2.ppm\nx.ppm\n"},
    // Each frame replaces the input it came from, read whole by then.
    // Named twice: read once, it is still to be read the second time.
    {"ForceNeverReplacesAnInputNamedAgainLater", PIC(1, "shot.1.ppm") "; " PIC(2, "x.ppm"),
     "$PREP -f -o shot shot.1.ppm x.ppm shot.1.ppm", "",
     "kinoreel-prep: shot.1.ppm is the input shot.1.ppm, still to be read: not overwritten\n", 1,
     "cat shot.1.ppm; echo; ls -A", "P6 3 2 255\n000000000000000001\nshot.1.ppm\nx.ppm\n"},
    {"ForceReplacesAnInputAlreadyRead", PIC(1, "shot.1.ppm") "; " PIC(2, "shot.2.ppm"),
     "$PREP -f -o shot shot.1.ppm shot.2.ppm", "kinoreel shot 1 2 1\n", "", 0,
     "cat shot.1.ppm shot.2.ppm",
     "P6 3 2 255 000000000000000001P6 3 2 255 000000000000000002"},
    {"OneSequenceInShellOrderIsReadInNumericOrder",
     PIC(1, "shot.1.ppm") "; " PIC(2, "shot.2.ppm") "; " PIC(10, "shot.10.ppm"),
     "$PREP -o out/s shot.1.ppm shot.10.ppm shot.2.ppm", "kinoreel out/s 1 3 1\n",
     "kinoreel-prep: shot.1.ppm to shot.10.ppm: 3 files of one numbered sequence, read in numeric "
     "order\n",
     0, "cat out/s.2.ppm out/s.3.ppm", "P6 3 2 255 000000000000000002P6 3 2 255 000000000000000010"},
    {"HeaderClaimBeyondTheFile", "printf 'P6 26000 27000 255\\n123456789' > big.ppm",
     "$LIMIT; $PREP big.ppm", "",
     "kinoreel-prep: big.ppm: picture 1: picture cut short in its pixels\n", 1, "ls -A",
     "big.ppm\n"},
    {"SixteenBitClaimBeyondTheFile", "printf 'P6 26000 27000 65535\\n12' > big.ppm",
     "$LIMIT; $PREP big.ppm", "",
     "kinoreel-prep: big.ppm: picture 1: picture cut short in its pixels\n", 1, "ls -A",
     "big.ppm\n"},
    {"HeaderClaimFromAPipe", "printf 'P6 26000 27000 65535\\n12' > big.ppm",
     "$LIMIT; cat big.ppm | $PREP -", "",
     "kinoreel-prep: standard input: picture 1: picture cut short in its pixels\n", 1, "ls -A",
     "big.ppm\n"},
    {"AllocationThatFailsIsAnError", "true",
     "$LIMIT; { printf 'P5 12000 12000 255\\n'; head -c 144000000 /dev/zero; } | $PREP -",
     "", "kinoreel-prep: standard input: not enough memory\n", 1, "ls -A", ""},
    // The same in a worker, after the frame of the input before it.
    {"AllocationThatFailsInAWorker", PIC(1, "in.ppm"),
     "$LIMIT; { printf 'P5 12000 12000 255\\n'; head -c 144000000 /dev/zero; } | $PREP -j 2 in.ppm -",
     "", "kinoreel-prep: standard input: not enough memory\n", 1, "ls -A", "frame.1.ppm\nin.ppm\n"},
    // The picture decodes, but its copy scaled down to fit (-z) cannot be
    // had: the input's error, nothing written.
    {"AllocationThatFailsInScaling",
     "ffmpeg -v error -f lavfi -i color=gray:s=6000x6000 -pix_fmt gray -frames:v 1 big.png",
     "$LIMIT; $PREP -o f big.png && rm f.1.ppm && $PREP -z 100x100 -o f big.png",
     "kinoreel f 1 1 1\n", "kinoreel-prep: big.png: not enough memory\n", 1, "ls -A", "big.png\n"},
    // FFmpeg's decoder (of an interlaced PNG) cannot take the memory for
    // the picture; under frame threads it says so only when it is flushed.
    {"DecoderOutOfMemory", "python3 $SOURCE/tests/bigpng.py big.png",
     "$LIMIT; $PREP -o f big.png", "", "kinoreel-prep: big.png: picture 1: not enough memory\n", 1,
     "ls -A", "big.png\n"},
    // The PNG reader cannot take the memory for the picture.
    {"PngReaderOutOfMemory", "ffmpeg -v error -f lavfi -i color=red:s=12000x12000 -frames:v 1 big.png",
     "$LIMIT; $PREP -o f big.png", "", "kinoreel-prep: big.png: picture 1: not enough memory\n", 1,
     "ls -A", "big.png\n"},
    // A byte changed inside a PNG's picture data: its chunk's CRC says so.
    {"PngChunkCrcMismatch",
     "ffmpeg -loglevel error -f lavfi -i 'testsrc2=size=64x48,noise=alls=30:allf=t+u' -frames:v 1 "
     "-update 1 good.png && python3 -c \"d = bytearray(open('good.png', 'rb').read()); "
     "d[len(d) // 2] ^= 0x55; open('bad.png', 'wb').write(d)\" && rm good.png",
     "$PREP -o f bad.png", "",
     "kinoreel-prep: bad.png: picture 1: damaged or cut short (CRC mismatch in its IDAT chunk)\n", 1,
     "ls -A", "bad.png\n"},
    // A 68-byte PNG claiming 16000x16000: refused before the decoder takes
    // 768 MB for it, from what its data could hold.
    {"PngClaimBeyondItsData",
     "python3 -c \"import zlib, struct; "
     "c = lambda t, d: struct.pack('>I', len(d)) + t + d + struct.pack('>I', zlib.crc32(t + d)); "
     "open('claim.png', 'wb').write(b'\\x89PNG\\r\\n\\x1a\\n' + "
     "c(b'IHDR', struct.pack('>IIBBBBB', 16000, 16000, 8, 2, 0, 0, 0)) + "
     "c(b'IDAT', zlib.compress(bytes(16), 9)) + c(b'IEND', b''))\"",
     "$LIMIT; $PREP -o f claim.png", "",
     "kinoreel-prep: claim.png: picture 1: damaged or cut short (its 68 bytes cannot hold a picture "
     "of 16000x16000)\n",
     1, "ls -A", "claim.png\n"},
    {"ReadErrorWherePicture2Begins", WIDE " > two.pgm; " WIDE " >> two.pgm",
     "$INJECT two.pgm 2 $PREP two.pgm", "",
     "kinoreel-prep: two.pgm: picture 2: Input/output error\n", 1, "ls -A",
     "frame.1.ppm\ntwo.pgm\n"},
    {"ReadErrorInsideAPicture", "{ printf 'P5 9000 1 255\\n'; head -c 9000 /dev/zero; } > one.pgm",
     "$INJECT one.pgm 2 $PREP one.pgm", "",
     "kinoreel-prep: one.pgm: picture 1: Input/output error\n", 1, "ls -A", "one.pgm\n"},
    {"ReadErrorInADecodedPicture", "convert -seed 1 -size 64x64 xc: +noise Random in.png",
     "$INJECT in.png 2 $PREP in.png", "", "kinoreel-prep: in.png: Input/output error\n", 1,
     "ls -A", "in.png\n"},
    // The read that would find the end fails: the pictures before it are
    // written, and the run still fails, as the input may hold more.
    {"ReadErrorAtTheEndOfAVideo",
     "ffmpeg -v error -f lavfi -i testsrc2=size=64x48:rate=10 -frames:v 5 -c:v mjpeg v.avi",
     "$INJECT v.avi last $PREP -o f v.avi", "", "kinoreel-prep: v.avi: Input/output error\n", 1,
     "ls -A", "f.1.ppm\nf.2.ppm\nf.3.ppm\nf.4.ppm\nf.5.ppm\nv.avi\n"},
    // With -e, a file looked at before anything is written: a failure to
    // read it is said then, naming it.
    {"ReadErrorBeforeExposing", EXRFILE " && cp in.exr a.exr", "$INJECT in.exr 1 $PREP -e 1 a.exr in.exr",
     "", "kinoreel-prep: in.exr: Input/output error\n", 1, "ls -A", "a.exr\nin.exr\n"},
    {"FramesFollowTheUmask", PIC(1, "in.ppm"),
     "umask 002; $PREP -o a in.ppm && umask 027 && $PREP -o b in.ppm",
     "kinoreel a 1 1 1\nkinoreel b 1 1 1\n", "", 0, "stat -c %a a.1.ppm b.1.ppm", "664\n640\n"},
    {"NoHardLinksNorRenameFlags", PIC(1, "in.ppm") " && cat in.ppm in.ppm > two.ppm",
     NOLINKS "$PREP two.ppm", "kinoreel frame 1 2 1\n", "", 0, "ls -A",
     "frame.1.ppm\nframe.2.ppm\nin.ppm\ntwo.ppm\n"},
    {"NoHardLinksStillNoOverwrite",
     PIC(1, "in.ppm") " && cat in.ppm in.ppm > two.ppm && echo keep > frame.2.ppm",
     NOLINKS "$PREP two.ppm", "", "kinoreel-prep: frame.2.ppm exists (-f overwrites)\n", 1,
     "cat frame.2.ppm; ls -A",
     "keep\nframe.1.ppm\nframe.2.ppm\nin.ppm\ntwo.ppm\n"},
    {"SigtermLeavesNoTemporaryFile", PIC(1, "in.ppm") " && cat in.ppm in.ppm > two.ppm",
     HELDWRITE "pkill -TERM -P $!; wait $! 2>/dev/null; echo $?",
     "143\n", "", 0, "ls -A out", "x.1.ppm\n"},
    {"SighupLeavesNoTemporaryFile", PIC(1, "in.ppm") " && cat in.ppm in.ppm > two.ppm",
     HELDWRITE "pkill -HUP -P $!; wait $! 2>/dev/null; echo $?",
     "129\n", "", 0, "ls -A out", "x.1.ppm\n"},
    {"StandardOutputFull", PIC(1, "in.ppm"), "$PREP in.ppm > /dev/full", "",
     "kinoreel-prep: standard output: No space left on device\n", 1, "ls -A",
     "frame.1.ppm\nin.ppm\n"},
    {"StandardOutputClosed", PIC(1, "in.ppm"), "$PREP in.ppm >&-", "",
     "kinoreel-prep: standard output: Bad file descriptor\n", 1, "ls -A", "frame.1.ppm\nin.ppm\n"},
    // A line owed on a closed standard output is an error, said before any
    // work: the version, the help, and -p's closing line.
    {"VersionToAClosedOutput", PIC(1, "in.ppm"), "$PREP --version >&-", "",
     "kinoreel-prep: standard output: Bad file descriptor\n", 1, "ls -A", "in.ppm\n"},
    {"HelpToAClosedOutput", PIC(1, "in.ppm"), "$PREP --help >&-", "",
     "kinoreel-prep: standard output: Bad file descriptor\n", 1, "ls -A", "in.ppm\n"},
    {"PlayToAClosedOutput", PIC(1, "in.ppm"), "$PREP -p 1 in.ppm >&-", "",
     "kinoreel-prep: standard output: Bad file descriptor\n", 1, "ls -A", "in.ppm\n"},
    // A format read by seeking cannot come through a pipe, and is said so.
    {"TiffFromAPipe", "ffmpeg -loglevel error -f lavfi -i testsrc2=size=32x24 -frames:v 1 -update 1 a.tif",
     "cat a.tif | $PREP -", "",
     "kinoreel-prep: standard input: Invalid data found when processing input (from a pipe: TIFF, "
     "TGA, EXR, and MP4 or MOV with the index at its end, need a file)\n",
     1, "ls -A", "a.tif\n"},
    // A turn that is no quarter turn is refused, not ignored.
    {"TurnedByFortyFiveDegrees",
     "ffmpeg -loglevel error -f lavfi -i testsrc2=size=36x20:rate=10 -frames:v 2 -c:v libx264 "
     "plain.mp4 && python3 $SOURCE/tests/set-rotation.py plain.mp4 in.mp4 0.7071 0.7071 -0.7071 "
     "0.7071 && rm plain.mp4",
     "$PREP in.mp4", "",
     "kinoreel-prep: in.mp4: picture 1: its display matrix turns it by 45 degrees: kinoreel-prep "
     "turns pictures by quarter turns only\n",
     1, "ls -A", "in.mp4\n"},
    {"StandardInputClosed", "true", "$PREP - <&-", "",
     "kinoreel-prep: standard input: Bad file descriptor (it is closed)\n", 1, "ls -A", ""},
    {"Directory", "mkdir d", "$PREP d", "", "kinoreel-prep: d: Is a directory\n", 1, "ls -A", "d\n"},
    // Said for what they are: neither is damage nor a format unknown.
    {"AnimatedWebpIsNotSupported",
     "ffmpeg -loglevel error -f lavfi -i testsrc2=size=96x64:rate=10 -frames:v 5 -loop 0 a.webp && "
     "grep -q ANMF a.webp",
     "$PREP a.webp", "",
     "kinoreel-prep: a.webp: animated WebP is not supported (FFmpeg 5.1 decodes still WebP only)\n",
     1, "ls -A", "a.webp\n"},
    {"Mp4CutBeforeItsIndex",
     "ffmpeg -loglevel error -f lavfi -i testsrc2=size=32x24 -frames:v 10 -c:v libx264 v.mp4 && "
     "head -c $(($(stat -c %s v.mp4) / 2)) v.mp4 > c.mp4 && rm v.mp4",
     "$PREP c.mp4", "",
     "kinoreel-prep: c.mp4: damaged or cut short (moov atom not found: its index is missing)\n", 1,
     "ls -A", "c.mp4\n"},
    {"NotAPicture", "echo hello > t.txt", "$PREP t.txt", "",
     "kinoreel-prep: t.txt: not a picture or video that kinoreel-prep can read\n", 1, "ls -A",
     "t.txt\n"},
    {"DamagedPicture",
     "convert -seed 1 -size 64x64 xc: +noise Random n.png && head -c 6000 n.png > half.png",
     "$PREP half.png", "",
     "kinoreel-prep: half.png: picture 1: damaged or cut short (chunk too big)\n", 1, "ls -A",
     "half.png\nn.png\n"},
    {"LongestLegalRootName", PIC(1, "in.ppm"), "$PREP -o " + std::string(246, 'a') + " in.ppm",
     kLongOut.c_str(), "", 0, "ls -A", kLongLs.c_str()},
    {"ControlBytesInANameAreEscaped", "true", "$PREP \"$(printf 'a\\033[2Jb.ppm')\"", "",
     "kinoreel-prep: a\\x1b[2Jb.ppm: No such file or directory\n", 1, "ls -A", ""},
    {"ControlBytesInAHeaderAreEscaped", "printf 'P6 3 \\001 255\\n' > c.ppm", "$PREP c.ppm", "",
     "kinoreel-prep: c.ppm: picture 1: bad height: '\\x01' is not a digit\n", 1, "ls -A",
     "c.ppm\n"},
    {"ControlBytesInTheRootAreQuoted", PIC(1, "in.ppm"), "$PREP -o \"$(printf 'a\\tb')\" in.ppm",
     "kinoreel $'a\\x09b' 1 1 1\n", "", 0, "ls -A", "a\tb.1.ppm\nin.ppm\n"},
    {"RootFolderIsCreated", PIC(1, "in.ppm"), "$PREP -o a/b/c/x in.ppm", "kinoreel a/b/c/x 1 1 1\n",
     "", 0, "ls -A a/b/c", "x.1.ppm\n"},
    // A frame beyond the file size limit: the write fails, and no temporary
    // file stays.
    {"FailedWriteLeavesNoTemporaryFile",
     "{ printf 'P5 200 200 255\\n'; head -c 40000 /dev/zero; } > big.pgm",
     "trap '' XFSZ; ulimit -f 64; $PREP big.pgm", "",
     "kinoreel-prep: cannot write frame.1.ppm: File too large\n", 1, "ls -A", "big.pgm\n"},
    // The printed command, run by the shell as it stands, plays the frames.
    {"PrintedCommandRunsAsItStands", PIC(1, "in.ppm"),
     "cmd=$($PREP -o \"it's a\" in.ppm) && echo \"$cmd\" && eval \"$cmd\"",
     "kinoreel 'it'\\''s a' 1 1 1\nReading it's a.ppm.1 -> it's a.ppm.1\nOpening it's a.1.ppm\n"
     "Success!\nRead frame 1: (3,2,255)\n",
     "", 0, "ls -A", "in.ppm\nit's a.1.ppm\n"},
    {"PatternMatchesNothing", "true", "$PREP 'shot.%d.png'", "",
     "kinoreel-prep: shot.%d.png: no file matches\n", 1, "ls -A", ""},
    {"PatternWithTwoFields", "true", "$PREP 'a%d_##.png'", "",
     "kinoreel-prep: a%d_##.png: more than one number field (%d, %0Nd or #) in a pattern\n", 1,
     "ls -A", ""},
    {"FolderCannotBeCreated", PIC(1, "in.ppm"), "$PREP -o /proc/x/y in.ppm", "",
     "kinoreel-prep: cannot create folder /proc/x: No such file or directory\n", 1, "ls -A",
     "in.ppm\n"},
    // Without the cache (-C 0), or where it cannot be used, as here.
    {"TemporaryFolderCannotBeCreated", PIC(1, "in.ppm"), "TMPDIR=/nonexistent $PREP -C 0 -p 1 in.ppm",
     "", "kinoreel-prep: cannot create a folder in /nonexistent: No such file or directory\n", 1,
     "ls -A", "in.ppm\n"},
    {"NeitherCacheNorTemporaryFolder", PIC(1, "in.ppm"),
     "XDG_CACHE_HOME= HOME=/dev/null TMPDIR=/nonexistent $PREP -p 1 in.ppm", "",
     "kinoreel-prep: frames not kept for the next look: /dev/null/.cache/kinoreel: Not a directory\n"
     "kinoreel-prep: cannot create a folder in /nonexistent: No such file or directory\n", 1,
     "ls -A", "in.ppm\n"},
    // Only the file named is read: a list of files or a playlist named like
    // a picture pulls nothing in from elsewhere on the disk.
    {"FfconcatListIsNotFollowed",
     "ffmpeg -v error -f lavfi -i testsrc2=size=32x24:rate=10 -frames:v 5 other.mp4 && "
     "printf 'ffconcat version 1.0\\nfile other.mp4\\n' > innocent.png",
     "$PREP -o f innocent.png", "",
     "kinoreel-prep: innocent.png: refers to other files (a playlist or a list of files): only "
     "the file named is read\n",
     1, "ls -A", "innocent.png\nother.mp4\n"},
    {"HlsPlaylistIsNotFollowed",
     "ffmpeg -v error -f lavfi -i testsrc2=size=32x24:rate=10 -frames:v 5 -f mpegts other.ts && "
     "printf '#EXTM3U\\n#EXT-X-TARGETDURATION:1\\n#EXTINF:1.0,\\nother.ts\\n#EXT-X-ENDLIST\\n' "
     "> innocent.png",
     "$PREP -o f innocent.png", "",
     "kinoreel-prep: innocent.png: refers to other files (a playlist or a list of files): only "
     "the file named is read\n",
     1, "ls -A", "innocent.png\nother.ts\n"},
    {"SubtitleIndexIsNotFollowed",
     "printf '# VobSub index file, v7 (do not modify this line!)\\nsize: 720x480\\n"
     "id: en, index: 0\\ntimestamp: 00:00:01:000, filepos: 000000000\\n' > v.idx && "
     "head -c 2048 /dev/zero > v.sub",
     "strace -f -qq -e trace=openat -o trace $PREP -o f v.idx; s=$?; grep -c v.sub trace; rm trace; "
     "exit $s",
     "0\n",
     "kinoreel-prep: v.idx: refers to other files (a playlist or a list of files): only the file "
     "named is read\n",
     1, "ls -A", "v.idx\nv.sub\n"},
    // Planes of a raw picture named .Y are read from its .U and .V files.
    {"SplitPlanesAreNotFollowed",
     "head -c 64 /dev/zero > a.Y && head -c 16 /dev/zero > a.U && head -c 16 /dev/zero > a.V",
     "$PREP -o f a.Y", "",
     "kinoreel-prep: a.Y: refers to other files (a playlist or a list of files): only the file "
     "named is read\n",
     1, "ls -A", "a.U\na.V\na.Y\n"},
    // A picture the decoder could not decode whole stops the run, named.
    {"JpegCutAtThreeQuarters",
     "ffmpeg -v error -f lavfi -i testsrc2=size=64x48 -frames:v 1 -q:v 3 a.jpg && "
     "head -c $(($(stat -c %s a.jpg) * 3 / 4)) a.jpg > cut.jpg && rm a.jpg",
     "$PREP -o f cut.jpg", "",
     "kinoreel-prep: cut.jpg: picture 1: damaged or cut short (overread 8)\n", 1, "ls -A",
     "cut.jpg\n"},
    {"ExrZipCutAtHalf",
     "ffmpeg -v error -f lavfi -i testsrc2=size=64x48 -frames:v 1 -pix_fmt gbrpf32le -c:v exr "
     "-compression zip16 a.exr && head -c $(($(stat -c %s a.exr) / 2)) a.exr > cut.exr && rm a.exr",
     "$PREP -o f cut.exr", "",
     "kinoreel-prep: cut.exr: picture 1: damaged or cut short (the file ends early)\n",
     1, "ls -A", "cut.exr\n"},
    {"MjpegWithADamagedPicture",
     "ffmpeg -v error -f lavfi -i testsrc2=size=64x48:rate=10 -frames:v 10 -c:v mjpeg -q:v 3 m.avi "
     "&& python3 \"$SOURCE/tests/damage-mjpeg.py\" m.avi bad.avi 5 && rm m.avi",
     "$PREP -o f bad.avi", "",
     "kinoreel-prep: bad.avi: picture 5: damaged or cut short (overread 8)\n", 1, "ls -A",
     "bad.avi\nf.1.ppm\nf.2.ppm\nf.3.ppm\nf.4.ppm\n"},
    {"MjpegPictureWithoutItsScan",
     "ffmpeg -v error -f lavfi -i testsrc2=size=64x48:rate=10 -frames:v 10 -c:v mjpeg -q:v 3 m.avi "
     "&& python3 \"$SOURCE/tests/damage-mjpeg.py\" m.avi bad.avi 5 noscan && rm m.avi",
     "$PREP -o f bad.avi", "",
     "kinoreel-prep: bad.avi: picture 5: damaged or cut short (a frame header with no picture data "
     "after it)\n",
     1, "ls -A", "bad.avi\nf.1.ppm\nf.2.ppm\nf.3.ppm\nf.4.ppm\n"},
    // A raw MJPEG stream whose picture 5 lost its start: the demuxer makes
    // one packet of pictures 4 and 5, and the decoder never looks past 4.
    {"MjpegStreamPictureStartZeroed",
     "ffmpeg -loglevel error -f lavfi -i 'testsrc2=size=96x64:rate=10,noise=alls=30:allf=t+u' "
     "-frames:v 10 -c:v mjpeg -q:v 3 -f mjpeg m.mjpeg && python3 \"$SOURCE/tests/damage-mjpeg.py\" "
     "m.mjpeg bad.mjpeg 5 zerostart && rm m.mjpeg",
     "$PREP -o f bad.mjpeg", "",
     "kinoreel-prep: bad.mjpeg: picture 5: damaged or cut short (a second picture in one packet, its "
     "start damaged)\n",
     1, "ls -A", "bad.mjpeg\nf.1.ppm\nf.2.ppm\nf.3.ppm\nf.4.ppm\n"},
    // The last chunk's header is there, its data ten bytes short.
    {"ExrZipShortByTenBytes",
     "ffmpeg -v error -f lavfi -i testsrc2=size=64x48 -frames:v 1 -pix_fmt gbrpf32le -c:v exr "
     "-compression zip16 a.exr && head -c -10 a.exr > cut.exr && rm a.exr",
     "$PREP -o f cut.exr", "",
     "kinoreel-prep: cut.exr: picture 1: damaged or cut short (the file ends early)\n",
     1, "ls -A", "cut.exr\n"},
    // TIFF's decoder only logs the damage it meets.
    {"TiffWithDamagedData",
     "ffmpeg -v error -f lavfi -i testsrc2=size=64x48 -frames:v 1 a.tiff && "
     "printf '\\377\\377\\377\\377\\377\\377\\377\\377' | "
     "dd of=a.tiff bs=1 seek=$(($(stat -c %s a.tiff) / 2)) conv=notrunc status=none",
     "$PREP -o f a.tiff", "",
     "kinoreel-prep: a.tiff: picture 1: damaged or cut short (Run went out of bounds)\n", 1,
     "ls -A", "a.tiff\n"},
    // H.264 conceals the macroblocks it lost and says so only at
    // information level; the frame's own flag may come too late.
    {"H264PictureConcealed",
     "ffmpeg -v error -f lavfi -i testsrc2=size=64x48:rate=10 -frames:v 10 -c:v libx264 a.mp4 && "
     "printf '\\377\\377\\377\\377\\377\\377' | "
     "dd of=a.mp4 bs=1 seek=$(($(stat -c %s a.mp4) * 3 / 10)) conv=notrunc status=none",
     "$PREP -o f a.mp4", "",
     "kinoreel-prep: a.mp4: picture 1: damaged or cut short (concealing 10 DC, 10 AC, 10 MV errors "
     "in I frame)\n",
     1, "ls -A", "a.mp4\n"},
    // Made fatal under frame threads, this damage aborted the libraries.
    {"Mpeg4DamageIsAnErrorNotACrash",
     "ffmpeg -v error -f lavfi -i testsrc2=size=64x48:rate=10 -frames:v 10 -c:v mpeg4 a.mp4 && "
     "printf '\\377\\377\\377\\377\\377\\377' | "
     "dd of=a.mp4 bs=1 seek=$(($(stat -c %s a.mp4) / 4)) conv=notrunc status=none",
     "$PREP -o f a.mp4", "", "kinoreel-prep: a.mp4: picture 1: damaged or cut short (illegal dc vlc)\n",
     1, "ls -A", "a.mp4\n"},
    // The container ends inside picture 10: its demuxer says so, after the
    // decoder gave the nine pictures before it.
    {"VideoCutInItsLastPicture",
     "ffmpeg -v error -f lavfi -i testsrc2=size=64x48:rate=10 -frames:v 10 -c:v ffv1 m.mkv && "
     "head -c $(($(stat -c %s m.mkv) * 97 / 100)) m.mkv > cut.mkv && rm m.mkv",
     "$PREP -o f cut.mkv", "",
     "kinoreel-prep: cut.mkv: picture 10: damaged or cut short (File ended prematurely)\n", 1,
     "ls -A", "cut.mkv\nf.1.ppm\nf.2.ppm\nf.3.ppm\nf.4.ppm\nf.5.ppm\nf.6.ppm\nf.7.ppm\nf.8.ppm\n"
     "f.9.ppm\n"},
    // The GIF demuxer finds the end cut short while the probe reads ahead,
    // before any picture is decoded.
    {"AnimatedGifCutShort",
     "ffmpeg -v error -f lavfi -i testsrc2=size=64x48:rate=10 -frames:v 10 a.gif && "
     "head -c $(($(stat -c %s a.gif) * 97 / 100)) a.gif > cut.gif && rm a.gif",
     "$PREP -o f cut.gif", "",
     "kinoreel-prep: cut.gif: picture 1: damaged or cut short (Graphic Control Extension block's "
     "size less than 4.)\n",
     1, "ls -A", "cut.gif\n"},
    // Beyond what the player shows: refused from the stream's size, before
    // any picture is decoded or written.
    {"WiderThanTheWindowSystemPng",
     "ffmpeg -v error -f lavfi -i color=red:s=40000x2 -frames:v 1 wide.png", "$PREP -o f wide.png",
     "",
     "kinoreel-prep: wide.png: picture 1: picture of 40000x2 too large for the player (sides up to "
     "32767, frames up to 2147483647 bytes)\n",
     1, "ls -A", "wide.png\n"},
    // The container says 40000x2 and the first picture is cut short: the
    // size is refused before any decoding tries it.
    {"WiderThanTheWindowSystemRefusedFromTheStream",
     "ffmpeg -v error -f lavfi -i color=red:s=40000x2 -frames:v 2 -c:v ffv1 wide.mkv && "
     "head -c $(($(stat -c %s wide.mkv) * 3 / 10)) wide.mkv > cut.mkv && rm wide.mkv",
     "$PREP -o f cut.mkv", "",
     "kinoreel-prep: cut.mkv: picture 1: picture of 40000x2 too large for the player (sides up to "
     "32767, frames up to 2147483647 bytes)\n",
     1, "ls -A", "cut.mkv\n"},
    {"TallerThanTheWindowSystemNetpbm", "printf 'P5 1 40000 255\\n' > tall.pgm && head -c 40000 /dev/zero >> tall.pgm",
     "$PREP -o f tall.pgm", "",
     "kinoreel-prep: tall.pgm: picture 1: picture of 1x40000 too large for the player (sides up to "
     "32767, frames up to 2147483647 bytes)\n",
     1, "ls -A", "tall.pgm\n"},
    // A gap plays black, never a frame left there by an earlier run.
    {"FileAtAGapStopsTheRunBeforeAnyFrame",
     PIC(1, "s.1.ppm") "; " PIC(3, "s.3.ppm") "; mkdir out; " PIC(9, "out/f.2.ppm"),
     "$PREP -o out/f 's.%d.ppm'", "",
     "kinoreel-prep: warning: s.%d.ppm: s.2.ppm is missing (1 number from 1 to 3 in all); its "
     "frame is left out and plays black\n"
     "kinoreel-prep: out/f.2.ppm exists where a gap must play black (-f removes it)\n",
     1, "ls -A out", "f.2.ppm\n"},
    {"ForceRemovesTheFileAtAGap",
     PIC(1, "s.1.ppm") "; " PIC(3, "s.3.ppm") "; mkdir out; " PIC(9, "out/f.2.ppm"),
     "$PREP -f -o out/f 's.%d.ppm'", "kinoreel out/f 1 3 1\n",
     "kinoreel-prep: warning: s.%d.ppm: s.2.ppm is missing (1 number from 1 to 3 in all); its "
     "frame is left out and plays black\n",
     0, "ls -A out", "f.1.ppm\nf.3.ppm\n"},
    {"FolderAtAGap", PIC(1, "s.1.ppm") "; " PIC(3, "s.3.ppm") "; mkdir -p out/f.2.ppm",
     "$PREP -f -o out/f 's.%d.ppm'", "",
     "kinoreel-prep: warning: s.%d.ppm: s.2.ppm is missing (1 number from 1 to 3 in all); its "
     "frame is left out and plays black\n"
     "kinoreel-prep: out/f.2.ppm is a folder, where a gap must play black\n",
     1, "ls -A out", "f.2.ppm\n"},
    {"FolderNamedLikeAFrame", PIC(1, "in.ppm") "; mkdir -p f.1.ppm", "$PREP -f -o f in.ppm", "",
     "kinoreel-prep: f.1.ppm is a folder\n", 1, "ls -A", "f.1.ppm\nin.ppm\n"},
    // A file-size limit is a write error, not a death that leaves half a frame.
    {"FileSizeLimitIsAWriteError",
     "printf 'P6 40 40 255\\n' > in.ppm && head -c 4800 /dev/zero >> in.ppm",
     "ulimit -f 2; $PREP -o f in.ppm", "", "kinoreel-prep: cannot write f.1.ppm: File too large\n",
     1, "ls -A", "in.ppm\n"},
    // Without hard links, the name is held by an empty file until the move:
    // a move that fails takes it away again.
    {"NoHardLinksFailedMoveLeavesNoEmptyFrame", PIC(1, "in.ppm"),
     NOLINKS "-e inject=rename:error=EIO $PREP -o f in.ppm", "",
     "kinoreel-prep: cannot write f.1.ppm: Input/output error\n", 1, "ls -A", "in.ppm\n"},
    // Zero bytes or white space after the last picture end the input, as
    // other readers take them; anything after the zeros does not.
    {"ZeroBytesAfterTheLastPicture",
     "{ printf 'P6 1 1 255\\n123'; head -c 100 /dev/zero; printf '\\n\\n'; } > in.ppm",
     "$PREP -o f in.ppm", "kinoreel f 1 1 1\n", "", 0, "cat f.1.ppm", "P6 1 1 255 123"},
    {"OtherBytesAfterTheZeros", "{ printf 'P6 1 1 255\\n123'; head -c 10 /dev/zero; printf x; } > in.ppm",
     "$PREP -o f in.ppm", "",
     "kinoreel-prep: in.ppm: picture 2: not a netpbm picture after zero bytes ('x')\n", 1,
     "ls -A", "f.1.ppm\nin.ppm\n"},
    {"RootThatIsOnlyAFolder", PIC(1, "in.ppm"), "$PREP -o out/ in.ppm", "",
     "kinoreel-prep: -o out/: a root names frames, not only their folder (say out/frame)\n", 1,
     "ls -A", "in.ppm\n"},
    // The order warning offers a pattern only where one reads both names.
    {"OrderWarningWithOnePaddedName", PIC(1, "a.010.ppm") "; " PIC(2, "a.9.ppm") "; " PIC(3, "x.ppm"),
     "$PREP -o f a.010.ppm a.9.ppm x.ppm", "kinoreel f 1 3 1\n",
     "kinoreel-prep: warning: a.010.ppm comes before a.9.ppm: files are read in the order given\n",
     0, "true", ""},
    {"OrderWarningWithBothPadded", PIC(1, "a.10.ppm") "; " PIC(2, "a.09.ppm") "; " PIC(3, "x.ppm"),
     "$PREP -o f a.10.ppm a.09.ppm x.ppm", "kinoreel f 1 3 1\n",
     "kinoreel-prep: warning: a.10.ppm comes before a.09.ppm: files are read in the order given; "
     "a.%02d.ppm reads them in numeric order\n",
     0, "true", ""},
    // Standard input between them: two runs of one name each, in order.
    {"NoOrderWarningAcrossStandardInput", PIC(1, "a.10.ppm") "; " PIC(2, "a.2.ppm") "; " PIC(3, "x.ppm"),
     "$PREP -o f a.10.ppm - a.2.ppm < x.ppm", "kinoreel f 1 3 1\n", "", 0, "cat f.2.ppm",
     "P6 3 2 255 000000000000000003"},
    {"InputStillToBeReadWithoutForce", PIC(2, "shot.2.ppm") "; " PIC(3, "x.ppm") "; " PIC(10, "shot.10.ppm"),
     "$PREP -o shot shot.10.ppm x.ppm shot.2.ppm", "",
     "kinoreel-prep: shot.2.ppm is the input shot.2.ppm, still to be read: not overwritten\n", 1,
     "cat shot.2.ppm; echo; ls -A", "P6 3 2 255\n000000000000000002\nshot.1.ppm\nshot.10.ppm\nshot.2.ppm\nx.ppm\n"},
    {"FoldersMadeForTheRootFollowTheUmask", PIC(1, "in.ppm"),
     "umask 027; $PREP -o a/b/f in.ppm", "kinoreel a/b/f 1 1 1\n", "", 0, "stat -c %a a a/b",
     "750\n750\n"},
    // A umask that leaves the group write: 027 alone cannot tell 0777 from
    // 0755 asked of mkdir.
    {"FoldersMadeForTheRootFollowAGroupWritableUmask", PIC(1, "in.ppm"),
     "umask 002; $PREP -o a/b/f in.ppm", "kinoreel a/b/f 1 1 1\n", "", 0, "stat -c %a a a/b",
     "775\n775\n"},
    // renameat2's flags missing but hard links there: still never over a file.
    {"NoRenameFlagsButHardLinks", PIC(1, "in.ppm") "; " PIC(7, "f.1.ppm"),
     "strace -f -qq -o /dev/null -e inject=renameat2:error=EINVAL $PREP -o f in.ppm", "",
     "kinoreel-prep: f.1.ppm exists (-f overwrites)\n", 1, "cat f.1.ppm; echo; ls -A",
     "P6 3 2 255\n000000000000000007\nf.1.ppm\nin.ppm\n"},
    {"NoRenameFlagsButHardLinksConverts", PIC(1, "in.ppm"),
     "strace -f -qq -o /dev/null -e inject=renameat2:error=EINVAL $PREP -o f in.ppm",
     "kinoreel f 1 1 1\n", "", 0, "cat f.1.ppm; echo; ls -A",
     "P6 3 2 255 000000000000000001\nf.1.ppm\nin.ppm\n"},
    // -p after frames were written: the error, the folder gone, no player.
    {"PlayRunThatFailsAfterWritingFrames",
     PIC(1, "a.ppm") "; printf 'P6 4 2 255\\n%024d' 2 > b.ppm; mkdir tmp",
     "TMPDIR=$PWD/tmp $PREP -p 1 a.ppm b.ppm", "",
     "kinoreel-prep: b.ppm: picture 1 is 4x2, but a.ppm: picture 1 is 3x2; the frames of a sequence "
     "share one size\n",
     1, "ls -A tmp", ""},
    {"NoVideoStream", "ffmpeg -v error -f lavfi -i sine -t 0.1 a.wav", "$PREP a.wav", "",
     "kinoreel-prep: a.wav: no picture or video stream\n", 1, "ls -A", "a.wav\n"},
    // Patterns match numbers as printf writes them: negative ones too, in
    // numeric order; %% is a %; a folder is taken as it stands.
    {"FolderPartIsTakenAsItStands", "mkdir 'd%d#' && " PIC(7, "'d%d#/x.1.ppm'"),
     "$PREP -o f 'd%d#/x.%d.ppm'", "kinoreel f 1 1 1\n", "", 0, "cat f.1.ppm",
     "P6 3 2 255 000000000000000007"},
    {"NegativeNumbersInNumericOrder",
     PIC(3, "n.-2.ppm") "; " PIC(4, "n.-10.ppm") "; " PIC(5, "n.1.ppm") "; " PIC(6, "n.-0.ppm"),
     "$PREP -o f 'n.%d.ppm'", "kinoreel f 1 12 1\n",
     "kinoreel-prep: warning: n.%d.ppm: n.-9.ppm is missing (9 numbers from -10 to 1 in all); "
     "their frames are left out and play black\n",
     0, "cat f.1.ppm f.9.ppm f.12.ppm",
     "P6 3 2 255 000000000000000004P6 3 2 255 000000000000000003P6 3 2 255 000000000000000005"},
    // The %d after %% is text, not a second number field.
    {"PercentPercentIsAPercentSign", PIC(8, "'50%d.1.ppm'") "; " PIC(9, "'50%d.2.ppm'"),
     "$PREP -o f '50%%d.%d.ppm'", "kinoreel f 1 2 1\n", "", 0, "cat f.2.ppm",
     "P6 3 2 255 000000000000000009"},
    {"EmptyArgumentIsNoFile", "true", "$PREP -o f '' < /dev/null", "",
     "kinoreel-prep: '': No such file or directory\n", 1, "ls -A", ""},
    {"PatternFolderMissing", "true", "$PREP 'nodir/shot.%d.png'", "",
     "kinoreel-prep: nodir/shot.%d.png: nodir/: No such file or directory\n", 1, "ls -A", ""},
    // A gap costs one look at the output folder, not a lookup a number
    // (20000 stat calls here before), and a gap beyond the frame-number
    // limit is refused at once, not after two billion lookups.
    {"GapLooksAtTheFolderOnce", PIC(1, "n.1.ppm") "; " PIC(2, "n.10000.ppm"),
     "strace -f -qq -o st -e trace=newfstatat,lstat,stat,statx $PREP -o out/f 'n.%d.ppm' "
     "2>/dev/null; echo $?; [ $(wc -l < st) -lt 1000 ] && echo few",
     "kinoreel out/f 1 10000 1\n0\nfew\n", "", 0, "ls out", "f.1.ppm\nf.10000.ppm\n"},
    {"GapBeyondTheFrameNumberLimit", PIC(1, "n.1.ppm") "; " PIC(2, "n.99999999999.ppm"),
     "$PREP -o out/f 'n.%d.ppm'", "",
     "kinoreel-prep: warning: n.%d.ppm: n.2.ppm is missing (99999999997 numbers from 1 to "
     "99999999999 in all); their frames are left out and play black\n"
     "kinoreel-prep: n.99999999999.ppm: picture 1: frame number beyond 2147483647\n",
     1, "ls out", "f.1.ppm\n"},
    {"PassesNotANumber", PIC(1, "in.ppm"), "$PREP -p 0 in.ppm", "",
     "kinoreel-prep: -p 0: not a number of passes (1 or more)\n", 1, "ls -A", "in.ppm\n"},
};

void PrintTo(const SafetyCase &c, std::ostream *os)
{
    *os << c.name;
}

class PrepSafety : public testing::TestWithParam<SafetyCase> {};

TEST_P(PrepSafety, OneLineRealReasonNothingLost)
{
    const SafetyCase &c = GetParam();
#ifdef KINOREEL_SANITIZED
    if (std::string(c.name).rfind("AllocationThatFails", 0) == 0 || std::string(c.name) == "PngReaderOutOfMemory")
        GTEST_SKIP() << "AddressSanitizer's operator new aborts where the plain one throws";
#endif
    std::string dir = makedir();
    std::vector<std::string> env{std::string("PREP=") + PREP_BIN,
                                 std::string("INJECT=sh ") + SOURCE_DIR + "/tests/inject-eio.sh",
                                 std::string("LIMIT=") + kMemoryLimit,
                                 std::string("SOURCE=") + SOURCE_DIR,
                                 "PATH=" + std::string(KINOREEL_BIN).substr(
                                               0, std::string(KINOREEL_BIN).rfind('/')) +
                                     ":/usr/bin:/bin"};
    ASSERT_EQ(runprogram("/bin/sh", dir, {"-c", c.make}, env).status, 0);
    PlayerRun run = runprogram("/bin/sh", dir, {"-c", c.command}, env);
#ifdef KINOREEL_SANITIZED
    // AddressSanitizer's own line for each allocation it refuses under the
    // cap that stands in for ulimit -v.
    std::string said;
    for (size_t at = 0; at < run.err.size();) {
        size_t end = std::min(run.err.find('\n', at), run.err.size() - 1) + 1;
        std::string line = run.err.substr(at, end - at);
        if (line.find("WARNING: AddressSanitizer failed to allocate") == std::string::npos)
            said += line;
        at = end;
    }
    run.err = said;
#endif
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.status, c.status);
    PlayerRun check = runprogram("/bin/sh", dir, {"-c", c.check});
    EXPECT_EQ(check.out, c.checkout);
    removedir(dir);
}

INSTANTIATE_TEST_SUITE_P(Converter, PrepSafety, testing::ValuesIn(kSafety), CaseName());

}  // namespace

namespace {

// Memory that runs out while a video decodes is said as such at every
// limit, never as damage: the decoder's "get_buffer() failed" and threads
// it could not start (EAGAIN) included.
TEST(PrepMemory, VideoOutOfMemoryIsNotDamage)
{
#if defined(KINOREEL_SANITIZED) || defined(KINOREEL_TSAN)
    GTEST_SKIP() << "a sanitizer's runtime cannot start under ulimit -v";
#endif
    std::string dir = makedir();
    PlayerRun made = runprogram(
        "/bin/sh", dir,
        {"-c", "ffmpeg -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=25 -frames:v 4 "
               "-c:v libx264 hd.mp4"});
    ASSERT_EQ(made.status, 0) << made.err;
    PlayerRun run = runprogram(
        "/bin/sh", dir,
        {"-c", "for v in 195000 205000 215000 225000 240000 260000 300000; do "
               "(ulimit -v $v; $PREP -o o$v/f hd.mp4 2>&1 >/dev/null); done"},
        {std::string("PREP=") + PREP_BIN});
    EXPECT_EQ(run.out.find("damaged"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Resource temporarily unavailable"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(": not enough memory\n"), std::string::npos) << run.out;
    removedir(dir);
}

}  // namespace
