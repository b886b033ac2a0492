// The inputs named on the command line: files, standard input, and
// numbered-sequence patterns (one %d, %0Nd or run of #) read in numeric
// order with their gaps kept.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "inputs.h"
#include "messages.h"

namespace {

// A file name with one number field: prefix, the number, suffix.
struct Pattern {
    std::string folder;  // with its final '/', or empty
    std::string prefix, suffix;
    size_t width;  // least digits, zero-padded; 0 for %d
};

std::string folderpart(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

std::string basepart(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Finds the number fields of text: %d, %0Nd, or a run of #; %% is a
// literal %. Gives how many there are; the first is at [at, at + length)
// with its width.
int findfields(const std::string &text, size_t &at, size_t &length, size_t &width)
{
    int count = 0;
    for (size_t i = 0; i < text.size();) {
        size_t end = i, w = 0;
        if (text.compare(i, 2, "%%") == 0) {
            i += 2;
            continue;
        }
        if (text[i] == '#') {
            while (end < text.size() && text[end] == '#')
                ++end;
            w = end - i;
        } else if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 'd') {
            end = i + 2;
        } else if (text[i] == '%' && i + 2 < text.size() && text[i + 1] == '0') {
            size_t j = i + 2;
            while (j < text.size() && isdigit((unsigned char)text[j]))
                ++j;
            if (j > i + 2 && j < text.size() && text[j] == 'd' && j - i - 2 <= 3) {
                end = j + 1;
                w = size_t(std::stoul(text.substr(i + 2, j - i - 2)));
            }
        }
        if (end == i) {
            ++i;
            continue;
        }
        if (count++ == 0) {
            at = i;
            length = end - i;
            width = w;
        }
        i = end;
    }
    return count;
}

// Text of a pattern around its field, with each %% as the % it stands for.
std::string literal(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        out += text[i];
        if (text.compare(i, 2, "%%") == 0)
            ++i;
    }
    return out;
}

// The number a name's middle part stands for under the pattern's width, as
// printf writes it: an optional minus sign, digits, zero-padded to the
// width (the sign counted in it), no leading zero beyond the padding.
bool matchnumber(const std::string &text, size_t width, long long &number)
{
    bool negative = !text.empty() && text[0] == '-';
    std::string digits = negative ? text.substr(1) : text;
    size_t least = std::max<size_t>(negative && width > 0 ? width - 1 : width, 1);
    if (digits.empty() || digits.size() > 18 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return isdigit((unsigned char)c); }))
        return false;
    if (digits.size() < least)
        return false;
    if (digits.size() > least && digits[0] == '0')
        return false;
    number = std::stoll(digits);
    // printf writes no "-0".
    if (negative && number == 0)
        return false;
    number = negative ? -number : number;
    return true;
}

std::string numbered(const Pattern &p, long long number)
{
    char digits[32];
    snprintf(digits, sizeof digits, "%0*lld", int(p.width), number);
    return p.folder + p.prefix + digits + p.suffix;
}

Input fileinput(const std::string &path, long long skip)
{
    Input in{path, path, skip, false, 0, 0};
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        in.known = true;
        in.dev = st.st_dev;
        in.ino = st.st_ino;
    }
    return in;
}

void expandpattern(const std::string &arg, const Pattern &p, std::vector<Input> &inputs)
{
    std::string folder = p.folder.empty() ? "." : p.folder;
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr)
        fail(arg + ": " + folder + ": " + strerror(errno));
    std::vector<std::pair<long long, std::string>> found;
    errno = 0;
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() <= p.prefix.size() + p.suffix.size() || name.rfind(p.prefix, 0) != 0 ||
            name.compare(name.size() - p.suffix.size(), p.suffix.size(), p.suffix) != 0)
            continue;
        long long number;
        std::string digits =
            name.substr(p.prefix.size(), name.size() - p.prefix.size() - p.suffix.size());
        if (matchnumber(digits, p.width, number))
            found.emplace_back(number, p.folder + name);
        errno = 0;
    }
    int error = errno;
    closedir(dir);
    if (error != 0)
        fail(arg + ": " + folder + ": " + strerror(error));
    if (found.empty())
        fail(arg + ": no file matches");
    std::sort(found.begin(), found.end());

    long long missing = 0, firstmissing = 0;
    for (size_t i = 0; i < found.size(); ++i) {
        long long skip = i == 0 ? 0 : found[i].first - found[i - 1].first - 1;
        if (skip > 0 && missing == 0)
            firstmissing = found[i - 1].first + 1;
        missing += skip;
        inputs.push_back(fileinput(found[i].second, skip));
    }
    if (missing > 0)
        warn("warning: " + arg + ": " + numbered(p, firstmissing) + " is missing (" +
             std::to_string(missing) + (missing == 1 ? " number" : " numbers") + " from " +
             std::to_string(found.front().first) + " to " + std::to_string(found.back().first) +
             " in all); " + (missing == 1 ? "its frame is left out and plays black"
                            : "their frames are left out and play black"));
}

// A name's number as printf writes one: its sign and digits, compared by
// value at any length (19 digits and more too).
struct Number {
    bool negative;
    std::string digits;  // the run as written, zeros before it included
};

// Below zero, equal, or above zero as a is below, equal to or above b.
int compare(const Number &a, const Number &b)
{
    auto magnitude = [](const std::string &d) {
        size_t first = d.find_first_not_of('0');
        return first == std::string::npos ? std::string("0") : d.substr(first);
    };
    std::string ma = magnitude(a.digits), mb = magnitude(b.digits);
    bool na = a.negative && ma != "0", nb = b.negative && mb != "0";
    if (na != nb)
        return na ? -1 : 1;
    int c = ma.size() != mb.size() ? (ma.size() < mb.size() ? -1 : 1) : ma.compare(mb);
    c = c < 0 ? -1 : c > 0 ? 1 : 0;
    return na ? -c : c;
}

// A name's last run of digits: the text around it, and its number; with
// signed, a '-' just before the digits is the number's sign, as
// n.%d.ppm matches n.-3.ppm.
bool lastnumber(const std::string &path, bool withsign, std::string &before, Number &number,
                std::string &after)
{
    size_t base = path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1;
    size_t end = path.find_last_of("0123456789");
    if (end == std::string::npos || end < base)
        return false;
    size_t start = path.find_last_not_of("0123456789", end);
    start = start == std::string::npos ? 0 : start + 1;
    number.digits = path.substr(start, end + 1 - start);
    number.negative = withsign && start > base && path[start - 1] == '-';
    before = path.substr(0, number.negative ? start - 1 : start);
    after = path.substr(end + 1);
    return true;
}

// Whether the names all have the shape before-number-after, the same text
// around their numbers (read unsigned, else signed: shot-1 and shot-2 are
// 1 and 2, n.-3 beside n.1 is -3); their numbers, and whether signed.
bool oneshape(const std::vector<std::string> &names, std::vector<Number> &numbers, bool &withsign)
{
    for (bool sign : {false, true}) {
        std::string before0, after0;
        numbers.clear();
        bool same = !names.empty();
        for (const std::string &name : names) {
            std::string before, after;
            Number n;
            if (!lastnumber(name, sign, before, n, after)) {
                same = false;
                break;
            }
            if (numbers.empty()) {
                before0 = before;
                after0 = after;
            } else if (before != before0 || after != after0) {
                same = false;
                break;
            }
            numbers.push_back(n);
        }
        if (same) {
            withsign = sign;
            return true;
        }
    }
    return false;
}

// Whether two of the numbers are equal (1 beside 01 too).
bool hasrepeats(std::vector<Number> numbers)
{
    std::sort(numbers.begin(), numbers.end(),
              [](const Number &a, const Number &b) { return compare(a, b) < 0; });
    for (size_t i = 1; i < numbers.size(); ++i)
        if (compare(numbers[i - 1], numbers[i]) == 0)
            return true;
    return false;
}

// Whether the names are one numbered sequence: two or more, the same text
// around one run of digits, differing only in its number. A number given
// twice (a name repeated, or 1 beside 01) makes a list, read as given.
bool onesequence(const std::vector<std::string> &names, std::vector<Number> &numbers, bool &withsign)
{
    return names.size() >= 2 && oneshape(names, numbers, withsign) && !hasrepeats(numbers);
}

// The run of plain names that ends at inputs' end, put in numeric order
// when it is one numbered sequence given out of order (the shell's order
// puts shot.10 before shot.2), with one line saying so. Gives whether it
// was one sequence.
bool ordersequence(const std::vector<std::string> &plain, std::vector<Input> &inputs)
{
    std::vector<Number> numbers;
    bool withsign;
    if (!onesequence(plain, numbers, withsign))
        return false;
    std::vector<size_t> order(plain.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return compare(numbers[a], numbers[b]) < 0; });
    bool sorted = true;
    for (size_t i = 1; i < order.size(); ++i)
        sorted = sorted && order[i] == i;
    if (sorted)
        return true;
    size_t start = inputs.size() - plain.size();
    std::vector<Input> run(inputs.begin() + long(start), inputs.end());
    for (size_t i = 0; i < order.size(); ++i)
        inputs[start + i] = run[order[i]];
    warn(plain[order.front()] + " to " + plain[order.back()] + ": " +
         std::to_string(plain.size()) + " files of one numbered sequence, read in numeric order");
    return true;
}

// One warning when two named files of one shape have numbers going down,
// in a list that is not one numbered sequence.
void warnorder(const std::vector<std::string> &plain)
{
    for (size_t i = 1; i < plain.size(); ++i) {
        std::vector<Number> pair;
        bool withsign;
        if (!oneshape({plain[i - 1], plain[i]}, pair, withsign) || compare(pair[1], pair[0]) >= 0)
            continue;
        std::string b1, a1;
        Number n;
        lastnumber(plain[i - 1], withsign, b1, n, a1);
        const std::string &d1 = pair[0].digits, &d2 = pair[1].digits;
        bool zero1 = d1.size() > 1 && d1[0] == '0', zero2 = d2.size() > 1 && d2[0] == '0';
        std::string text = "warning: " + plain[i - 1] + " comes before " + plain[i] +
                           ": files are read in the order given";
        // One zero-padded and one not, of other widths: no one pattern
        // reads both, so none is offered.
        if ((zero1 || zero2) && d1.size() != d2.size()) {
            warn(text);
            return;
        }
        // A number read twice: no pattern reads the list as given.
        std::vector<Number> numbers;
        for (const std::string &name : plain) {
            std::string b, a;
            if (lastnumber(name, withsign, b, n, a) && b == b1 && a == a1)
                numbers.push_back(n);
        }
        if (hasrepeats(numbers)) {
            warn(text);
            return;
        }
        bool padded = zero1 || zero2;
        std::string field = padded ? "%0" + std::to_string(d1.size()) + "d" : "%d";
        warn(text + "; " + shellword(b1 + field + a1) + " reads them in numeric order");
        return;
    }
}


// The number fields of arg's file name, when arg is a pattern: none for a
// name that exists, which is a file whatever it holds.
int patternfields(const std::string &arg, size_t &at, size_t &length, size_t &width)
{
    struct stat st;
    return lstat(arg.c_str(), &st) == 0 ? 0 : findfields(basepart(arg), at, length, width);
}

bool ispattern(const std::string &arg)
{
    size_t at, length, width;
    return patternfields(arg, at, length, width) > 0;
}

// A run of named files ends: in numeric order if it is one sequence, else
// as given, with the warning when its numbers go down.
void endrun(std::vector<std::string> &plain, std::vector<Input> &inputs)
{
    if (!ordersequence(plain, inputs))
        warnorder(plain);
    plain.clear();
}

// A root as it may be shown and named: without control bytes, C1 ones
// among them, and at most kLongestRoot bytes long.
std::string showable(std::string base)
{
    // Not a byte that would reach a terminal through the player's log.
    base.erase(std::remove_if(base.begin(), base.end(),
                              [](char c) { return iscontrol((unsigned char)c); }),
               base.end());
    // Nor a C1 control (U+0080 to U+009F, 0xC2 0x80 to 0xC2 0x9F in UTF-8),
    // which terminals take as the start of a command too.
    for (size_t at = base.find('\xc2'); at != std::string::npos; at = base.find('\xc2', at)) {
        if (at + 1 < base.size() && (unsigned char)base[at + 1] >= 0x80 &&
            (unsigned char)base[at + 1] <= 0x9f)
            base.erase(at, 2);
        else
            ++at;
    }
    // Frame names add up to 16 bytes to it, within a file system's 255; a
    // UTF-8 character is never cut.
    const size_t kLongestRoot = 200;
    if (base.size() > kLongestRoot) {
        size_t end = kLongestRoot;
        while (end > 0 && ((unsigned char)base[end] & 0xC0) == 0x80)
            --end;
        base.erase(end);
    }
    return base;
}

}  // namespace

std::vector<Input> expandinputs(const std::vector<std::string> &args)
{
    std::vector<Input> inputs;
    std::vector<std::string> plain;  // the current run of named files
    for (const std::string &arg : args) {
        if (arg == "-") {
            endrun(plain, inputs);
            inputs.push_back({"standard input", "", 0, false, 0, 0});
            continue;
        }
        // Never standard input, which only "-" stands for.
        if (arg.empty())
            fail("'': " + std::string(strerror(ENOENT)));
        // The number field is looked for in the file name only, the folder
        // taken as it stands.
        size_t at = 0, length = 0, width = 0;
        int fields = patternfields(arg, at, length, width);
        std::string folder = folderpart(arg), base = basepart(arg);
        if (fields == 0) {
            plain.push_back(arg);
            inputs.push_back(fileinput(arg, 0));
            continue;
        }
        endrun(plain, inputs);
        if (fields > 1)
            fail(arg + ": more than one number field (%d, %0Nd or #) in a pattern");
        Pattern p{folder, literal(base.substr(0, at)), literal(base.substr(at + length)), width};
        expandpattern(arg, p, inputs);
    }
    endrun(plain, inputs);
    return inputs;
}

std::string rootfromname(const std::vector<std::string> &args)
{
    const std::string &arg = args.front();
    if (arg == "-")
        return "frame";
    std::string base = basepart(arg);
    size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0)
        base.erase(dot);
    size_t at, length, width;
    if (ispattern(arg) && findfields(base, at, length, width) > 0) {
        base = literal(base.substr(0, at)) + literal(base.substr(at + length));
    } else {
        // The first name of a numbered sequence: its number goes too.
        std::vector<std::string> run;
        for (const std::string &a : args) {
            if (a == "-" || ispattern(a))
                break;
            run.push_back(a);
        }
        std::vector<Number> numbers;
        bool withsign;
        std::string before, after;
        Number n;
        if (onesequence(run, numbers, withsign) && lastnumber(base, withsign, before, n, after))
            base = before + after;
    }
    // The separators around the number go with it: frame_####.png names
    // its frames frame, shot.%04d.png names them shot.
    const char *separators = "._- ";
    base.erase(0, std::min(base.size(), base.find_first_not_of(separators)));
    base.erase(base.find_last_not_of(separators) + 1);
    base = showable(base);
    return base.empty() ? "frame" : base;
}
