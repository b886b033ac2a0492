// The frames kept for the next look (cache.cpp): with -p and no -o, each
// input's frames are kept under a key of what makes them, so that a later
// look converts only the inputs that are new or changed.
#pragma once

#include <string>
#include <vector>

#include "inputs.h"
#include "picture.h"

// Opens the cache of the user ($XDG_CACHE_HOME/kinoreel, else
// ~/.cache/kinoreel) for a run that keeps its frames within bound bytes
// (-1: the default, a quarter of its file system's free space, at most 20
// GiB), and makes in it the folder the player plays from, given in play:
// on the cache's file system, so that kept frames are hard links there.
// False, with why, where it cannot be used (no home folder, not a folder,
// read-only, full).
bool opencache(long long bound, std::string &play, std::string &why);

// The key of what makes an input's frames: its path and identity (device,
// inode, size, modification and change times in nanoseconds), the run's
// options that change pixels (options), and the program's version. False
// for an input that cannot be kept (standard input, a FIFO).
bool cachekey(const Input &input, const std::string &options, std::string &key);

// What is kept of an input: its frame files, in order, and what the run
// checks of its pictures.
struct Kept {
    std::vector<std::string> frames;
    int width = 0, height = 0;  // as decoded, before fitting
    bool exr = false, viewed = false;
    std::string layer;
};

// The frames kept under key, found (and marked as played now) or not.
bool kept(const std::string &key, Kept &k);

// An input's frames being kept: a folder of their own, hidden until they
// are all there, where its frame K goes as f.K.ppm. keepentry puts it in
// place under its key (another run may have put one there first: then
// this one goes), dropentry removes it.
std::string beginentry();
void keepentry(const std::string &folder, const std::string &key, const Kept &info);
void dropentry(const std::string &folder);

// Writes picture as frame position of the entry folder, and links it as
// name, the frame the player reads; false with why where either fails.
bool keepframe(const std::string &entry, long position, const Picture &picture,
               const std::string &name, std::string &why);

// Removes every file of a folder, then the folder.
void removeall(const std::string &folder);

// Keeps the cache within its bound, the least recently played inputs'
// frames going first; where another run uses the cache now, it waits for
// a later run.
void trimcache();
